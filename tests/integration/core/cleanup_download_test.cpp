// The clean-up model's fetch against the tests' model hub, through the real curl: which files it
// asks for, what it refuses and why, what it logs and announces, and what the overview and a
// second call then answer. The weights are served from a sparse file of the exact size with the
// GGUF magic in front; the tokenizer is the real "tokenizer.json", whose digest is the one the
// program pins.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cleanup_model_commands.h"
#include "core_rig.h"
#include "engine/cleanup_model_files.h"
#include "engine/download_registry.h"
#include "engine/models_dir.h"
#include "model_hub.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using coretest::CoreRig;
using coretest::PATIENCE;
using nlohmann::json;
using testkit::HubFault;
using testkit::ModelHub;

// The models folder of the test's own user folders: models_dir() follows them.
fs::path models() {
  return models_dir();
}

std::string hub_path(const CleanupModelFile& file) {
  return ModelHub::resolve_path(std::string(file.repository), std::string(file.revision),
                                std::string(file.path));
}

std::string text_path(std::string_view path) {
  return ModelHub::resolve_path(std::string(CLEANUP_MODEL_TOKENIZER.repository),
                                std::string(CLEANUP_MODEL_TOKENIZER.revision), std::string(path));
}

// The first `n` bytes: the weights are too large to read whole for a look at their header.
std::string head_of(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// A file of `size` bytes that starts with `head` and is a hole after it.
void sparse_file(const fs::path& path, std::string_view head, std::uint64_t size) {
  testkit::write_file(path, std::string(head));
  fs::resize_file(path, size);
}

class CleanupDownload : public ::testing::Test {
 protected:
  CleanupDownload() {
    std::error_code ec;
    fs::remove_all(models(), ec);
    fs::create_directories(models());
    forget_download(CLEANUP_MODEL_ID);
    hub.client_env(env, rig.dirs.root() / "home");
    sparse_file(fixtures / "weights.gguf", "GGUF", CLEANUP_MODEL_WEIGHTS.size);
    hub.add_file(WEIGHTS, fixtures / "weights.gguf");
    hub.add_file(TOKENIZER, QUILLET_QWEN3_TOKENIZER);
    hub.add(LICENSE, LICENSE_TEXT);
    hub.add(NOTICE, NOTICE_TEXT);
  }
  ~CleanupDownload() override { forget_download(CLEANUP_MODEL_ID); }

  // Starts the fetch and waits for its "ql-models" event.
  json fetch() {
    auto started = cleanup_model_download(rig.bridge);
    EXPECT_TRUE(started.ok() && *started == "download started")
        << (started ? *started : started.error());
    const bool ended = rig.bridge->wait_for_event(
        "ql-models", [](const json& p) { return p.value("id", "") == CLEANUP_MODEL_ID; }, PATIENCE);
    EXPECT_TRUE(ended);
    for (const auto& e : rig.bridge->emitted()) {
      if (e.event == "ql-models") {
        return e.payload;
      }
    }
    return nullptr;
  }
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    for (const auto& r : hub.requests()) {
      paths.push_back(r.path);
    }
    return paths;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(rig.setup_log());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // The failure as the event, the registry, the log and the overview must all give it.
  void expect_failure(const json& event, const std::string& error) {
    EXPECT_EQ(event, json({{"error", error}, {"id", CLEANUP_MODEL_ID}, {"ok", false}}));
    EXPECT_EQ(download_error(CLEANUP_MODEL_ID), error);
    EXPECT_FALSE(is_downloading(CLEANUP_MODEL_ID));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"downloading S1-mini",
                                                     "FAILED downloading S1-mini: " + error}));
    const json overview = cleanup_overview(*rig.core);
    EXPECT_EQ(overview["state"], "absent");
    EXPECT_EQ(overview["error"], error);
  }

  inline static const std::string WEIGHTS = hub_path(CLEANUP_MODEL_WEIGHTS);
  inline static const std::string TOKENIZER = hub_path(CLEANUP_MODEL_TOKENIZER);
  inline static const std::string LICENSE = text_path(CLEANUP_MODEL_LICENSE_PATH);
  inline static const std::string NOTICE = text_path(CLEANUP_MODEL_NOTICE_PATH);
  inline static const std::string LICENSE_TEXT = "Apache License\nVersion 2.0\n";
  inline static const std::string NOTICE_TEXT = "S1-mini\nCopyright its authors.\n";

  testkit::TempDir fixtures;
  CoreRig rig;
  ModelHub hub;
  testkit::ScopedEnv env;
};

