// How long a transcription of jfk.wav takes through our job with the model already loaded,
// next to whisper.cpp's own command-line program doing the same work (same model, threads,
// greedy decoding with one candidate, no flash attention), and what preparing the audio costs.
//
//   transcribe_bench [runs]      (default 7, at least 5)
#include <stdlib.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/cpu_gate.h"
#include "engine/models_dir.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/transcribe.h"
#include "engine/vad.h"
#include "platform/env.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "transcribe_bench: {}\n", why);
  std::exit(1);
}

platform::ProcessOutput run(const platform::ProcessSpec& job) {
  auto out = platform::run_process(job);
  if (!out)
    fail(out.error());
  if (out->exit_code != 0)
    fail(fmt::format("{} failed: {}", job.program.string(), out->err));
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 7);
  const fs::path jfk = QUILLET_JFK_WAV_PATH;
  const fs::path tiny = QUILLET_TEST_MODEL_TINY_PATH;
  const fs::path vad_model = QUILLET_VAD_MODEL_PATH;
  const fs::path cli = QUILLET_WHISPER_CLI_PATH;

  // A user folder of the benchmark's own, set before the models folder is first asked for.
  char folder[] = "/tmp/quillet-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr)
    fail("cannot make a temporary folder");
  const fs::path root = folder;
  platform::set_env_var("LOCALAPPDATA", (root / "local").string());
  fs::create_directories(models_dir());
  fs::copy_file(tiny, models_dir() / "ggml-benchtiny.en.bin");
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const unsigned threads = physical_core_count();
  fmt::print("threads {}, OMP_WAIT_POLICY={}, {} runs each\n", threads,
             platform::env_var("OMP_WAIT_POLICY").value_or("(unset)"), runs);

  // Loads the model into the cache; every timed run after it finds it there.
  auto warm = transcribe_blocking(jfk, "benchtiny.en", "en", "", false);
  if (!warm)
    fail(warm.error());
  const double ours = median_ms(runs, [&] {
    if (!transcribe_blocking(jfk, "benchtiny.en", "en", "", false))
      fail("transcription failed");
  });

  const platform::ProcessSpec cli_run{
      .program = cli,
      .args = {"-m", tiny.string(), "-f", jfk.string(), "-t", std::to_string(threads), "-l", "en",
               "-bs", "1", "-bo", "1", "-nfa"}};
  std::vector<double> loads;
  const double theirs = median_ms(runs, [&] {
    const auto out = run(cli_run);
    // "whisper_print_timings:     load time =    63.90 ms"
    constexpr std::string_view label = "load time =";
    if (const auto at = out.err.find(label); at != std::string::npos)
      loads.push_back(std::stod(out.err.substr(at + label.size())));
  });
  std::sort(loads.begin(), loads.end());
  const double cli_load = loads.empty() ? 0.0 : loads[loads.size() / 2];

  fmt::print("jfk.wav (11 s), tiny.en-shaped model, greedy:\n");
  fmt::print("  ours, warm context        {:8.1f} ms\n", ours);
  fmt::print("  whisper-cli, whole run    {:8.1f} ms   (of which model load {:.1f} ms)\n", theirs,
             cli_load);
  fmt::print("  ratio ours / cli          {:8.3f}\n", ours / theirs);
  fmt::print("  ratio ours / cli w/o load {:8.3f}\n", ours / (theirs - cli_load));

  // Audio preparation: a 48 kHz stereo recording to 16 kHz mono, then voice activity.
  const fs::path stereo = root / "jfk-48k-stereo.wav";
  const auto sox = platform::find_tool("sox");
  if (!sox)
    fail("sox is not installed");
  run({.program = *sox,
       .args = {jfk.string(), "-r", "48000", "-c", "2", "-b", "16", stereo.string()}});

  std::vector<float> audio;
  const double prepare = median_ms(runs, [&] {
    auto recording = read_recording(stereo);
    if (!recording)
      fail(recording.error());
    audio = resample_to_16k(recording->samples, recording->sample_rate);
  });
  const double seconds = static_cast<double>(audio.size()) / 16000.0;
  const double vad = median_ms(runs, [&] {
    if (!apply_vad(audio, vad_model))
      fail("no speech found");
  });
  const double vad_load = median_ms(runs, [&] {
    auto params = whisper_vad_default_context_params();
    params.n_threads = 4;
    params.use_gpu = false;
    whisper_vad_free(whisper_vad_init_from_file_with_params(vad_model.c_str(), params));
  });

  fmt::print("audio preparation, per second of audio ({:.1f} s):\n", seconds);
  fmt::print("  read + mix + resample 48k stereo  {:7.3f} ms/s\n", prepare / seconds);
  fmt::print("  voice activity (with model load)  {:7.3f} ms/s   (load alone {:.1f} ms)\n",
             vad / seconds, vad_load);
  fmt::print("  total                             {:7.3f} ms/s\n", (prepare + vad) / seconds);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
