// The pro path's facts and gates around the budget: sparse model files of the exact sizes, a
// slot of the test's own that is empty, busy, poisoned or holding the real tokenizer.

#include "normalize/cleanup_with_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "engine/cleanup_model_files.h"
#include "normalize/calibration.h"
#include "runtime/runtime.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

class ProPath : public ::testing::Test {
 protected:
  fs::path models() const { return dirs.local() / "quillet" / "models"; }
  // Writes an empty file and then stretches it to the wanted size, so a complete model costs no
  // real data. The content reads as zeros, which is enough for gates that look at sizes. Calling
  // it again with the same name replaces the earlier size.
  void sparse(std::string_view name, std::uint64_t size) {
    fs::create_directories(models());
    testkit::write_file(models() / name, "");
    fs::resize_file(models() / name, size);
  }
  // Returns an empty string when there is no log yet.
  std::string setup_log() const {
    const fs::path path = dirs.local() / "quillet" / "setup.log";
    return fs::exists(path) ? testkit::read_file(path) : std::string();
  }
  // The snapshot asks for pro in each call; `live` is the separate, current setting that the last
  // gate looks at. Passing pro for both leaves that gate open.
  std::optional<std::string> clean(std::string transcript, CleanupTier live) {
    Settings snapshot;
    snapshot.cleanup = CleanupTier::pro;
    return rt.block_on(clean_up_with_model(snapshot, std::move(transcript), live));
  }

  testkit::IsolatedUserDirs dirs;
  runtime::Runtime rt{1, 1};
};

TEST_F(ProPath, FilesAreCompleteOnlyAtTheirExactSizes) {
  EXPECT_FALSE(gather_pro_facts(*make_cleanup_model(), "hi").files_complete);
  sparse(CLEANUP_MODEL_WEIGHTS.file_name, CLEANUP_MODEL_WEIGHTS.size);
  // One byte short of the exact size counts as incomplete, and the skip message is the one for a
  // model that was not downloaded.
  sparse(CLEANUP_MODEL_TOKENIZER.file_name, CLEANUP_MODEL_TOKENIZER.size - 1);
  EXPECT_FALSE(gather_pro_facts(*make_cleanup_model(), "hi").files_complete);
  EXPECT_EQ(clean("the the cat", CleanupTier::pro), std::nullopt);
  EXPECT_EQ(setup_log(), "cleanup skipped — the S1-mini model is not downloaded\n");
  sparse(CLEANUP_MODEL_TOKENIZER.file_name, CLEANUP_MODEL_TOKENIZER.size);
  EXPECT_TRUE(gather_pro_facts(*make_cleanup_model(), "hi").files_complete);
}

// A folder or a FIFO where the tokenizer goes is no missing download: the skip says why.
TEST_F(ProPath, AFileThatCannotBeReadIsSaidSo) {
  // The weights are complete, so the tokenizer is the only thing that can stop the run.
  sparse(CLEANUP_MODEL_WEIGHTS.file_name, CLEANUP_MODEL_WEIGHTS.size);
  const fs::path tokenizer = models() / CLEANUP_MODEL_TOKENIZER.file_name;
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    // Clears what the round before left: mkfifo fails on a path that exists. Nothing being there
    // in the first round is no error.
    fs::remove_all(tokenizer);
    fs::remove(dirs.local() / "quillet" / "setup.log");
    if (fifo) {
      // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
      // opened the file could hang here instead of giving its message.
      ASSERT_EQ(::mkfifo(tokenizer.c_str(), 0644), 0);
    } else {
      fs::create_directories(tokenizer);
    }
    EXPECT_EQ(clean("the the cat", CleanupTier::pro), std::nullopt);
    EXPECT_EQ(setup_log(), fifo ? "cleanup skipped — the S1-mini model could not be read: "
                                  "s1-mini-tokenizer.json is a FIFO or a device, not a file\n"
                                : "cleanup skipped — the S1-mini model could not be read: "
                                  "s1-mini-tokenizer.json is a folder, not a file\n");
  }
}

