#pragma once
// A Core for tests: isolated user folders, a recording app bridge that also notes when each
// event went out, and the scripted recorder and fakes of core_fakes.h at the core's seams.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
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
#include "core/state_events.h"
#include "core_fakes.h"
#include "history/history_store.h"
#include "recording_app_bridge.h"
#include "runtime/runtime.h"
#include "testkit.h"

namespace quillet::coretest {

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

inline json state(std::string phase) {
  return {{"phase", std::move(phase)}};
}
inline json error_state(const std::string& message) {
  return {{"phase", "error"}, {"message", message}};
}

class CoreRig {
 public:
  explicit CoreRig(Settings settings = Settings{},
                   const std::function<void(CoreOptions&)>& adjust = {}) {
    CoreOptions options;
    options.timings = quick_timings();
    use_fake_services(options, fakes);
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
  // The states sent before a marker that the rig's own timers send once every idle the core may
  // have scheduled is due (the longest: a done payload with the preview at its 10 s): a state
  // that should not have come is there before it. Empty, with a failure, without the marker.
  std::vector<json> states_once_every_idle_is_due() {
    const CoreTimings& t = core->timings;
    const auto due = std::max({t.error_idle, t.preview_off_idle, 10 * t.preview_second}) + 50ms;
    const json marker = state("marker-after-every-idle");
    rt.spawn([c = core, due, marker]() -> asio::awaitable<void> {
      co_await runtime::sleep(due);
      emit_state(*c, marker);
    });
    std::vector<json> seen;
    const auto until = Clock::now() + PATIENCE;
    while ((seen = states()).empty() || seen.back() != marker) {
      if (Clock::now() > until) {
        ADD_FAILURE() << "the marker never came";
        return {};
      }
      std::this_thread::sleep_for(2ms);
    }
    seen.pop_back();
    return seen;
  }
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
