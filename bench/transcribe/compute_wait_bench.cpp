// How the tensor library's workers should wait at their barriers, on an idle and on a busy
// machine: the same transcription by whisper.cpp's command-line program (the same tensor library
// build as the app's) with the app's start-up choice, with OpenMP's own default (spin for
// milliseconds) and with a passive wait (sleep at once), the three alternating.
//
//   compute_wait_bench [--model tiny|base|small|FILE] [--runs N] [--busy N] [--limit SECONDS]
//
// --busy N keeps N processes spinning on the benchmark's processors while it runs, standing for
// a busy machine (pin the whole benchmark with taskset to choose the processors: the spinners
// share them). A run over --limit seconds (default 60) is stopped and counted as that long:
// OpenMP's default on a busy machine runs for minutes. Each round prints the load average.
// Defaults: tiny, jfk.wav, 5 runs (at least 5), no spinners.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/cpu_gate.h"
#include "platform/compute_wait.h"
#include "platform/env.h"
#include "platform/process.h"
#include "random_model.h"
#include "spinners.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "compute_wait_bench: {}\n", why);
  std::exit(1);
}

double timing(const std::string& text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string::npos) {
    fail(fmt::format("whisper-cli printed no \"{}\"", label));
  }
  return std::stod(text.substr(at + label.size()));
}

struct Variant {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<double> ms;
  int over = 0;
};

struct Stats {
  double min, median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  bench::spin_if_asked(argc, argv);
  std::string model_arg = "tiny";
  int runs = 5, busy = 0;
  double limit_s = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") {
      model_arg = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else if (flag == "--busy") {
      busy = std::max(0, std::atoi(argv[i + 1]));
    } else if (flag == "--limit") {
      limit_s = std::max(1.0, std::atof(argv[i + 1]));
    } else {
      fail(
          "usage: compute_wait_bench [--model tiny|base|small|FILE] [--runs N] [--busy N] "
          "[--limit SECONDS]");
    }
  }
  fs::path model = model_arg;
  if (auto shaped = bench::random_model(model_arg)) {
    model = *shaped;
  } else if (model_arg == "base" || model_arg == "small") {
    fail("the model generator failed");
  }

  // The children get exactly the variables of their variant; this process started with the
  // app's choice in its own environment.
  platform::unset_env_var(platform::COMPUTE_SPIN_VAR);
  platform::unset_env_var(platform::COMPUTE_WAIT_POLICY_VAR);
  std::vector<Variant> variants = {
      {fmt::format("app ({}={})", platform::COMPUTE_SPIN_VAR, platform::COMPUTE_SPIN_ROUNDS),
       {{platform::COMPUTE_SPIN_VAR, platform::COMPUTE_SPIN_ROUNDS}}},
      {"OpenMP default", {}},
      {"passive", {{platform::COMPUTE_WAIT_POLICY_VAR, "PASSIVE"}}},
  };

  bench::Spinners spinners("quillet-compute-wait");
  if (auto started = spinners.keep(static_cast<unsigned>(busy)); !started) {
    fail(started.error());
  }

  const unsigned threads = physical_core_count();
  fmt::print("{} on jfk.wav: {} threads, {} spinning processes, {} runs each, limit {} s\n",
             model.filename().string(), threads, busy, runs, limit_s);
  std::fflush(stdout);
  const auto limit = std::chrono::milliseconds(static_cast<long>(limit_s * 1000));
  std::vector<double> vs_default, vs_passive;
  for (int round = 0; round < runs; ++round) {
    fmt::print("  round {} (load average {})", round + 1, bench::load_average());
    for (Variant& v : variants) {
      const platform::ProcessSpec job{
          .program = QUILLET_WHISPER_CLI_PATH,
          .args = {"-m", model.string(), "-f", QUILLET_JFK_WAV_PATH, "-t", std::to_string(threads),
                   "-l", "en", "-bs", "1", "-bo", "1", "-nfa"},
          .extra_env = v.env,
          .time_limit = limit};
      auto out = platform::run_process(job);
      if (!out) {
        fail(out.error());
      }
      double ms = limit_s * 1000;
      if (out->timed_out) {
        ++v.over;
      } else if (out->exit_code != 0) {
        fail(fmt::format("whisper-cli failed: {}", out->err));
      } else {
        ms = timing(out->err, "total time =") - timing(out->err, "load time =");
      }
      v.ms.push_back(ms);
      fmt::print("  {}: {:.0f}{}", v.name, ms, out->timed_out ? "+" : "");
      std::fflush(stdout);
    }
    fmt::print(" ms\n");
    vs_default.push_back(variants[0].ms.back() / variants[1].ms.back());
    vs_passive.push_back(variants[0].ms.back() / variants[2].ms.back());
  }
  spinners.stop();

  for (const Variant& v : variants) {
    const Stats s = stats(v.ms);
    fmt::print("  {:26} min {:8.0f}  median {:8.0f} ms{}\n", v.name, s.min, s.median,
               v.over ? fmt::format("  ({} runs stopped at the limit)", v.over) : "");
  }
  const Stats d = stats(vs_default), p = stats(vs_passive);
  fmt::print("  ratio app / OpenMP default  min {:8.3f}  median {:8.3f}\n", d.min, d.median);
  fmt::print("  ratio app / passive         min {:8.3f}  median {:8.3f}\n", p.min, p.median);
  fmt::print("  load average at the end: {}\n", bench::load_average());
  return 0;
}
