// Dictations through every real part the machine has: the recorder thread on a PulseAudio server
// of the test's own with speech played into its virtual microphone, the speech engine with a
// tiny model, and delivery into a text field on an X server of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "audio_signal.h"
#include "core/dictation.h"
#include "core/mic_test.h"
#include "core/recovery.h"
#include "core_live_env.h"
#include "engine/engine_counters.h"
#include "engine/transcribe.h"
#include "history/history_store.h"
#include "paste/deliver_text.h"
#include "platform/local_data_dir.h"
#include "pulse_rig.h"
#include "runtime/runtime.h"
#include "stamping_sender.h"

namespace quillet::corelive {
namespace {

using ::testing::HasSubstr;

// What the engine saw of the history when it was asked, and how long it took.
struct EngineWatch {
  std::mutex mutex;
  std::vector<Entry> history_when_asked;
  Clock::duration took{};
};

asio::awaitable<Result<std::string>> watched_transcribe(std::shared_ptr<EngineWatch> watch,
                                                        TranscribeRequest request) {
  {
    std::lock_guard lock(watch->mutex);
    watch->history_when_asked = load_history();
  }
  const auto began = Clock::now();
  auto run = transcribe(std::move(request));
  Result<std::string> text = co_await std::move(run);
  std::lock_guard lock(watch->mutex);
  watch->took = Clock::now() - began;
  co_return text;
}

class LiveDictation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepare_user_folders(); }

  void SetUp() override {
    Settings settings;
    settings.model = MODEL_ID;
    CoreOptions options;
    options.timings.preview_second = 250ms;  // the preview's 4 s become 1 s
    options.services.transcribe = [w = watch](TranscribeRequest request) {
      return watched_transcribe(w, std::move(request));
    };
    // The first paste key's moment, passed on to the real keys.
    options.services.deliver = [k = keys](DeliveryRequest request) {
      request.options.open_sender = testkit::stamping(request.options.open_sender, [k] {
        std::int64_t none = 0;
        k->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      });
      return deliver_text(std::move(request));
    };
    core = make_core(bridge, recorder.sender(), settings, std::move(options));
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({}));
  }
  void TearDown() override {
    rt.shutdown();
    core.reset();
  }

  json run(asio::awaitable<json> task) { return rt.block_on(std::move(task)); }

  testkit::PulseRig pulse;
  testkit::X11Rig x11;
  std::shared_ptr<StampedBridge> bridge = std::make_shared<StampedBridge>();
  std::shared_ptr<EngineWatch> watch = std::make_shared<EngineWatch>();
  std::shared_ptr<std::atomic<std::int64_t>> keys = std::make_shared<std::atomic<std::int64_t>>(0);
  LiveRecorder recorder;
  runtime::Runtime rt{2, 8};
  CoreHandle core;
};

TEST_F(LiveDictation, SpeechBecomesTextInTheFocusedFieldAndInTheHistory) {
  PasteTarget target(x11);
  auto holder = x11.hold_clipboard("what the user had copied");

  const json started = run(toggle_dictation(core));
  ASSERT_EQ(started, json({{"ok", true}, {"phase", "recording"}})) << started.dump();
  std::vector<Entry> entries = load_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, HistoryStatus::recording);
  pulse.play(testkit::jfk_wav());

  const auto stop_began = Clock::now();
  const json reply = run(toggle_dictation(core));
  const auto stop_ended = Clock::now();
  ASSERT_EQ(reply.at("ok"), true) << reply.dump();

  // The history: recording, then transcribing while the engine ran, then done.
  ASSERT_EQ(watch->history_when_asked.size(), 1u);
  EXPECT_EQ(watch->history_when_asked[0].status, HistoryStatus::transcribing);
  entries = load_history();
  ASSERT_EQ(entries.size(), 1u);
  const Entry& entry = entries[0];
  EXPECT_EQ(entry.status, HistoryStatus::done);
  EXPECT_EQ(entry.delivered, "pasted");
  EXPECT_EQ(entry.error, std::nullopt);
  // jfk.wav lasts 11 s; the virtual device's clock may run a little ahead of ours.
  EXPECT_GE(entry.seconds, 10u);
  EXPECT_LE(entry.seconds, 15u);
  ASSERT_FALSE(entry.text.empty()) << "the model heard nothing";
  EXPECT_EQ(reply.at("text"), entry.text);
  EXPECT_EQ(reply.at("state").at("delivered"), "pasted");
  EXPECT_EQ(reply.at("state").at("seconds"), entry.seconds);
  const auto wav = testkit::read_wav(local_data_dir() / "audio" / *entry.audio);
  EXPECT_GE(wav.samples.size(), 10u * 16000u);

  // The field got exactly the text; the clipboard got its text back a second after the paste.
  EXPECT_TRUE(target.shows(entry.text)) << target.text();
  EXPECT_EQ(x11.clipboard(), "what the user had copied");
  ASSERT_NE(keys->load(), 0);
  const Clock::time_point keys_at{Clock::duration(keys->load())};
  EXPECT_GE(stop_ended - keys_at, PAUSE_BEFORE_RESTORE);
  EXPECT_GE(keys_at - stop_began, PAUSE_BEFORE_INJECTION);

  // The widget: recording, busy, done, and idle once the preview's time is up.
  ASSERT_TRUE(bridge->wait_for_states(4));
  const auto states = bridge->states();
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0].payload,
            json({{"phase", "recording"}, {"startedMs", states[0].payload.at("startedMs")}}));
  EXPECT_EQ(states[1].payload, json({{"phase", "busy"}}));
  EXPECT_EQ(states[2].payload, reply.at("state"));
  EXPECT_EQ(states[3].payload, json({{"phase", "idle"}}));
  EXPECT_GE(states[3].at - states[2].at, 1000ms);
  EXPECT_EQ(core->phase(), Phase::idle);
}

