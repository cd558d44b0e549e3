// What a dictation adds around the speech engine: for jfk.wav spoken into the virtual microphone,
// the time from the stop's start to the paste keys going out, less the transcription's own time.
// That stretch holds the recorder's stop, the history edits, the clean-up, the clipboard work and
// the fixed pause before the keys; the aim is at most 200 ms beyond that pause.
//
//   core_pipeline_bench [runs]      (default 5, at least 3)
//
// Everything is real: the recorder on a PulseAudio server of the benchmark's own, the engine
// with the tiny random-weight model, the clipboard and XTest keys on an X server of its own.

#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/dictation.h"
#include "engine/models_dir.h"
#include "engine/transcribe.h"
#include "paste/deliver_text.h"
#include "pulse_rig.h"
#include "recording_app_bridge.h"
#include "runtime/runtime.h"
#include "testkit.h"
#include "x11_rig.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// The moments of one dictation's stop.
struct Marks {
  std::mutex mutex;
  Clock::time_point engine_began, engine_ended, keys;
  bool keys_seen = false;
};

class StampingSender final : public platform::KeySender {
 public:
  StampingSender(std::unique_ptr<platform::KeySender> inner, std::shared_ptr<Marks> marks)
      : inner_(std::move(inner)), marks_(std::move(marks)) {}
  Status send(platform::Key key, bool down) override {
    stamp();
    return inner_->send(key, down);
  }
  Status click_char(char32_t ch) override {
    stamp();
    return inner_->click_char(ch);
  }

 private:
  void stamp() {
    std::lock_guard lock(marks_->mutex);
    if (!marks_->keys_seen) {
      marks_->keys_seen = true;
      marks_->keys = Clock::now();
    }
  }
  std::unique_ptr<platform::KeySender> inner_;
  std::shared_ptr<Marks> marks_;
};

asio::awaitable<Result<std::string>> timed_transcribe(std::shared_ptr<Marks> marks, fs::path wav,
                                                      std::string model, std::string language,
                                                      std::string vocabulary, bool vad) {
  const auto began = Clock::now();
  auto run =
      transcribe(std::move(wav), std::move(model), std::move(language), std::move(vocabulary), vad);
  Result<std::string> text = co_await std::move(run);
  std::lock_guard lock(marks->mutex);
  marks->engine_began = began;
  marks->engine_ended = Clock::now();
  co_return text;
}

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "core_pipeline_bench: {}\n", why);
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(3, argc > 1 ? std::atoi(argv[1]) : 5);
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  testkit::IsolatedUserDirs dirs;
  fs::create_directories(models_dir());
  fs::copy_file(QUILLET_TEST_MODEL_TINY_PATH, models_dir() / "ggml-benchtiny.en.bin",
                fs::copy_options::overwrite_existing);
  testkit::PulseRig pulse;
  testkit::X11Rig x11;

  auto marks = std::make_shared<Marks>();
  CoreOptions options;
  options.services.transcribe = [marks](fs::path wav, std::string model, std::string language,
                                        std::string vocabulary, bool vad) {
    return timed_transcribe(marks, std::move(wav), std::move(model), std::move(language),
                            std::move(vocabulary), vad);
  };
  options.services.deliver = [marks](std::string text, bool paste, bool restore, bool shift,
                                     DeliveryOptions delivery) {
    delivery.open_sender =
        [marks, open = delivery.open_sender]() -> Result<std::unique_ptr<platform::KeySender>> {
      auto sender = open();
      if (!sender) {
        return make_error(sender.error());
      }
      return std::unique_ptr<platform::KeySender>(
          std::make_unique<StampingSender>(std::move(sender).value(), marks));
    };
    return deliver_text(std::move(text), paste, restore, shift, std::move(delivery));
  };
  Settings settings;
  settings.model = "benchtiny.en";

  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  std::thread recorder(
      [receiver = std::move(receiver)]() mutable { recorder_thread_main(std::move(receiver)); });
  auto bridge = std::make_shared<testkit::RecordingAppBridge>();
  std::vector<double> overheads, stops, engines;
  {
    runtime::Runtime rt(2, 8);
    CoreHandle core = make_core(bridge, std::move(sender), settings, std::move(options));
    // A first dictation loads the model, which the app does at start-up; it is not counted.
    for (int i = -1; i < runs; ++i) {
      auto started = rt.block_on(toggle_dictation(core));
      if (started.at("ok") != true) {
        fail("start: " + started.dump());
      }
      pulse.play(testkit::jfk_wav());
      {
        std::lock_guard lock(marks->mutex);
        marks->keys_seen = false;
      }
      const auto began = Clock::now();
      auto reply = rt.block_on(toggle_dictation(core));
      if (reply.at("ok") != true || reply.at("state").at("delivered") != "pasted") {
        fail("stop: " + reply.dump());
      }
      std::lock_guard lock(marks->mutex);
      const double to_keys = Ms(marks->keys - began).count();
      const double engine = Ms(marks->engine_ended - marks->engine_began).count();
      if (i >= 0) {
        overheads.push_back(to_keys - engine);
        stops.push_back(Ms(marks->engine_began - began).count());
        engines.push_back(engine);
      }
      std::this_thread::sleep_for(300ms);
    }
    rt.shutdown();
  }
  recorder.join();

  const double pause = Ms(PAUSE_BEFORE_INJECTION).count();
  const double overhead = median(overheads);
  fmt::print("jfk.wav, {} dictations, tiny.en-shaped model\n", runs);
  fmt::print("  transcription itself          median {:8.1f} ms\n", median(engines));
  fmt::print("  stop to engine start          median {:8.1f} ms\n", median(stops));
  fmt::print("  stop to paste keys, less the transcription\n");
  fmt::print("                                median {:8.1f} ms  (min {:.1f}, max {:.1f})\n",
             overhead, *std::min_element(overheads.begin(), overheads.end()),
             *std::max_element(overheads.begin(), overheads.end()));
  fmt::print("  beyond the fixed {:.0f} ms pause  median {:8.1f} ms  (goal: at most 200 ms) {}\n",
             pause, overhead - pause, overhead - pause <= 200.0 ? "met" : "MISSED");
  return 0;
}
