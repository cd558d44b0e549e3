// The stall rules on clocks of the test's own, the watchdog and the toggle recovering a stuck
// transcription, the recovery's reply, and the reopening of windows.

#include "core/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "core/recovery.h"
#include "core/state_events.h"
#include "core_rig.h"
#include "engine/engine_counters.h"

namespace quillet::coretest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The engine's counters are the process's; each test puts them back.
class EngineCountersSaved {
 public:
  // Reads the four counters at construction, so it has to exist before the test or its core
  // changes them.
  EngineCountersSaved()
      : active_(ENGINE_RUNS_ACTIVE.load()),
        progress_(ENGINE_PROGRESS_MS.load()),
        seq_(ENGINE_RUN_SEQ.load()),
        abort_at_(ENGINE_ABORT_AT.load()) {}
  ~EngineCountersSaved() {
    ENGINE_RUNS_ACTIVE = active_;
    ENGINE_PROGRESS_MS = progress_;
    ENGINE_RUN_SEQ = seq_;
    ENGINE_ABORT_AT = abort_at_;
  }

 private:
  std::uint64_t active_, progress_, seq_, abort_at_;
};

// A core whose monotonic and engine clocks the test moves by hand.
struct ClockedRig {
  // The callback runs while `rig` is being built and reads `mono` and `process` through `this`.
  // Both must therefore be declared before `rig`, as members are initialised in order of
  // declaration.
  ClockedRig()
      : rig(Settings{}, [this](CoreOptions& o) {
          // The clocks copy the shared pointers instead of `this`, so they stay valid for as long
          // as something in the core still holds them.
          o.clocks.monotonic = [m = mono] {
            return platform::Instant(std::chrono::milliseconds(m->load()));
          };
          o.clocks.process_ms = [p = process] { return p->load(); };
          // Short enough for the watchdog to make several passes within the 100 ms that a test
          // below waits.
          o.timings.watchdog_tick = 20ms;
        }) {}
  // Moves both clocks by the same amount, so the busy time and the time since the engine's
  // progress grow together, as they do in a running process.
  void advance(std::chrono::milliseconds by) {
    *mono += by.count();
    *process += static_cast<std::uint64_t>(by.count());
  }
  platform::Instant mono_now() const {
    return platform::Instant(std::chrono::milliseconds(mono->load()));
  }

  // First member on purpose: the counters are saved before the core is built and, since members
  // are destroyed in reverse order, put back after it is gone.
  EngineCountersSaved saved;
  std::shared_ptr<std::atomic<std::int64_t>> mono =
      std::make_shared<std::atomic<std::int64_t>>(50'000'000);
  // Starts high enough for the stall cases to subtract their gap without falling below zero: the
  // microphone case leaves the clock alone and takes 70'500 from 1'000'000.
  std::shared_ptr<std::atomic<std::uint64_t>> process =
      std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  CoreRig rig;
};