// The reset stops the engine run in flight; the dictation then yields without touching anything.
TEST_F(LiveDictation, ARecoveryStopsTheEngineRunInFlight) {
  ASSERT_EQ(run(toggle_dictation(core)).at("ok"), true);
  pulse.play(testkit::jfk_wav());
  const std::uint64_t runs_before = ENGINE_RUN_SEQ.load();

  StderrToFile err;
  auto stop = rt.spawn_with_result(stop_and_deliver(core));
  ASSERT_TRUE(testkit::wait_until(
      [&] { return ENGINE_RUN_SEQ.load() > runs_before && ENGINE_RUNS_ACTIVE.load() > 0; },
      PATIENCE, 1ms));
  const json reset = run(recover_now(core));
  const json reply = stop.get();

  EXPECT_EQ(reply, json({{"ok", false}, {"error", "superseded by a recovery"}}));
  EXPECT_EQ(reset.at("wasPhase"), "transcribing");
  EXPECT_EQ(reset.at("microphoneReleased"), false);
  EXPECT_TRUE(reset.at("stuckForSeconds").is_number_unsigned());
  EXPECT_EQ(ENGINE_RUNS_ACTIVE.load(), 0u);
  EXPECT_THAT(err.text(), HasSubstr("a transcription outlived a recovery — discarding its result"));

  const auto entries = load_history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, HistoryStatus::failed);
  EXPECT_EQ(entries[0].error, std::string(INTERRUPTED_BY_RESET));
  EXPECT_EQ(entries[0].text, "");
  const auto states = bridge->states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].payload, json({{"phase", "idle"}}));
}

TEST_F(LiveDictation, TheMicrophoneTestHearsTheVirtualMicrophone) {
  const fs::path tone = x11.dir() / "tone.wav";
  std::vector<std::int16_t> samples(16000 * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(0.3 * 32767.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0)));
  }
  testkit::write_wav(tone, 16000, 1, samples);

  {
    auto playing = pulse.start_playing(tone);
    std::this_thread::sleep_for(300ms);
    const json heard = run(mic_test(core));
    ASSERT_EQ(heard.at("ok"), true) << heard.dump();
    EXPECT_EQ(heard.at("level"), "good");
    EXPECT_NEAR(heard.at("rms").get<double>(), 0.3 / std::sqrt(2.0), 0.05);
    EXPECT_EQ(heard.at("problem"), nullptr);
    EXPECT_EQ(heard.at("note"), nullptr);
  }
  const json quiet = run(mic_test(core));
  EXPECT_EQ(quiet.at("level"), "silent");

  core->write_settings([](Settings& s) { s.inputDeviceLabel = "A Microphone Long Gone"; });
  const json fallback = run(mic_test(core));
  EXPECT_EQ(fallback.at("ok"), true);
  EXPECT_THAT(fallback.at("note").get<std::string>(), HasSubstr("A Microphone Long Gone"));
  EXPECT_EQ(core->phase(), Phase::idle);
  EXPECT_TRUE(bridge->states().empty());
}

}  // namespace
}  // namespace quillet::corelive