TEST_F(CleanupDownload, WeightsWithoutTheGgufMagicAreRefusedAndNothingElseIsAsked) {
  hub.set_fault(WEIGHTS, HubFault::wrong_bytes);
  const json event = fetch();
  expect_failure(event,
                 "s1-mini-q4_k_m.gguf: downloaded file failed verification (not a GGUF file "
                 "(wrong magic bytes))");
  EXPECT_EQ(requested(), std::vector<std::string>{WEIGHTS});
  EXPECT_EQ(hub.bytes_sent(WEIGHTS), CLEANUP_MODEL_WEIGHTS.size);
  // The refused file leaves neither the weights nor a partial file to resume from.
  EXPECT_TRUE(fs::is_empty(models()));
}

TEST_F(CleanupDownload, CompleteWeightsStayAndATokenizerWithOtherBytesFailsItsDigest) {
  // Complete by size: a sparse file of its own, which a second fetch would have overwritten.
  sparse_file(models() / std::string(CLEANUP_MODEL_WEIGHTS.file_name), "GGUF-on-disk",
              CLEANUP_MODEL_WEIGHTS.size);
  hub.set_fault(TOKENIZER, HubFault::wrong_bytes);
  const json event = fetch();
  ASSERT_TRUE(event.contains("error") && event["error"].is_string()) << event;
  const std::string error = event["error"];
  const std::string head =
      "s1-mini-tokenizer.json: downloaded file failed verification (sha256 mismatch: got ";
  const std::string tail = ", expected " + std::string(CLEANUP_MODEL_TOKENIZER.sha256) + ")";
  ASSERT_EQ(error.size(), head.size() + 64 + tail.size()) << error;
  EXPECT_EQ(error.substr(0, head.size()), head);
  EXPECT_EQ(error.substr(head.size() + 64), tail);
  expect_failure(event, error);

  EXPECT_EQ(requested(), std::vector<std::string>{TOKENIZER});
  EXPECT_EQ(hub.bytes_sent(TOKENIZER), CLEANUP_MODEL_TOKENIZER.size);
  const fs::path weights = models() / std::string(CLEANUP_MODEL_WEIGHTS.file_name);
  EXPECT_EQ(head_of(weights, 12), "GGUF-on-disk");
  EXPECT_FALSE(fs::exists(models() / std::string(CLEANUP_MODEL_TOKENIZER.file_name)));
  EXPECT_FALSE(fs::exists(models() / "s1-mini-tokenizer.part"));
}

