// The clean-up model's commands on sparse files of the exact sizes: what the overview reports,
// when a fetch starts, and what the deletion refuses and removes.

#include "core/cleanup_model_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_rig.h"
#include "engine/cleanup_model_files.h"
#include "engine/download_registry.h"
#include "engine/setup_lock.h"
#include "normalize/calibration.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CleanupModelCommands : public ::testing::Test {
 protected:
  fs::path models() const { return rig.dirs.local() / "quillet" / "models"; }
  void sparse(std::string_view name, std::uint64_t size) {
    fs::create_directories(models());
    testkit::write_file(models() / name, "");
    fs::resize_file(models() / name, size);
  }
  void install_all() {
    sparse(CLEANUP_MODEL_WEIGHTS.file_name, CLEANUP_MODEL_WEIGHTS.size);
    sparse(CLEANUP_MODEL_TOKENIZER.file_name, CLEANUP_MODEL_TOKENIZER.size);
    testkit::write_file(models() / CLEANUP_MODEL_LICENSE_FILE, "licence");
    testkit::write_file(models() / CLEANUP_MODEL_NOTICE_FILE, "notice");
  }
  void set_tier(CleanupTier tier) {
    rig.core->write_settings([&](Settings& s) { s.cleanup = tier; });
  }

  coretest::CoreRig rig;
};

TEST_F(CleanupModelCommands, OverviewStates) {
  json o = cleanup_overview(*rig.core);
  EXPECT_EQ(o["state"], "absent");
  EXPECT_EQ(o["onDiskBytes"], 0);
  EXPECT_EQ(o["sizeBytes"], 495642462);
  EXPECT_EQ(o["calibration"], nullptr);
  EXPECT_EQ(o["error"], nullptr);
  EXPECT_EQ(o["licences"], false);
  EXPECT_EQ(o["name"], "S1-mini");
  EXPECT_EQ(o["vendor"], "Brannoc");
  EXPECT_EQ(o["built"], true);
  EXPECT_EQ(o["tier"], "raw");
  EXPECT_EQ(o["styling"], "semi-formal");

  // A fetch under way: its partial file counts towards the bytes on disk.
  mark_download_started(CLEANUP_MODEL_ID);
  fs::create_directories(models());
  testkit::write_file(models() / "s1-mini-q4_k_m.part", "");
  fs::resize_file(models() / "s1-mini-q4_k_m.part", 100'000'000);
  o = cleanup_overview(*rig.core);
  EXPECT_EQ(o["state"], "downloading");
  EXPECT_EQ(o["onDiskBytes"], 100'000'000);
  forget_download(CLEANUP_MODEL_ID);

  // Complete weights and tokenizer are "ready" without the licence, and whatever the registry.
  sparse(CLEANUP_MODEL_WEIGHTS.file_name, CLEANUP_MODEL_WEIGHTS.size);
  sparse(CLEANUP_MODEL_TOKENIZER.file_name, CLEANUP_MODEL_TOKENIZER.size);
  mark_download_started(CLEANUP_MODEL_ID);
  o = cleanup_overview(*rig.core);
  EXPECT_EQ(o["state"], "ready");
  EXPECT_EQ(o["licences"], false);
  EXPECT_EQ(o["onDiskBytes"], 495642462);
  forget_download(CLEANUP_MODEL_ID);  // the registry is the process's: the next test starts clean
}

TEST_F(CleanupModelCommands, CalibrationSentence) {
  EXPECT_EQ(calibration_sentence(152.4, 20.5, 1),
            "Measured on this machine: 152 tokens/s reading, 20 tokens/s writing (from 1 run).");
  EXPECT_EQ(calibration_sentence(152.6, 21.5, 3),
            "Measured on this machine: 153 tokens/s reading, 22 tokens/s writing (from 3 runs).");
  Calibration c;
  c.rates = {99.5, 10};
  c.runs = 2;
  fs::create_directories(rig.dirs.local() / "quillet");
  testkit::write_file(calibration_path(), calibration_text(c));
  EXPECT_EQ(cleanup_overview(*rig.core)["calibration"],
            "Measured on this machine: 100 tokens/s reading, 10 tokens/s writing (from 2 runs).");
}

