// What a dictation costs around the speech engine, and whether the engine runs as fast inside
// the dictation road as on its own. For jfk.wav (11 s) spoken into the virtual microphone:
// - the transcription inside the road against the same job run straight on the compute thread,
//   alternating, on the same recording (goal: median ratio <= 1.05);
// - stop to paste keys (goal with 8 cores: base.en shape <= 600 ms, small.en shape <= 1800 ms);
// - stop to paste keys less the transcription: the recorder's stop, the history edits, the
//   clean-up, the clipboard work and the fixed pause before the keys (aim: <= 200 ms beyond it);
// - the process's PSS before a dictation and after it (goal: at most 5 % more).
//
//   core_pipeline_bench [--model tiny|base|small] [--runs N] [--busy N]
//   (default tiny, 5 runs, at least 5)
//
// With --busy N the dictations are of the app's default kind alone, on a machine kept busy by
// the benchmark's own spinning processes (bench/spinners.h) in five kinds that take turns in
// every round: idle, idle with one thread per physical core (the app's count before it chose one
// as each job starts: the peer), N cores busy, N cores busy with one thread per physical core,
// and every CPU of the benchmark busy. It prints stop to paste keys of each with its ratio to
// idle (goals: N busy <= 1.5, every CPU busy <= 3, idle against the peer >= 0.97 as a ratio of
// speeds), the threads each job chose and the load average of each round (the machine is shared:
// what others ran is in the figures). Pin the whole benchmark with taskset to give it fewer
// processors: the spinners share them.
//
// Random weights never stop decoding on their own (each 30 s window would decode its whole text
// context, then again at every fall-back temperature), so both sides decode one window of at
// most 30 tokens, without timestamps and with no fall-back: about what a real 10 s utterance
// decodes.
//
// A fresh decoding state's memory is faulted in while the engine first writes it, which costs a
// good part of a job where page faults are dear (in a virtual machine). Each dictation and each
// standalone job therefore begins on a trimmed heap: otherwise the standalone job, run right
// after the road's, would reuse the pages the road's job has just given back, which no dictation
// after a pause finds. The page faults of each job are printed.
//
// Three kinds of dictation take turns in every round, in the same process: the tensor library's
// large blocks from the C library on 4 KiB pages with the freed heap kept (the app at first); on
// huge pages, the state made at stop (the app before); and on huge pages with the job's decoding
// state made and faulted in while the user speaks, handed to the transcription at stop (the app's
// default, see engine/prepared_state.h). The warm floor is the same job on a state that has
// already run it once. The ratios of the app's to 4 KiB pages are printed (goals: stop to paste
// keys <= 0.80, page faults <= 0.25), and of each kind to the warm floor (aim: <= 1.25), and the
// audio each kind captured (the preparation must cost the recording nothing).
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
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capped_transcription.h"
#include "core/core.h"
#include "core/dictation.h"
#include "engine/cpu_gate.h"
#include "engine/job_threads.h"
#include "engine/models_dir.h"
#include "engine/prepared_state.h"
#include "engine/tensor_memory.h"
#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "paste/deliver_text.h"
#include "platform/cpu_times.h"
#include "platform/huge_pages.h"
#include "pulse_rig.h"
#include "random_model.h"
#include "recording_app_bridge.h"
#include "runtime/compute_thread.h"
#include "runtime/runtime.h"
#include "spinners.h"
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
  // Set for a dictation whose decoding state is prepared while the user speaks.
  bool prepare = false;
  long prepare_faults = 0;
};

// The process's minor page faults so far.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

[[noreturn]] void fail(const std::string& why);

