// The history window's commands through the real parts: the clipboard and the paste keys on an X
// server of the test's own, and the speech engine with the random-weight tiny model on a kept
// recording of real speech.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio_signal.h"
#include "core/history_commands.h"
#include "core_live_env.h"
#include "history/history_audio.h"
#include "history/history_edits.h"
#include "history/history_store.h"
#include "pulse_rig.h"
#include "runtime/runtime.h"
#include "text/unicode_text.h"

namespace quillet::corelive {
namespace {

// Gives each test a fresh core on the test model, with raw clean-up and an empty saved history. A
// test saves an entry, runs one of the history commands to its end, then checks the reply against
// what was stored or what reached the X server.
class LiveHistory : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share these folders and SetUp has to empty the history
  // between them.
  static void SetUpTestSuite() { prepare_user_folders(); }

  void SetUp() override {
    Settings settings;
    settings.model = MODEL_ID;
    settings.cleanup = CleanupTier::raw;
    settings.restoreClipboard = false;
    // The receiver moves into a member, so it outlives SetUp and the core's sender keeps its other
    // end.
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    recorder_commands.emplace(std::move(receiver));
    core = make_core(bridge, sender, settings);
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({}));
  }
  void TearDown() override {
    // The runtime is shut down before the fixture lets go of its core.
    rt.shutdown();
    core.reset();
  }

  // Blocks the test thread until the command's coroutine has produced its reply.
  json run(asio::awaitable<json> task) { return rt.block_on(std::move(task)); }

  // The id doubles as the time and the audio name: "1000" gives atMs 1000 and "1000.wav". It must
  // therefore start with digits, or stoull throws.
  static Entry entry_of(std::string id, std::string text, std::optional<std::string> cleaned) {
    Entry entry;
    entry.id = id;
    entry.atMs = std::stoull(id);
    entry.status = HistoryStatus::done;
    entry.seconds = 11;
    entry.text = std::move(text);
    entry.textNormalized = std::move(cleaned);
    entry.delivered = "pasted";
    entry.audio = id + ".wav";
    return entry;
  }

  std::shared_ptr<StampedBridge> bridge = std::make_shared<StampedBridge>();
  // Nobody records here; the channel only has to exist.
  std::optional<runtime::Receiver<RecorderCommand>> recorder_commands;
  runtime::Runtime rt{2, 8};
  CoreHandle core;
};

TEST_F(LiveHistory, CopiesAndPastesAnEntryAgain) {
  testkit::X11Rig x11;
  {
    // The inner block frees the lock before the command starts.
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({entry_of("1000", "raw words", "Clean words — café.")}));
  }

  // The two flags are paste and raw: false, true copies the raw words, while true, false below
  // pastes the cleaned ones.
  EXPECT_EQ(run(deliver_history_entry(core, "1000", false, true)),
            json({{"delivered", "copied"}, {"ok", true}}));
  EXPECT_EQ(x11.clipboard(), "raw words");

  // Set up before the paste, so that it is there when the keys arrive.
  PasteTarget target(x11);
  EXPECT_EQ(run(deliver_history_entry(core, "1000", true, false)),
            json({{"delivered", "pasted"}, {"ok", true}}));
  EXPECT_TRUE(target.shows("Clean words — café.")) << target.text();
  EXPECT_EQ(load_history().at(0).delivered, "pasted");
}

TEST_F(LiveHistory, TranscribesAKeptRecordingAgainWithTheRawCleanUp) {
  const std::string id = "1772874930123";
  {
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({entry_of(id, "what an older model heard", "What it heard.")}));
  }
  // Rewritten with the plain 44-byte header the recorder writes (the sample has a LIST chunk).
  const testkit::WavFile speech = testkit::read_wav(testkit::jfk_wav());
  // The name must match the entry's audio field, which entry_of builds from the same id.
  testkit::write_wav(*history_audio_path(id + ".wav"), speech.sample_rate, speech.channels,
                     speech.samples);

  const json reply = run(retry_history_entry(core, id));
  ASSERT_EQ(reply.at("ok"), true) << reply.dump();
  const std::optional<Entry> after = find_history_entry(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, HistoryStatus::done);
  EXPECT_EQ(reply.at("text"), after->text);
  // Random weights make the words unpredictable, so the checks ask only for text that is not blank
  // and not the old one.
  EXPECT_FALSE(trim_white_space(after->text).empty());
  EXPECT_NE(after->text, "what an older model heard");
  // The entry started with "What it heard."; with raw clean-up that must be cleared, not left
  // beside the new text.
  EXPECT_EQ(after->textNormalized, std::nullopt);
  EXPECT_EQ(after->error, std::nullopt);
  // Still the value entry_of set: transcribing again does not change how the entry was delivered.
  EXPECT_EQ(after->delivered, "pasted");
  EXPECT_EQ(after->seconds, 11u);
  EXPECT_TRUE(after->hasAudio);
  // A retry from the history must send no state through the bridge.
  EXPECT_TRUE(bridge->states().empty());
}

}  // namespace
}  // namespace quillet::corelive