TEST_F(CleanupModelCommands, DownloadStartsOnlyWhenSomethingIsMissing) {
  install_all();
  EXPECT_EQ(*cleanup_model_download(rig.bridge), "already downloaded");
  EXPECT_FALSE(is_downloading(CLEANUP_MODEL_ID));

  fs::remove(models() / CLEANUP_MODEL_NOTICE_FILE);
  mark_download_started(CLEANUP_MODEL_ID);
  EXPECT_EQ(*cleanup_model_download(rig.bridge), "already downloading");
  forget_download(CLEANUP_MODEL_ID);

  // Another holder of "setup.lock": refused, nothing marked.
  auto held = acquire_setup_lock();
  ASSERT_TRUE(held);
  auto refused = cleanup_model_download(rig.bridge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another download or setup is already running — let it finish first");
  EXPECT_FALSE(is_downloading(CLEANUP_MODEL_ID));
  release_setup_lock(std::move(*held));
}

TEST_F(CleanupModelCommands, ARefusedThreadLeavesNothingInFlight) {
  forget_download(CLEANUP_MODEL_ID);  // the registry is the process's: start from no entry
  install_all();
  fs::remove(models() / CLEANUP_MODEL_NOTICE_FILE);
  std::optional<Result<std::string>> answer;
  {
    testkit::ThreadsRefused refused(1);  // room for the lock's heartbeat, none for the download
    answer = cleanup_model_download(rig.bridge);
  }
  ASSERT_FALSE(answer->ok());
  EXPECT_THAT(answer->error(),
              ::testing::StartsWith("the system would not start another thread ("));
  EXPECT_FALSE(is_downloading(CLEANUP_MODEL_ID));
  EXPECT_EQ(cleanup_overview(*rig.core)["state"], "ready");
  // The lock went with the thread, and the deletion is not refused as "still downloading".
  EXPECT_TRUE(acquire_setup_lock().has_value());
  EXPECT_EQ(*cleanup_model_delete(*rig.core), "deleted S1-mini");
}

TEST_F(CleanupModelCommands, DeleteRefusalsAndRemovals) {
  install_all();
  set_tier(CleanupTier::pro);
  auto pro = cleanup_model_delete(*rig.core);
  ASSERT_FALSE(pro);
  EXPECT_EQ(pro.error(),
            "Pro cleanup is switched on — pick Raw or Lite first, or every dictation from now on "
            "would quietly skip it.");
  set_tier(CleanupTier::lite);
  mark_download_started(CLEANUP_MODEL_ID);
  auto busy = cleanup_model_delete(*rig.core);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "it is still downloading — let it finish first");
  forget_download(CLEANUP_MODEL_ID);
  EXPECT_TRUE(fs::exists(models() / CLEANUP_MODEL_WEIGHTS.file_name));

  testkit::write_file(models() / "s1-mini-tokenizer.part", "partial");
  EXPECT_EQ(*cleanup_model_delete(*rig.core), "deleted S1-mini");
  EXPECT_TRUE(fs::is_empty(models()));
  EXPECT_THAT(rig.setup_log(), ::testing::HasSubstr("deleted S1-mini\n"));

  // Only the licence and notice: refused, and they are gone all the same.
  testkit::write_file(models() / CLEANUP_MODEL_LICENSE_FILE, "licence");
  testkit::write_file(models() / CLEANUP_MODEL_NOTICE_FILE, "notice");
  auto nothing = cleanup_model_delete(*rig.core);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "it is not downloaded — nothing to delete");
  EXPECT_TRUE(fs::is_empty(models()));
}

}  // namespace
}  // namespace quillet