// The road's transcription: through the blocking pool onto the compute thread, as the app's.
asio::awaitable<Result<std::string>> timed_transcribe(std::shared_ptr<Marks> marks,
                                                      TranscribeRequest request) {
  const auto began = Clock::now();
  const long faults = minor_faults();
  auto job = [wav = request.wav, model = request.model_id, prepared = request.prepared_state] {
    return runtime::run_on_compute_thread([&] {
      whisper_state* state = nullptr;
      if (prepared) {
        auto context = cached_whisper_context(model);
        state = context ? take_prepared_state(model, *context) : nullptr;
      }
      auto text = bench::capped_transcription(wav, model, state);
      if (state != nullptr) {
        whisper_free_state(state);
        platform::release_free_heap();
      }
      return text;
    });
  };
  Result<std::string> text = co_await runtime::blocking(std::move(job));
  std::lock_guard lock(marks->mutex);
  marks->engine_began = began;
  marks->engine_ended = Clock::now();
  marks->wav = request.wav;
  marks->faults = minor_faults() - faults;
  co_return text;
}

// The process's proportional share of memory, in MiB.
double pss_mib() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      return std::stod(line.substr(4)) / 1024.0;
    }
  }
  return 0.0;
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

// The kinds of dictation measured against each other, one of each in every round, in turns.
enum Arm { SMALL_PAGES, HUGE_PAGES, PREPARED, ARMS };
constexpr const char* ARM_NAMES[ARMS] = {
    "4 KiB pages, freed heap kept (the app at first)",
    "huge pages, state made at stop (the app before)",
    "huge pages, state prepared while speaking (the app's default)"};

// What one dictation measured.
struct Stop {
  double pss_before = 0, pss_after = 0, captured = 0, to_keys = 0, engine = 0, to_engine = 0;
  unsigned threads = 0;
};

std::string thread_counts(std::vector<unsigned> counts) {
  std::sort(counts.begin(), counts.end());
  std::string text;
  for (const unsigned n : counts) {
    text += fmt::format("{}{}", text.empty() ? "" : " ", n);
  }
  return text;
}

// --busy: the app's dictations on an idle and on a busy machine, against one thread per physical
// core, the kinds in turns.
void busy_rounds(const std::string& shape, int runs, unsigned busy,
                 const std::function<Stop()>& dictate, const std::shared_ptr<Marks>& marks) {
  const auto cpus =
      static_cast<unsigned>(std::max<std::size_t>(1, platform::allowed_cpus().size()));
  const unsigned physical = physical_core_count();
  enum Kind { IDLE, IDLE_PEER, PART, PART_PEER, ALL, KINDS };
  const unsigned spinning[KINDS] = {0, 0, busy, busy, cpus};
  const std::string names[KINDS] = {
      "idle", fmt::format("idle, {} threads (the app before)", physical),
      fmt::format("{} cores busy", busy),
      fmt::format("{} cores busy, {} threads (the app before)", busy, physical),
      fmt::format("every CPU busy ({})", cpus)};
  std::vector<double> to_keys[KINDS];
  std::vector<unsigned> threads[KINDS];
  {
    std::lock_guard lock(marks->mutex);
    marks->prepare = true;
  }
  bench::Spinners spinners("quillet-core-pipeline");
  fmt::print(
      "jfk.wav (11 s), {}.en-shaped model, decoding capped at one window of {} tokens, {} "
      "dictations of each kind in turns on {} CPUs ({} physical cores); load average at the "
      "start {}\n",
      shape, bench::DECODE_BUDGET, runs, cpus, physical, bench::load_average());
  // A first dictation loads the model, which the app does at start-up; it is not counted.
  for (int round = -1; round < runs; ++round) {
    if (round >= 0) {
      fmt::print("  round {} (load average {}) stop to paste keys, ms on threads:", round + 1,
                 bench::load_average());
    }
    for (int turn = 0; turn < (round < 0 ? 1 : int{KINDS}); ++turn) {
      const int kind = (turn + std::max(round, 0)) % KINDS;
      if (auto kept = spinners.keep(spinning[kind]); !kept) {
        fail(kept.error());
      }
      bench::forced_threads = kind == IDLE_PEER || kind == PART_PEER ? physical : 0;
      const Stop stop = dictate();
      if (round < 0) {
        continue;
      }
      to_keys[kind].push_back(stop.to_keys);
      threads[kind].push_back(stop.threads);
      fmt::print("  [{}] {:.0f} on {}", kind + 1, stop.to_keys, stop.threads);
      std::fflush(stdout);
    }
    if (round >= 0) {
      fmt::print("\n");
    }
  }
  spinners.stop();
  bench::forced_threads = 0;
  for (int kind = 0; kind < KINDS; ++kind) {
    fmt::print("[{}] {:44} stop to paste keys min {:8.1f}  median {:8.1f} ms; threads {}\n",
               kind + 1, names[kind], minimum(to_keys[kind]), median(to_keys[kind]),
               thread_counts(threads[kind]));
  }
  const auto ratio = [&](Kind over, Kind under, const char* what, double goal, bool at_most) {
    const double by_median = median(to_keys[over]) / median(to_keys[under]);
    const double by_min = minimum(to_keys[over]) / minimum(to_keys[under]);
    const bool met = at_most ? by_median <= goal : by_median >= goal;
    fmt::print("  {:52} median {:.3f}  min {:.3f}", what, by_median, by_min);
    if (goal > 0) {
      fmt::print("  (goal: {} {:.2f}) {}", at_most ? "<=" : ">=", goal, met ? "met" : "MISSED");
    }
    fmt::print("\n");
  };
  ratio(PART, IDLE, "N cores busy / idle", 1.5, true);
  ratio(ALL, IDLE, "every CPU busy / idle", 3.0, true);
  // As speeds: the app's against the count it used before.
  ratio(IDLE_PEER, IDLE, "idle: speed against one thread per physical core", 0.97, false);
  ratio(PART_PEER, PART, "N cores busy: speed against one thread per core", 0, false);
  fmt::print("load average at the end: {}\n", bench::load_average());
  std::fflush(stdout);
}

