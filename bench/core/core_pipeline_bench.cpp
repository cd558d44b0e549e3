// What a dictation costs around the speech engine, and whether the engine runs as fast inside
// the dictation road as on its own. For jfk.wav (11 s) spoken into the virtual microphone:
// - the transcription inside the road against the same job run straight on the compute thread,
//   alternating, on the same recording (goal: median ratio <= 1.05);
// - stop to paste keys (goal with 8 cores: base.en shape <= 600 ms, small.en shape <= 1800 ms);
// - stop to paste keys less the transcription: the recorder's stop, the history edits, the
//   clean-up, the clipboard work and the fixed pause before the keys (aim: <= 200 ms beyond it).
//
//   core_pipeline_bench [--model tiny|base|small] [--runs N]   (default tiny, 5 runs, at least 5)
//
// Random weights never stop decoding on their own (each 30 s window would decode its whole text
// context, then again at every fall-back temperature), so both sides decode one window of at
// most 30 tokens, without timestamps and with no fall-back: about what a real 10 s utterance
// decodes.
//
// A fresh decoding state's memory is faulted in page by page while the engine first writes it,
// which costs a good part of a job where page faults are dear (in a virtual machine). Each
// dictation and each standalone job therefore begins on a trimmed heap: otherwise the standalone
// job, run right after the road's, would reuse the pages the road's job has just given back,
// which no dictation after a pause finds. The page faults of each job are printed.
//
// Everything is real: the recorder on a PulseAudio server of the benchmark's own, the engine
// with a random-weight model, the clipboard and XTest keys on an X server of its own.

#include <malloc.h>
#include <sys/resource.h>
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

#include "capped_transcription.h"
#include "core/core.h"
#include "core/dictation.h"
#include "engine/models_dir.h"
#include "engine/transcribe.h"
#include "paste/deliver_text.h"
#include "pulse_rig.h"
#include "random_model.h"
#include "recording_app_bridge.h"
#include "runtime/compute_thread.h"
#include "runtime/runtime.h"
#include "stamping_sender.h"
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
  fs::path wav;
  long faults = 0;
  bool keys_seen = false;
};

// The process's minor page faults so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

[[noreturn]] void fail(const std::string& why);

// The road's transcription: through the blocking pool onto the compute thread, as the app's.
asio::awaitable<Result<std::string>> timed_transcribe(std::shared_ptr<Marks> marks, fs::path wav,
                                                      std::string model) {
  const auto began = Clock::now();
  const long faults = minor_faults();
  auto job = [wav, model] {
    return runtime::run_on_compute_thread([&] { return bench::capped_transcription(wav, model); });
  };
  Result<std::string> text = co_await runtime::blocking(std::move(job));
  std::lock_guard lock(marks->mutex);
  marks->engine_began = began;
  marks->engine_ended = Clock::now();
  marks->wav = wav;
  marks->faults = minor_faults() - faults;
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

double minimum(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "tiny";
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") {
      shape = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else {
      fail("usage: core_pipeline_bench [--model tiny|base|small] [--runs N]");
    }
  }
  const auto found = bench::random_model(shape);
  if (!found) {
    fail("--model takes tiny, base or small (and the generator must work)");
  }
  const fs::path model = *found;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  testkit::IsolatedUserDirs dirs;
  fs::create_directories(models_dir());
  fs::create_symlink(fs::absolute(model), models_dir() / "ggml-bench.en.bin");
  testkit::PulseRig pulse;
  testkit::X11Rig x11;

  auto marks = std::make_shared<Marks>();
  CoreOptions options;
  options.services.transcribe = [marks](TranscribeRequest request) {
    return timed_transcribe(marks, std::move(request.wav), std::move(request.model_id));
  };
  options.services.deliver = [marks](DeliveryRequest request) {
    request.options.open_sender = testkit::stamping(request.options.open_sender, [marks] {
      std::lock_guard lock(marks->mutex);
      if (!marks->keys_seen) {
        marks->keys_seen = true;
        marks->keys = Clock::now();
      }
    });
    return deliver_text(std::move(request));
  };
  Settings settings;
  settings.model = "bench.en";
  settings.vad = false;

  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  std::thread recorder(
      [receiver = std::move(receiver)]() mutable { recorder_thread_main(std::move(receiver)); });
  auto bridge = std::make_shared<testkit::RecordingAppBridge>();
  std::vector<double> overheads, stops, engines, to_keys_all, standalone, ratios, road_faults,
      alone_faults;
  {
    runtime::Runtime rt(2, 8);
    CoreHandle core = make_core(bridge, std::move(sender), settings, std::move(options));
    // A first dictation loads the model, which the app does at start-up; it is not counted.
    for (int i = -1; i < runs; ++i) {
      ::malloc_trim(0);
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
        road_faults.push_back(static_cast<double>(marks->faults));
        to_keys_all.push_back(to_keys);
        // The same job on the same recording, straight on the compute thread.
        const fs::path wav = marks->wav;
        ::malloc_trim(0);
        const long faults = minor_faults();
        const auto alone_began = Clock::now();
        auto alone = runtime::run_on_compute_thread(
            [&] { return bench::capped_transcription(wav, settings.model); });
        if (!alone) {
          fail(alone.error());
        }
        standalone.push_back(Ms(Clock::now() - alone_began).count());
        alone_faults.push_back(static_cast<double>(minor_faults() - faults));
        ratios.push_back(engine / standalone.back());
      }
    }
    rt.shutdown();
  }
  recorder.join();

  const double pause = Ms(PAUSE_BEFORE_INJECTION).count();
  const double overhead = median(overheads);
  const double goal = shape == "base" ? 600.0 : shape == "small" ? 1800.0 : 0.0;
  fmt::print(
      "jfk.wav (11 s), {} dictations, {}.en-shaped model, decoding capped at one window of {} "
      "tokens\n",
      runs, shape, bench::DECODE_BUDGET);
  fmt::print("  transcription in the road     min {:8.1f}  median {:8.1f} ms\n", minimum(engines),
             median(engines));
  fmt::print("  the same job standalone       min {:8.1f}  median {:8.1f} ms\n",
             minimum(standalone), median(standalone));
  fmt::print("  ratio road / standalone       min {:8.3f}  median {:8.3f}   (goal: <= 1.05) {}\n",
             minimum(ratios), median(ratios), median(ratios) <= 1.05 ? "met" : "MISSED");
  fmt::print("  page faults per job           road median {:.0f}  standalone median {:.0f}\n",
             median(road_faults), median(alone_faults));
  fmt::print("  stop to engine start          median {:8.1f} ms\n", median(stops));
  fmt::print("  stop to paste keys            min {:8.1f}  median {:8.1f} ms", minimum(to_keys_all),
             median(to_keys_all));
  if (goal > 0) {
    fmt::print("   (goal: <= {:.0f} ms) {}", goal, median(to_keys_all) <= goal ? "met" : "MISSED");
  }
  fmt::print("\n  stop to paste keys, less the transcription\n");
  fmt::print("                                median {:8.1f} ms  (min {:.1f}, max {:.1f})\n",
             overhead, minimum(overheads), *std::max_element(overheads.begin(), overheads.end()));
  fmt::print("  beyond the fixed {:.0f} ms pause  median {:8.1f} ms  (goal: at most 200 ms) {}\n",
             pause, overhead - pause, overhead - pause <= 200.0 ? "met" : "MISSED");
  return 0;
}