// Two rules meet here. With a run in flight, more than 60 whole seconds without progress is a
// stall; in any case, so is a busy time past the ceiling, which is 300 s for a 10 s recording and
// 600 s for one of 200 s. Both compare whole seconds: 300'999 ms is still 300 and passes, 301'000
// ms does not.
TEST(Stall, TheRulesOfNoProgressAndOfTheCeiling) {
  struct Case {
    std::string name;
    Phase phase;
    std::optional<std::int64_t> busy_ms;  // none: no busy_since (the microphone test)
    std::uint64_t runs;
    // A negative gap puts the progress after the clock reading, as happens when the engine reports
    // between the two reads. An unsigned difference would then look like an endless stall.
    std::int64_t gap_ms;  // since the engine's last progress
    std::uint64_t recorded_secs;
    std::optional<std::string> reason;
  };
  // Half the largest value, so that scaling it by more than two overflows. A ceiling that wrapped
  // round could end up small and report a stall; it has to stay at the top instead.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
  const std::vector<Case> cases{
      {"61 s without progress", Phase::transcribing, 5'400, 1, 61'000, 10,
       "no transcription progress for 61s (busy 5s)"},
      {"60.999 s is not yet a stall", Phase::transcribing, 5'400, 1, 60'999, 10, std::nullopt},
      {"progress noted after the clock was read", Phase::transcribing, 5'000, 1, -20, 10,
       std::nullopt},
      {"no run in flight: only the ceiling counts", Phase::transcribing, 300'999, 0, 900'000, 10,
       std::nullopt},
      {"past the 300 s floor", Phase::transcribing, 301'000, 0, 0, 10,
       "busy 301s, past the 300s ceiling"},
      {"a 200 s recording may take 600 s", Phase::transcribing, 600'500, 0, 0, 200, std::nullopt},
      {"but not 601 s", Phase::transcribing, 601'000, 0, 0, 200,
       "busy 601s, past the 600s ceiling"},
      {"the ceiling saturates", Phase::transcribing, 900'000'000, 0, 0, huge, std::nullopt},
      {"a recording never stalls", Phase::recording, 900'000'000, 1, 900'000'000, 0, std::nullopt},
      {"idle never stalls", Phase::idle, 900'000'000, 1, 900'000'000, 0, std::nullopt},
      {"the microphone test has no busy time", Phase::transcribing, std::nullopt, 0, 0, 0,
       std::nullopt},
      {"the microphone test during a hung run", Phase::transcribing, std::nullopt, 1, 70'500, 0,
       "no transcription progress for 70s (busy 0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedRig clocked;
    Core& core = *clocked.rig.core;
    core.set_phase(c.phase);
    core.recorded_secs = c.recorded_secs;
    // The start is noted before the clock moves, which makes the busy time exactly busy_ms.
    // Without one the clock stays put and the reason says "busy 0s".
    if (c.busy_ms) {
      core.set_busy_since(clocked.mono_now());
      clocked.advance(std::chrono::milliseconds(*c.busy_ms));
    }
    ENGINE_RUNS_ACTIVE = c.runs;
    // Worked out after the advance, so the gap counts from the time that stall_reason will read.
    // The subtraction is signed because the gap may be negative: -20 puts the progress 20 ms
    // ahead.
    ENGINE_PROGRESS_MS =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(clocked.process->load()) - c.gap_ms);
    EXPECT_EQ(stall_reason(core), c.reason);
  }
}

// A dictation whose transcription hangs: the watchdog resets it and tells the widget, and the
// dictation, when its engine finally answers, finds itself superseded.
TEST(Stall, TheWatchdogRecoversAStuckTranscription) {
  ClockedRig clocked;
  CoreRig& rig = clocked.rig;
  auto gate = std::make_shared<Gate>();
  // Keeps the engine hanging until the test opens the gate, which stands in for a transcription
  // that does not return.
  rig.fakes->transcribe_gate = gate;
  rig.toggle();
  auto stop = rig.spawn(stop_and_deliver(rig.core));
  ASSERT_TRUE(gate->wait_arrived());
  // With no run counted, the no-progress rule stays out and the ceiling alone can end this
  // dictation, which fixes the reason in the log below.
  ENGINE_RUNS_ACTIVE = 0;

  CapturedStderr err;
  rig.rt.spawn(watchdog_loop(rig.core));
  std::this_thread::sleep_for(100ms);  // several passes, none finds a stall yet
  // Just "recording" and "busy" so far: the passes made up to now sent nothing.
  EXPECT_EQ(rig.states().size(), 2u);
  // 301 s is the first whole second past the 300 s ceiling.
  clocked.advance(301s);
  ASSERT_TRUE(rig.bridge->wait_for_states(5));
  // Opened after the recovery is complete, so the late transcript meets a core that has moved on.
  // The dictation must answer that it was superseded and deliver nothing.
  gate->open();
  EXPECT_EQ(stop.get(), json({{"ok", false}, {"error", "superseded by a recovery"}}));

  const json stalled = error_state(std::string(STALL_PAYLOAD_MESSAGE));
  // The reset sends the first idle itself, then comes the stall message, and the last idle is the
  // delayed one that clears the message.
  EXPECT_THAT(
      rig.states(),
      ElementsAre(json({{"phase", "recording"}, {"startedMs", rig.states()[0].at("startedMs")}}),
                  state("busy"), state("idle"), stalled, state("idle")));
  expect_idle_after(*rig.bridge, 3, 150ms);
  // The time is copied from the remembered outcome, since the emitted error has none, and the rest
  // must match. The idle that followed has not replaced the outcome.
  EXPECT_EQ(rig.core->last_outcome(), [&] {
    json remembered = stalled;
    remembered["atMs"] = rig.core->last_outcome().at("atMs");
    return remembered;
  }());
  const std::string log = err.take();
  EXPECT_THAT(log,
              HasSubstr("[quillet] watchdog: busy 301s, past the 300s ceiling — recovering\n"));
  // The microphone was already let go when the recording stopped, so the recovery finds nothing to
  // release.
  EXPECT_THAT(log, HasSubstr("[quillet] recovered from 'transcribing' (mic released: false)\n"));
  const Entry entry = rig.only_entry();
  EXPECT_EQ(entry.status, HistoryStatus::failed);
  EXPECT_EQ(entry.error, std::string(INTERRUPTED_BY_RESET));
  EXPECT_EQ(rig.core->phase(), Phase::idle);
}

// The phase is set by hand, with no dictation behind it, so there is no busy time and the message
// says "busy 0s". The stall comes from the engine's progress: it was noted before the clock moved
// 62 s.
TEST(Stall, AToggleOnAStuckTranscriptionRecoversIt) {
  ClockedRig clocked;
  CoreRig& rig = clocked.rig;
  rig.core->set_phase(Phase::transcribing);
  ENGINE_RUNS_ACTIVE = 1;
  ENGINE_PROGRESS_MS = clocked.process->load();
  clocked.advance(62s);

  CapturedStderr err;
  // This toggle is spent on the recovery: it answers with an error and starts no recording, so the
  // phase ends at idle.
  EXPECT_EQ(rig.toggle(), json({{"ok", false}, {"error", "recovered from a stuck transcription"}}));
  EXPECT_THAT(err.take(),
              HasSubstr("[quillet] busy phase stuck (no transcription progress for 62s (busy 0s)) "
                        "— recovering\n"));
  ASSERT_TRUE(rig.bridge->wait_for_states(3));
  EXPECT_THAT(
      rig.states(),
      ElementsAre(state("idle"), error_state(std::string(STALL_PAYLOAD_MESSAGE)), state("idle")));
  EXPECT_EQ(rig.core->phase(), Phase::idle);
}

// ------------------------------------------------------------------------------------------------

TEST(Recovery, FromIdleItStillResetsAndShowsTheWidget) {
  EngineCountersSaved saved;
  // The last run has number 41 and the abort mark stands at 7. The recovery raises the mark to 41,
  // so that it covers the runs begun up to now.
  ENGINE_RUN_SEQ = 41;
  ENGINE_ABORT_AT = 7;
  CoreRig rig;
  CapturedStderr err;
  EXPECT_EQ(rig.run(recover_now(rig.core)).dump(),
            R"({"microphoneReleased":false,"ok":true,"stuckForSeconds":null,"wasPhase":"idle"})");
  EXPECT_THAT(err.take(), HasSubstr("[quillet] recovered from 'idle' (mic released: false)\n"));
  EXPECT_EQ(ENGINE_ABORT_AT.load(), 41u);
  EXPECT_EQ(rig.core->reset_gen.load(), 1u);
  EXPECT_THAT(rig.states(), ElementsAre(state("idle")));
  EXPECT_EQ(rig.bridge->show_widget_calls.load(), 1);
  // The widget is brought up by the quiet variant of the call.
  EXPECT_TRUE(rig.bridge->last_show_quiet.load());
  // A plain recovery leaves no outcome. The error that is remembered in the watchdog's case
  // belongs to the stall, not to the reset.
  EXPECT_EQ(rig.core->last_outcome(), json(nullptr));
  // The recorder is told to stop even from idle, in case the phase and the device disagree, yet
  // the reply reports no release because nothing was recording.
  EXPECT_THAT(rig.recorder.log(), ElementsAre("stop"));
}

TEST(Recovery, WhileRecordingItReleasesTheMicrophoneAndKeepsTheRecording) {
  EngineCountersSaved saved;
  // The last run's number is below the mark set next, the reverse of the case above: the larger of
  // 3 and 5 must stay.
  ENGINE_RUN_SEQ = 3;
  ENGINE_ABORT_AT = 5;  // never lowered
  CoreRig rig;
  rig.toggle();
  const Entry started = rig.only_entry();
  const json reply = rig.run(recover_now(rig.core));
  EXPECT_EQ(reply, json({{"microphoneReleased", true},
                         {"ok", true},
                         {"stuckForSeconds", nullptr},
                         {"wasPhase", "recording"}}));
  EXPECT_EQ(ENGINE_ABORT_AT.load(), 5u);
  // Built from the entry as it stood before the recovery, so the comparison also shows that
  // nothing but the status and the error changed.
  Entry expected = started;
  expected.status = HistoryStatus::failed;
  expected.error = std::string(INTERRUPTED_BY_RESET);
  EXPECT_EQ(rig.only_entry(), expected);
  // The audio has to survive the reset, or the failed entry could not be transcribed again.
  EXPECT_TRUE(fs::exists(rig.audio_dir() / *started.audio));
  EXPECT_EQ(rig.core->started_ms.load(), 0u);
  EXPECT_EQ(rig.core->active(), std::nullopt);
  EXPECT_EQ(rig.core->in_flight(), std::nullopt);
  // A new dictation can start at once.
  EXPECT_EQ(rig.toggle().at("ok"), true);
}

// The reply counts whole seconds, so 7'900 ms is told as 7.
TEST(Recovery, WhileTranscribingItSaysForHowLong) {
  ClockedRig clocked;
  CoreRig& rig = clocked.rig;
  auto gate = std::make_shared<Gate>();
  rig.fakes->transcribe_gate = gate;
  rig.toggle();
  auto stop = rig.spawn(stop_and_deliver(rig.core));
  ASSERT_TRUE(gate->wait_arrived());
  clocked.advance(7'900ms);
  const json reply = rig.run(recover_now(rig.core));
  // Opened after the reply is in, because the stopped dictation can finish only then, and the
  // `stop.get()` below waits for it.
  gate->open();
  EXPECT_EQ(reply.at("stuckForSeconds"), 7);
  EXPECT_EQ(reply.at("wasPhase"), "transcribing");
  EXPECT_EQ(stop.get().at("error"), "superseded by a recovery");
  // Checked after the superseded dictation has ended as well: neither it nor the recovery may
  // leave a busy time behind, which would count towards the next stall.
  EXPECT_EQ(rig.core->busy_since(), std::nullopt);
}

// ------------------------------------------------------------------------------------------------

TEST(ReopenWindows, ShowsTheWidgetAndRebuildsOnlyWhatIsGone) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string failing;  // a label whose rebuild fails
    std::string reply;
  };
  // A window that was there counts as shown, one that had to be made as rebuilt, though "shown"
  // lists the widget alone. One failure turns "ok" false but does not undo or stop the others:
  // widget and settings are still rebuilt when the history fails.
  const std::vector<Case> cases{
      {"all present",
       {"widget", "settings", "history"},
       "",
       R"({"failed":[],"ok":true,"rebuilt":[],"shown":["widget"]})"},
      {"the settings window was destroyed",
       {"widget", "history"},
       "",
       R"({"failed":[],"ok":true,"rebuilt":["settings"],"shown":["widget"]})"},
      {"everything gone, the history cannot be rebuilt",
       {},
       "history",
       R"({"failed":["history: rebuild history: no page"],"ok":false,"rebuilt":["widget","settings"],"shown":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig, whose callback refers to it, so that it outlives the core.
    std::vector<std::string> ensured;
    CoreRig rig(Settings{}, [&](CoreOptions& o) {
      // The answer has three meanings: false for a window that already exists, true for one just
      // made, and an error when it could not be made.
      o.shell.ensure_window = [&](platform::AppBridge& app,
                                  const std::string& label) -> Result<bool> {
        ensured.push_back(label);
        if (app.window_exists(label)) {
          return false;
        }
        if (label == c.failing) {
          return make_error("rebuild " + label + ": no page");
        }
        (void)app.create_window(label);
        return true;
      };
    });
    for (const auto& label : c.present) {
      rig.bridge->add_window(label);
    }
    EXPECT_EQ(reopen_all_windows(*rig.core).dump(), c.reply);
    // The widget is handled before the other windows, so trouble with those cannot keep it from
    // coming back.
    EXPECT_EQ(ensured.front(), "widget");
  }
}

}  // namespace
}  // namespace quillet::coretest