struct Figures {
  std::vector<double> overheads, stops, engines, to_keys, standalone, ratios, road_faults,
      alone_faults, prep_faults, pss_before, pss_after, heap_release, captured;
};

}  // namespace

int main(int argc, char** argv) {
  bench::spin_if_asked(argc, argv);
  std::string shape = "tiny";
  int runs = 5;
  int busy = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") {
      shape = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else if (flag == "--busy") {
      busy = std::max(1, std::atoi(argv[i + 1]));
    } else {
      fail("usage: core_pipeline_bench [--model tiny|base|small] [--runs N] [--busy N]");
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
    {
      std::lock_guard lock(marks->mutex);
      request.prepared_state = request.prepared_state && marks->prepare;
    }
    return timed_transcribe(marks, std::move(request));
  };
  // The app's preparation, for the kind of dictation that has it; the faults it takes are counted
  // by jobs on the compute thread before and after it.
  options.services.prepare = [marks](std::string model_id) {
    {
      std::lock_guard lock(marks->mutex);
      if (!marks->prepare) {
        // The app's own preparation marks the start of the thread count's window as well.
        mark_cpu_times();
        return;
      }
    }
    auto before = std::make_shared<long>(0);
    runtime::post_to_compute_thread([before] { *before = minor_faults(); });
    prepare_decoding_state(std::move(model_id));
    runtime::post_to_compute_thread([marks, before] {
      std::lock_guard lock(marks->mutex);
      marks->prepare_faults = minor_faults() - *before;
    });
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
  // One dictation of jfk.wav through the road, from the start of recording to the paste keys.
  const auto dictate = [&](runtime::Runtime& rt, CoreHandle& core) {
    Stop stop;
    stop.pss_before = pss_mib();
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
    stop.pss_after = pss_mib();
    stop.captured = bench::recorded_ms(marks->wav);
    std::lock_guard lock(marks->mutex);
    stop.to_keys = Ms(marks->keys - began).count();
    stop.engine = Ms(marks->engine_ended - marks->engine_began).count();
    stop.to_engine = Ms(marks->engine_began - began).count();
    stop.threads = bench::last_threads;
    return stop;
  };
  Figures figures[ARMS];
  std::vector<double> warm;
  if (busy > 0) {
    {
      // The core holds the recorder's channel: it goes first, and the recorder thread ends.
      runtime::Runtime rt(2, 8);
      CoreHandle core = make_core(bridge, std::move(sender), settings, std::move(options));
      busy_rounds(
          shape, runs, static_cast<unsigned>(busy), [&] { return dictate(rt, core); }, marks);
      rt.shutdown();
    }
    recorder.join();
    return 0;
  }
  {
    runtime::Runtime rt(2, 8);
    CoreHandle core = make_core(bridge, std::move(sender), settings, std::move(options));
    // A first dictation loads the model, which the app does at start-up; it is not counted.
    for (int round = -1; round < runs; ++round) {
      for (int turn = 0; turn < (round < 0 ? 1 : int{ARMS}); ++turn) {
        const Arm arm = static_cast<Arm>((turn + std::max(round, 0)) % ARMS);
        Figures& f = figures[arm];
        set_tensor_huge_pages(arm != SMALL_PAGES);
        bench::release_heap_after_job = arm != SMALL_PAGES;
        ::malloc_trim(0);
        {
          std::lock_guard lock(marks->mutex);
          marks->prepare = arm == PREPARED;
          marks->prepare_faults = 0;
        }
        const Stop stop = dictate(rt, core);
        const double pss_before = stop.pss_before, pss_after = stop.pss_after;
        const double captured = stop.captured, to_keys = stop.to_keys, engine = stop.engine;
        if (round < 0) {
          continue;
        }
        std::lock_guard lock(marks->mutex);
        f.overheads.push_back(to_keys - engine);
        f.stops.push_back(stop.to_engine);
        f.engines.push_back(engine);
        f.road_faults.push_back(static_cast<double>(marks->faults));
        f.prep_faults.push_back(static_cast<double>(marks->prepare_faults));
        f.captured.push_back(captured);
        f.to_keys.push_back(to_keys);
        f.pss_before.push_back(pss_before);
        f.pss_after.push_back(pss_after);
        f.heap_release.push_back(bench::last_heap_release_ms);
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
        f.standalone.push_back(Ms(Clock::now() - alone_began).count());
        f.alone_faults.push_back(static_cast<double>(minor_faults() - faults));
        f.ratios.push_back(engine / f.standalone.back());
        if (arm == HUGE_PAGES) {
          // The warm floor: the same job again on a state that has already run it once.
          auto timed = runtime::run_on_compute_thread([&] {
            auto context = cached_whisper_context(settings.model);
            whisper_state* state = context ? whisper_init_state(context->get()) : nullptr;
            if (state == nullptr) {
              fail("no decoding state");
            }
            (void)bench::capped_transcription(wav, settings.model, state);
            const auto again = Clock::now();
            auto text = bench::capped_transcription(wav, settings.model, state);
            const double ms = Ms(Clock::now() - again).count();
            whisper_free_state(state);
            return text ? ms : -1.0;
          });
          warm.push_back(timed);
        }
      }
    }
    rt.shutdown();
  }
  recorder.join();
  set_tensor_huge_pages(true);
  bench::release_heap_after_job = true;

  const double pause = Ms(PAUSE_BEFORE_INJECTION).count();
  const double goal = shape == "base" ? 600.0 : shape == "small" ? 1800.0 : 0.0;
  fmt::print(
      "jfk.wav (11 s), {} dictations of each kind in turns, {}.en-shaped model, decoding capped "
      "at one window of {} tokens\n",
      runs, shape, bench::DECODE_BUDGET);
  for (int arm = 0; arm < ARMS; ++arm) {
    const Figures& f = figures[arm];
    const double overhead = median(f.overheads);
    fmt::print("{}\n", ARM_NAMES[arm]);
    fmt::print("  transcription in the road     min {:8.1f}  median {:8.1f} ms\n",
               minimum(f.engines), median(f.engines));
    fmt::print("  the same job standalone       min {:8.1f}  median {:8.1f} ms\n",
               minimum(f.standalone), median(f.standalone));
    fmt::print("  ratio road / standalone       min {:8.3f}  median {:8.3f}   (goal: <= 1.05) {}\n",
               minimum(f.ratios), median(f.ratios), median(f.ratios) <= 1.05 ? "met" : "MISSED");
    fmt::print("  page faults per job           road median {:.0f}  standalone median {:.0f}",
               median(f.road_faults), median(f.alone_faults));
    if (arm == PREPARED) {
      fmt::print("  while speaking median {:.0f}", median(f.prep_faults));
    }
    fmt::print("\n  audio captured                min {:8.1f}  median {:8.1f} ms\n",
               minimum(f.captured), median(f.captured));
    fmt::print("  stop to engine start          median {:8.1f} ms\n", median(f.stops));
    fmt::print("  stop to paste keys            min {:8.1f}  median {:8.1f} ms", minimum(f.to_keys),
               median(f.to_keys));
    if (goal > 0) {
      fmt::print("   (goal: <= {:.0f} ms) {}", goal, median(f.to_keys) <= goal ? "met" : "MISSED");
    }
    fmt::print("\n  stop to paste keys, less the transcription\n");
    fmt::print("                                median {:8.1f} ms  (min {:.1f}, max {:.1f})\n",
               overhead, minimum(f.overheads),
               *std::max_element(f.overheads.begin(), f.overheads.end()));
    fmt::print("  beyond the fixed {:.0f} ms pause  median {:8.1f} ms  (goal: at most 200 ms) {}\n",
               pause, overhead - pause, overhead - pause <= 200.0 ? "met" : "MISSED");
    std::vector<double> growth;
    for (std::size_t i = 0; i < f.pss_before.size(); ++i) {
      growth.push_back(f.pss_after[i] / f.pss_before[i] - 1.0);
    }
    fmt::print(
        "  PSS before / after a dictation median {:.1f} / {:.1f} MiB, growth median {:+.1f} % "
        "(max {:+.1f} %, goal: at most 5 %) {}\n",
        median(f.pss_before), median(f.pss_after), 100 * median(growth),
        100 * *std::max_element(growth.begin(), growth.end()),
        *std::max_element(growth.begin(), growth.end()) <= 0.05 ? "met" : "MISSED");
    if (arm == HUGE_PAGES) {
      fmt::print("  giving the free heap back after the job  median {:.1f} ms (max {:.1f})\n",
                 median(f.heap_release),
                 *std::max_element(f.heap_release.begin(), f.heap_release.end()));
    }
  }
  const Figures& small = figures[SMALL_PAGES];
  const Figures& huge = figures[HUGE_PAGES];
  const Figures& prepared = figures[PREPARED];
  for (const Figures* kind : {&huge, &prepared}) {
    fmt::print("{} against 4 KiB pages, same process, in turns\n",
               kind == &huge ? "huge pages, state made at stop," : "the app's default");
    fmt::print(
        "  stop to paste keys            median ratio {:.3f} (goal: <= 0.80) {}; min ratio "
        "{:.3f}\n",
        median(kind->to_keys) / median(small.to_keys),
        median(kind->to_keys) / median(small.to_keys) <= 0.80 ? "met" : "MISSED",
        minimum(kind->to_keys) / minimum(small.to_keys));
    fmt::print("  page faults per job           ratio {:.3f} (goal: <= 0.25) {}\n",
               median(kind->road_faults) / median(small.road_faults),
               median(kind->road_faults) / median(small.road_faults) <= 0.25 ? "met" : "MISSED");
  }
  const double floor = median(warm) + pause;
  fmt::print(
      "warm floor (the same job on a state that ran it once, plus the {:.0f} ms pause): min "
      "{:.1f}  median {:.1f} ms\n",
      pause, minimum(warm) + pause, floor);
  fmt::print(
      "  stop to paste keys / warm floor   state made at stop {:.3f}  prepared {:.3f}  (aim: <= "
      "1.25)\n",
      median(huge.to_keys) / floor, median(prepared.to_keys) / floor);
  return 0;
}
