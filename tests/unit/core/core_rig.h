#pragma once
// A Core for tests: isolated user folders, a recording app bridge that also notes when each
// event went out, a scripted recorder thread behind the real command channel, and fakes at the
// engine, clean-up, delivery and cue seams, with gates that hold any of them where a test wants.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/dictation.h"
#include "history/history_store.h"
#include "recorder/microphone_notes.h"
#include "recording_app_bridge.h"
#include "runtime/runtime.h"
#include "testkit.h"

namespace quillet::coretest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

inline constexpr auto PATIENCE = 30s;  // for anything another thread must do, on a loaded machine

// Holds whoever calls pass() until the test opens it; tells the test when someone arrived.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_arrived(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Waits until `count` callers (a stop, a recovery) are blocked in the core's wait for a pending
// start, so that a test lets the start go on only once they are really waiting for it.
inline bool wait_for_start_waiters(const Core& core, std::size_t count = 1) {
  const auto deadline = Clock::now() + PATIENCE;
  while (core.start_waiters() < count) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Passes the gate on the blocking pool, so that a held fake holds no task worker.
inline asio::awaitable<void> pass_gate(std::shared_ptr<Gate> gate) {
  if (gate) {
    auto job = [gate] { gate->pass(); };
    co_await runtime::blocking(std::move(job));
  }
}

// The recorder thread's part, scripted: Start writes a small file at the path and answers the
// next scripted status (success by default); Stop answers the next scripted result, by default
// a Recording of that file. Like the real one it answers "not recording" to a Stop without a
// capture, and "already recording" to a second Start.
class FakeRecorder {
 public:
  FakeRecorder() {
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    sender_.emplace(std::move(sender));
    thread_ = std::thread([this, receiver = std::move(receiver)]() mutable { serve(receiver); });
  }
  ~FakeRecorder() {
    open_gates();
    sender_.reset();
    thread_.join();
  }

  RecorderSender sender() const { return *sender_; }

  struct Script {
    std::deque<Status> starts;
    std::deque<Result<Recording>> stops;
    std::shared_ptr<Gate> start_gate;          // holds the next Start's answer
    std::optional<std::string> fallback_note;  // what a start's device choice would note
    Recording recording;                       // the default Stop answer; `wav` is filled in
  };
  template <class F>
  void script(F&& edit) {
    std::lock_guard lock(mutex_);
    edit(script_);
    if (script_.start_gate) {
      gates_.push_back(script_.start_gate);
    }
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::pair<fs::path, std::optional<MicrophoneChoice>>> starts() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Runs on the recorder thread at each Start, before it answers.
  std::function<void(const fs::path&)> on_start;

  void open_gates() {
    std::lock_guard lock(mutex_);
    for (const auto& gate : gates_) {
      gate->open();
    }
  }

 private:
  void serve(runtime::Receiver<RecorderCommand>& commands) {
    while (auto command = commands.recv()) {
      if (auto* start = std::get_if<RecorderCommand::Start>(&command->command)) {
        (void)start->reply.send(handle_start(*start));
      } else {
        (void)std::get<RecorderCommand::Stop>(command->command).reply.send(handle_stop());
      }
    }
  }

  Status handle_start(const RecorderCommand::Start& start) {
    std::shared_ptr<Gate> gate;
    std::optional<std::string> note;
    {
      std::lock_guard lock(mutex_);
      log_.push_back("start");
      started_.emplace_back(start.wav, start.mic);
      gate = std::exchange(script_.start_gate, nullptr);
      note = script_.fallback_note;
    }
    if (on_start) {
      on_start(start.wav);
    }
    if (gate) {
      gate->pass();
    }
    set_active_microphone(std::nullopt, note);
    std::lock_guard lock(mutex_);
    Status answer;
    if (!script_.starts.empty()) {
      answer = script_.starts.front();
      script_.starts.pop_front();
    }
    if (answer && recording_) {
      return make_error("already recording");
    }
    if (answer) {
      recording_ = start.wav;
      std::error_code ec;
      if (fs::is_directory(start.wav.parent_path(), ec)) {
        testkit::write_file(start.wav, "RIFF");
      }
    }
    return answer;
  }

  Result<Recording> handle_stop() {
    std::lock_guard lock(mutex_);
    log_.push_back("stop");
    if (!recording_) {
      return make_error("not recording");
    }
    const fs::path wav = *std::exchange(recording_, std::nullopt);
    Recording recording = script_.recording;
    if (!script_.stops.empty()) {
      Result<Recording> answer = script_.stops.front();
      script_.stops.pop_front();
      if (!answer) {
        return answer;
      }
      recording = *answer;
    }
    if (recording.wav.empty()) {
      recording.wav = wav;
    }
    return recording;
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> log_;
  std::vector<std::pair<fs::path, std::optional<MicrophoneChoice>>> started_;
  std::optional<fs::path> recording_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::optional<RecorderSender> sender_;
  std::thread thread_;
};

// The engine, clean-up and delivery seams, scripted; each call is noted.
struct Fakes {
  struct TranscribeCall {
    fs::path wav;
    std::string model, language, vocabulary;
    bool vad;
    std::vector<Entry> history;  // as it stood when the engine was asked
    InUseRecording in_use;
  };
  struct CleanUpCall {
    std::string raw;
    CleanupTier live_mode;
    CleanupTier snapshot_mode;
  };
  struct DeliverCall {
    std::string text;
    bool paste, restore, shift;
    std::chrono::milliseconds limit;
  };

  std::mutex mutex;
  std::deque<Result<std::string>> transcripts;     // default "hello world"
  std::deque<std::optional<std::string>> cleaned;  // default none
  std::deque<Result<std::string>> deliveries;      // default "pasted"
  std::shared_ptr<Gate> transcribe_gate, cleanup_gate, deliver_gate;
  std::vector<TranscribeCall> transcribe_calls;
  std::vector<CleanUpCall> cleanup_calls;
  std::vector<DeliverCall> deliver_calls;
  std::vector<std::string> cues;
  std::weak_ptr<Core> core;

  template <class T>
  static T next(std::deque<T>& queue, T fallback) {
    if (queue.empty()) {
      return fallback;
    }
    T value = queue.front();
    queue.pop_front();
    return value;
  }

  void open_gates() {
    std::lock_guard lock(mutex);
    for (auto* gate : {&transcribe_gate, &cleanup_gate, &deliver_gate}) {
      if (*gate) {
        (*gate)->open();
      }
    }
  }
};

inline asio::awaitable<Result<std::string>> fake_transcribe(std::shared_ptr<Fakes> fakes,
                                                            fs::path wav, std::string model,
                                                            std::string language,
                                                            std::string vocabulary, bool vad) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(fakes->mutex);
    InUseRecording in_use;
    if (auto core = fakes->core.lock()) {
      in_use = core->recording_in_use();
    }
    fakes->transcribe_calls.push_back(
        {wav, model, language, vocabulary, vad, load_history(), in_use});
    gate = fakes->transcribe_gate;
  }
  auto passing = pass_gate(gate);
  co_await std::move(passing);
  std::lock_guard lock(fakes->mutex);
  co_return Fakes::next(fakes->transcripts, Result<std::string>(std::string("hello world")));
}

inline asio::awaitable<std::optional<std::string>> fake_clean_up(std::shared_ptr<Fakes> fakes,
                                                                 Settings snapshot, std::string raw,
                                                                 CleanupTier live_mode) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(fakes->mutex);
    fakes->cleanup_calls.push_back({raw, live_mode, snapshot.cleanup});
    gate = fakes->cleanup_gate;
  }
  auto passing = pass_gate(gate);
  co_await std::move(passing);
  std::lock_guard lock(fakes->mutex);
  co_return Fakes::next(fakes->cleaned, std::optional<std::string>());
}