TEST_F(CleanupDownload, ALicenceThatCannotBeFetchedIsLoggedAndTheDownloadStillSucceeds) {
  // The model itself is on disk already; the licence is gone from the hub, the notice is not.
  sparse_file(models() / std::string(CLEANUP_MODEL_WEIGHTS.file_name), "GGUF",
              CLEANUP_MODEL_WEIGHTS.size);
  fs::copy_file(QUILLET_QWEN3_TOKENIZER, models() / std::string(CLEANUP_MODEL_TOKENIZER.file_name));
  hub.set_fault(LICENSE, HubFault::not_found, 100);
  const json event = fetch();
  EXPECT_EQ(event, json({{"error", nullptr}, {"id", CLEANUP_MODEL_ID}, {"ok", true}}));
  EXPECT_EQ(download_error(CLEANUP_MODEL_ID), std::nullopt);
  // The failure text holds both tools' reasons, over more than one line.
  const std::string licence_url = std::string("https://") + ModelHub::HOST + LICENSE;
  const std::string log = rig.setup_log();
  const std::string said =
      "downloading S1-mini\ncould not fetch s1-mini-LICENSE.txt: downloading " + licence_url +
      " failed: ";
  EXPECT_EQ(log.rfind(said, 0), 0u) << log;
  EXPECT_NE(log.find("\nwget also failed: "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - std::string("\nS1-mini downloaded\n").size()),
            "\nS1-mini downloaded\n");
  EXPECT_EQ(log.find("s1-mini-NOTICE.txt"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(models() / std::string(CLEANUP_MODEL_LICENSE_FILE)));
  EXPECT_EQ(testkit::read_file(models() / std::string(CLEANUP_MODEL_NOTICE_FILE)), NOTICE_TEXT);
  const json overview = cleanup_overview(*rig.core);
  EXPECT_EQ(overview["state"], "ready");
  EXPECT_EQ(overview["licences"], false);
}

TEST_F(CleanupDownload, AllFourFilesArriveAndASecondCallHasNothingToDo) {
  const json event = fetch();
  EXPECT_EQ(event, json({{"error", nullptr}, {"id", CLEANUP_MODEL_ID}, {"ok", true}}));
  EXPECT_EQ(requested(), (std::vector<std::string>{WEIGHTS, TOKENIZER, LICENSE, NOTICE}));
  // The publisher's repositories, spelled out rather than taken from the constants under test.
  EXPECT_EQ(requested(),
            (std::vector<std::string>{
                "/brannoc/s1-mini-GGUF/resolve/34add00a48a2e5d24e5a4ee5405a99620a3a240c/"
                "s1-mini-q4_k_m.gguf",
                "/brannoc/s1-mini/resolve/88f6b15896c73bbb13a3b596e0afe8ea0d5150b4/tokenizer.json",
                "/brannoc/s1-mini/resolve/88f6b15896c73bbb13a3b596e0afe8ea0d5150b4/LICENSE",
                "/brannoc/s1-mini/resolve/88f6b15896c73bbb13a3b596e0afe8ea0d5150b4/NOTICE"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"downloading S1-mini", "S1-mini downloaded"}));
  EXPECT_FALSE(is_downloading(CLEANUP_MODEL_ID));
  EXPECT_EQ(download_error(CLEANUP_MODEL_ID), std::nullopt);

  const fs::path weights = models() / std::string(CLEANUP_MODEL_WEIGHTS.file_name);
  EXPECT_EQ(fs::file_size(weights), CLEANUP_MODEL_WEIGHTS.size);
  EXPECT_EQ(head_of(weights, 4), "GGUF");
  EXPECT_EQ(testkit::read_file(models() / std::string(CLEANUP_MODEL_TOKENIZER.file_name)),
            testkit::read_file(QUILLET_QWEN3_TOKENIZER));
  EXPECT_EQ(testkit::read_file(models() / std::string(CLEANUP_MODEL_LICENSE_FILE)), LICENSE_TEXT);
  EXPECT_EQ(testkit::read_file(models() / std::string(CLEANUP_MODEL_NOTICE_FILE)), NOTICE_TEXT);

  const json overview = cleanup_overview(*rig.core);
  EXPECT_EQ(overview["state"], "ready");
  EXPECT_EQ(overview["licences"], true);
  EXPECT_EQ(overview["error"], nullptr);
  EXPECT_EQ(overview["onDiskBytes"], CLEANUP_MODEL_WEIGHTS.size + CLEANUP_MODEL_TOKENIZER.size);

  auto again = cleanup_model_download(rig.bridge);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, "already downloaded");
  EXPECT_EQ(hub.requests().size(), 4u);
}

}  // namespace
}  // namespace quillet