TEST_F(ProPath, SwitchedOffWhileTheDictationRanIsTheLastGate) {
  sparse(CLEANUP_MODEL_WEIGHTS.file_name, CLEANUP_MODEL_WEIGHTS.size);
  sparse(CLEANUP_MODEL_TOKENIZER.file_name, CLEANUP_MODEL_TOKENIZER.size);
  // Both tiers other than pro close the gate, each with its own line, which is why the same text
  // is expected twice.
  for (CleanupTier live : {CleanupTier::lite, CleanupTier::raw}) {
    EXPECT_EQ(clean("the the cat", live), std::nullopt);
  }
  EXPECT_EQ(setup_log(),
            "cleanup was switched off while this dictation ran — delivering the raw transcript\n"
            "cleanup was switched off while this dictation ran — delivering the raw transcript\n");
  // A gate before it still speaks first.
  fs::remove(dirs.local() / "quillet" / "setup.log");
  // Four characters make one estimated token, so 4004 give 1001, just past the ceiling. The live
  // tier is lite as well, so the log shows which of the two gates comes first.
  EXPECT_EQ(clean(std::string(4004, 'a'), CleanupTier::lite), std::nullopt);
  EXPECT_EQ(setup_log(),
            "cleanup skipped — the transcript is 1001 tokens — past the 1000-token ceiling\n");
}

TEST_F(ProPath, CountAndLoadednessFromTheSlot) {
  // Ten characters at four to a token are 2.5, rounded up to 3. Counted in bytes the text would be
  // 21 long and the estimate larger.
  const std::string ten = "ééééééééé€";  // ten characters: three estimated tokens
  {
    auto slot = make_cleanup_model();
    const ProFacts facts = gather_pro_facts(*slot, ten);
    EXPECT_EQ(facts.tokens, 3u);
    EXPECT_FALSE(facts.model_loaded);
    // No calibration file exists yet, so these are the default rates.
    EXPECT_EQ(facts.rates.prefillTps, 30);
    EXPECT_EQ(facts.rates.decodeTps, 20);
  }
  {  // held by a run elsewhere: the estimate, and no surcharge
    auto slot = make_cleanup_model();
    // `held` tells the test that the lock is taken; `done` tells the holder to let it go.
    std::promise<void> held, done;
    std::thread holder([&] {
      auto guard = slot->mutex.lock();
      held.set_value();
      done.get_future().wait();
    });
    // Without this wait the facts could be gathered before the thread has the lock, and the slot
    // would look free and empty.
    held.get_future().wait();
    // The holder still has the lock and is released only on the next line, so this call must come
    // back without waiting for it, or the test would hang.
    const ProFacts facts = gather_pro_facts(*slot, ten);
    done.set_value();
    holder.join();
    EXPECT_EQ(facts.tokens, 3u);
    // The slot is in fact empty, but its content can't be seen while the lock is held, so a busy
    // slot is taken as loaded.
    EXPECT_TRUE(facts.model_loaded);
  }
  {  // poisoned: the estimate, and the surcharge
    auto slot = make_cleanup_model();
    try {
      // The guard is destroyed while the exception unwinds, and that is what marks the mutex as
      // poisoned.
      auto guard = slot->mutex.lock();
      throw std::runtime_error("failed inside the lock");
    } catch (const std::runtime_error&) {
    }
    const ProFacts facts = gather_pro_facts(*slot, ten);
    EXPECT_EQ(facts.tokens, 3u);
    EXPECT_FALSE(facts.model_loaded);
  }
  {  // loaded and free: the tokenizer's exact count
    auto slot = make_cleanup_model();
    auto tokenizer = load_tokenizer(QUILLET_QWEN3_TOKENIZER);
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    const std::string text = "the quick brown fox jumps over the lazy dog";
    // Counted before the tokenizer is moved into the slot below, after which this variable must
    // not be used for encoding.
    const auto exact = tokenizer->encode(text, false)->size();
    // Only the tokenizer is filled in; the exact count needs nothing else from the loaded model.
    slot->content.emplace();
    slot->content->tokenizer = std::make_unique<CleanupTokenizer>(std::move(*tokenizer));
    const ProFacts facts = gather_pro_facts(*slot, text);
    EXPECT_EQ(facts.tokens, exact);
    // Keeps the check above meaningful: the 43 characters are estimated at 11 tokens, and if the
    // exact count were the same, a fallback to the estimate would go unnoticed.
    EXPECT_NE(facts.tokens, estimate_tokens(text));
    EXPECT_TRUE(facts.model_loaded);
  }
  // Calibrated rates replace the defaults.
  Calibration measured;
  // Prefill speed first, then decode speed, as the two checks at the end read them back.
  measured.rates = {250, 40};
  measured.runs = 3;
  // The folder has to exist before the calibration file can be written into it; no model file was
  // made in this test.
  fs::create_directories(dirs.local() / "quillet");
  testkit::write_file(calibration_path(), calibration_text(measured));
  const ProFacts facts = gather_pro_facts(*make_cleanup_model(), ten);
  EXPECT_EQ(facts.rates.prefillTps, 250);
  EXPECT_EQ(facts.rates.decodeTps, 40);
}

}  // namespace
}  // namespace quillet