inline asio::awaitable<Result<std::string>> fake_deliver(std::shared_ptr<Fakes> fakes,
                                                         std::string text, bool paste, bool restore,
                                                         bool shift, DeliveryOptions options) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(fakes->mutex);
    fakes->deliver_calls.push_back({text, paste, restore, shift, options.injection_limit});
    gate = fakes->deliver_gate;
  }
  auto passing = pass_gate(gate);
  co_await std::move(passing);
  std::lock_guard lock(fakes->mutex);
  co_return Fakes::next(fakes->deliveries, Result<std::string>(std::string("pasted")));
}

// The app bridge, with the moment each event went out; it can be told to fail every emission.
class TimedBridge : public testkit::RecordingAppBridge {
 public:
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    if (fail_emits) {
      throw std::runtime_error("the widget window is gone");
    }
    {
      std::lock_guard lock(mutex_);
      if (event == "ql-state" && label == "widget") {
        states_.push_back({payload, Clock::now()});
      }
    }
    testkit::RecordingAppBridge::emit_to(label, event, payload);
  }

  struct Stamped {
    json payload;
    Clock::time_point at;
  };
  std::vector<Stamped> stamped() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<json> states() const {
    std::vector<json> out;
    for (const auto& s : stamped()) {
      out.push_back(s.payload);
    }
    return out;
  }
  bool wait_for_states(std::size_t count, std::chrono::milliseconds limit = PATIENCE) const {
    const auto until = Clock::now() + limit;
    while (stamped().size() < count) {
      if (Clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::atomic<bool> fail_emits{false};

 private:
  mutable std::mutex mutex_;
  std::vector<Stamped> states_;
};

// The waits of the product, shortened.
inline CoreTimings quick_timings() {
  CoreTimings t;
  t.watchdog_tick = 1h;  // the tests that want the watchdog start it with their own tick
  t.error_idle = 150ms;
  t.preview_off_idle = 120ms;
  t.preview_second = 40ms;
  t.mic_test_length = 200ms;
  return t;
}

class CoreRig {
 public:
  explicit CoreRig(Settings settings = Settings{},
                   const std::function<void(CoreOptions&)>& adjust = {}) {
    CoreOptions options;
    options.timings = quick_timings();
    options.services.transcribe = [f = fakes](fs::path wav, std::string model, std::string lang,
                                              std::string vocabulary, bool vad) {
      return fake_transcribe(f, std::move(wav), std::move(model), std::move(lang),
                             std::move(vocabulary), vad);
    };
    options.services.clean_up = [f = fakes](Settings s, std::string raw, CleanupTier mode) {
      return fake_clean_up(f, std::move(s), std::move(raw), mode);
    };
    options.services.deliver = [f = fakes](std::string text, bool paste, bool restore, bool shift,
                                           DeliveryOptions o) {
      return fake_deliver(f, std::move(text), paste, restore, shift, std::move(o));
    };
    options.services.play_cue = [f = fakes](const Cue& cue) {
      std::lock_guard lock(f->mutex);
      f->cues.push_back(cue.start_hz == START_CUE.start_hz ? "start" : "stop");
    };
    options.shell.show_widget = [b = bridge](Core&, bool quiet) {
      b->show_widget_calls.fetch_add(1);
      b->last_show_quiet = quiet;
      return json{{"ok", true}, {"rebuilt", false}, {"visible", true}};
    };
    if (adjust) {
      adjust(options);
    }
    core = make_core(bridge, recorder.sender(), std::move(settings), std::move(options));
    fakes->core = core;
  }
  ~CoreRig() {
    fakes->open_gates();
    recorder.open_gates();
  }

  json run(asio::awaitable<json> task) { return rt.block_on(std::move(task)); }
  json toggle() { return run(toggle_dictation(core)); }
  // Runs in the background; get() the reply later.
  runtime::Future<json> spawn(asio::awaitable<json> task) {
    return rt.spawn_with_result(std::move(task));
  }

  std::vector<json> states() const { return bridge->states(); }
  std::vector<Entry> history() const { return load_history(); }
  Entry only_entry() const {
    auto entries = history();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? Entry{} : entries.front();
  }
  fs::path audio_dir() const { return dirs.local() / "quillet" / "audio"; }
  std::string setup_log() const {
    std::error_code ec;
    const fs::path log = dirs.local() / "quillet" / "setup.log";
    return fs::exists(log, ec) ? testkit::read_file(log) : "";
  }

  class Bridge : public TimedBridge {
   public:
    std::atomic<int> show_widget_calls{0};
    std::atomic<bool> last_show_quiet{false};
  };

  testkit::IsolatedUserDirs dirs;
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  FakeRecorder recorder;
  runtime::Runtime rt{2, 6};
  CoreHandle core;
};

// Standard error for the scope, as text.
class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) {
      ::testing::internal::GetCapturedStderr();
    }
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline json state(std::string phase) {
  return {{"phase", std::move(phase)}};
}
inline json error_state(const std::string& message) {
  return {{"phase", "error"}, {"message", message}};
}

// The shared state after a dictation has ended, whichever way.
inline void expect_back_to_idle(const Core& core) {
  EXPECT_EQ(core.phase(), Phase::idle);
  EXPECT_EQ(core.active(), std::nullopt);
  EXPECT_EQ(core.in_flight(), std::nullopt);
  EXPECT_EQ(core.busy_since(), std::nullopt);
}

inline void expect_idle_after(const TimedBridge& bridge, std::size_t outcome_index,
                              std::chrono::milliseconds delay) {
  ASSERT_TRUE(bridge.wait_for_states(outcome_index + 2));
  const auto stamped = bridge.stamped();
  EXPECT_EQ(stamped[outcome_index + 1].payload, state("idle"));
  EXPECT_GE(stamped[outcome_index + 1].at - stamped[outcome_index].at, delay);
}

}  // namespace quillet::coretest
