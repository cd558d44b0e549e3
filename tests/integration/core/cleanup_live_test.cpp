// The clean-up on the real dictation road: the recorder on the virtual microphone, the engine
// seam answering a fixed transcript, and the paste into a text field on the test's own X server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dictation.h"
#include "core_live_env.h"
#include "history/history_store.h"
#include "pulse_rig.h"
#include "runtime/runtime.h"

namespace quillet::corelive {
namespace {

constexpr const char* TRANSCRIPT = "so um I think think we should go";
// The lite rules on it: the filler goes, the doubled "think" keeps its later copy, and the line
// keeps its lower-case first letter because the word in front of the filler stayed.
constexpr const char* CLEANED = "so I think we should go";

asio::awaitable<Result<std::string>> fixed_transcript(TranscribeRequest) {
  co_return std::string(TRANSCRIPT);
}

class LiveCleanup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepare_user_folders(); }

  void start(CleanupTier mode) {
    Settings settings;
    settings.model = MODEL_ID;  // an ".en" model: the dictation is English
    settings.cleanup = mode;
    settings.soundCues = false;
    CoreOptions options;
    options.timings.preview_second = 250ms;
    options.services.transcribe = fixed_transcript;
    core = make_core(bridge, recorder.sender(), settings, std::move(options));
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({}));
  }
  void TearDown() override {
    rt.shutdown();
    core.reset();
  }
  json dictate() {
    const json started = rt.block_on(toggle_dictation(core));
    EXPECT_EQ(started.at("ok"), true) << started.dump();
    return rt.block_on(toggle_dictation(core));
  }

  testkit::PulseRig pulse;
  testkit::X11Rig x11;
  std::shared_ptr<StampedBridge> bridge = std::make_shared<StampedBridge>();
  LiveRecorder recorder;
  runtime::Runtime rt{2, 8};
  CoreHandle core;
};

TEST_F(LiveCleanup, LiteDeliversTheCleanedTextAndTheHistoryKeepsBoth) {
  start(CleanupTier::lite);
  PasteTarget target(x11);
  const json reply = dictate();
  ASSERT_EQ(reply.at("ok"), true) << reply.dump();
  EXPECT_EQ(reply.at("text"), CLEANED);
  EXPECT_TRUE(target.shows(CLEANED)) << target.text();

  const std::vector<Entry> entries = load_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, HistoryStatus::done);
  EXPECT_EQ(entries[0].text, TRANSCRIPT);
  EXPECT_EQ(entries[0].textNormalized, std::optional<std::string>(CLEANED));
  EXPECT_EQ(entries[0].delivered, "pasted");
}

TEST_F(LiveCleanup, RawDeliversTheTranscriptAsItWasHeard) {
  start(CleanupTier::raw);
  PasteTarget target(x11);
  const json reply = dictate();
  ASSERT_EQ(reply.at("ok"), true) << reply.dump();
  EXPECT_EQ(reply.at("text"), TRANSCRIPT);
  EXPECT_TRUE(target.shows(TRANSCRIPT)) << target.text();

  const std::vector<Entry> entries = load_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, TRANSCRIPT);
  EXPECT_EQ(entries[0].textNormalized, std::nullopt);
}

}  // namespace
}  // namespace quillet::corelive
