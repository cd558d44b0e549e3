#pragma once
// The seams of a Core under test: a scripted recorder thread behind the real command channel,
// and fakes of the engine, the clean-up, the delivery and the cue sounds that note each call and
// answer from a script, with gates that hold any of them where a test wants. The core's own tests
// and the shell's tests over a real app both set a Core up with these.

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
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "engine/transcribe.h"
#include "history/history_store.h"
#include "paste/deliver_text.h"
#include "recorder/microphone_notes.h"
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
  std::deque<Result<std::string>> transcripts;     // default "hello world"; final, as the engine's
  std::deque<std::optional<std::string>> cleaned;  // default none
  std::deque<Result<std::string>> deliveries;      // default "pasted"
  std::shared_ptr<Gate> transcribe_gate, cleanup_gate, deliver_gate;
  std::vector<TranscribeCall> transcribe_calls;
  std::vector<CleanUpCall> cleanup_calls;
  std::vector<DeliverCall> deliver_calls;
  std::vector<std::string> cues;
  // The decoding state's seams and the engine, in the order they were called: "prepare {model}",
  // "transcribe" (" on the prepared state" when the request asks for it), "drop" (" on a task's
  // thread" when it was called on one).
  std::vector<std::string> engine_states;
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
                                                            TranscribeRequest request) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(fakes->mutex);
    InUseRecording in_use;
    if (auto core = fakes->core.lock()) {
      in_use = core->recording_in_use();
    }
    fakes->transcribe_calls.push_back({request.wav, request.model_id, request.language,
                                       request.vocabulary, request.vad, load_history(), in_use});
    fakes->engine_states.push_back(request.prepared_state ? "transcribe on the prepared state"
                                                          : "transcribe");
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
                                                         DeliveryRequest request) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(fakes->mutex);
    fakes->deliver_calls.push_back({request.text, request.paste, request.restore, request.shift,
                                    request.options.injection_limit});
    gate = fakes->deliver_gate;
  }
  auto passing = pass_gate(gate);
  co_await std::move(passing);
  std::lock_guard lock(fakes->mutex);
  co_return Fakes::next(fakes->deliveries, Result<std::string>(std::string("pasted")));
}

// Puts the fakes at the engine, clean-up, delivery and cue seams of the options.
inline void use_fake_services(CoreOptions& options, const std::shared_ptr<Fakes>& fakes) {
  options.services.transcribe = [fakes](TranscribeRequest request) {
    return fake_transcribe(fakes, std::move(request));
  };
  options.services.clean_up = [fakes](Settings s, std::string raw, CleanupTier mode) {
    return fake_clean_up(fakes, std::move(s), std::move(raw), mode);
  };
  options.services.deliver = [fakes](DeliveryRequest request) {
    return fake_deliver(fakes, std::move(request));
  };
  options.services.prepare = [fakes](std::string model_id) {
    std::lock_guard lock(fakes->mutex);
    fakes->engine_states.push_back("prepare " + model_id);
  };
  options.services.drop_prepared = [fakes] {
    // Freeing a state gives memory back to the system: never on a task's thread.
    const bool on_task = runtime::current().on_worker_thread();
    std::lock_guard lock(fakes->mutex);
    fakes->engine_states.push_back(on_task ? "drop on a task's thread" : "drop");
  };
  options.services.play_cue = [fakes](const Cue& cue) {
    std::lock_guard lock(fakes->mutex);
    fakes->cues.push_back(cue.start_hz == START_CUE.start_hz ? "start" : "stop");
  };
}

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

}  // namespace quillet::coretest
