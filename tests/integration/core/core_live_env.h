#pragma once
// What the core's end-to-end tests share: an isolated user folder whose models folder holds the
// random-weight tiny model under an id of the tests' own, an app bridge that notes when each
// state event went out, the real recorder thread, and a Qt text field for the paste to land in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "paste_target.h"
#include "recorder/recorder.h"
#include "recording_app_bridge.h"
#include "x11_rig.h"

namespace quillet::corelive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

inline constexpr auto PATIENCE = 60s;
// The tiny.en-shaped model with random weights: whatever it hears, it answers some text.
inline constexpr const char* MODEL_ID = "coretiny.en";

// Sets the user folders up, installs the model and sets the tensor library up, once per process
// and before any test has started a thread.
void prepare_user_folders();

class StampedBridge : public testkit::RecordingAppBridge {
 public:
  struct Stamped {
    json payload;
    Clock::time_point at;
  };
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    if (event == "ql-state" && label == "widget") {
      std::lock_guard lock(mutex_);
      states_.push_back({payload, Clock::now()});
    }
    testkit::RecordingAppBridge::emit_to(label, event, payload);
  }
  std::vector<Stamped> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  bool wait_for_states(std::size_t count) const {
    return testkit::wait_until([&] { return states().size() >= count; }, PATIENCE);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Stamped> states_;
};

// The recorder thread on the process's audio host, joined at the end.
class LiveRecorder {
 public:
  LiveRecorder();
  ~LiveRecorder();
  RecorderSender sender() const { return *sender_; }

 private:
  std::optional<RecorderSender> sender_;
  std::thread thread_;
};

// The paste tests' text field on the test's X rig.
class PasteTarget : public testkit::PasteTarget {
 public:
  explicit PasteTarget(testkit::X11Rig& rig)
      : testkit::PasteTarget(rig, QUILLET_PASTE_TARGET, {}, PATIENCE) {}
};

// Standard error sent into a file for the scope.
class StderrToFile {
 public:
  StderrToFile();
  ~StderrToFile();
  std::string text() const;

 private:
  testkit::TempDir dir_;
  int saved_ = -1;
};

}  // namespace quillet::corelive
