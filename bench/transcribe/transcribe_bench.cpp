// How long a transcription takes in the app, model already loaded, next to whisper.cpp's own
// command-line program doing the same work: same model, audio, threads, greedy decoding with one
// candidate and the same flash-attention choice. Ours runs the way a dictation runs it (a task
// awaiting the job through the blocking pool); theirs is a process of its own, whose model load
// is taken off its own total. The two runs alternate; both must decode the same number of text
// tokens (counted on each side, printed) and produce the same text, or the comparison is void:
// random weights decode garbage, so the count is the check that both did the same work.
//
//   transcribe_bench [--model tiny|base|small|FILE] [--wav FILE] [--runs N]
//
// "tiny", "base" and "small" are random-weight models of the English-only shapes, made on first
// use into the build tree (small: about 490 MB). Default: tiny, jfk.wav, 7 runs (at least 5).
// The flash-attention choice is the app's own.
#include <stdlib.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/cpu_gate.h"
#include "engine/engine_counters.h"
#include "engine/full_params.h"
#include "engine/models_dir.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "platform/env.h"
#include "platform/process.h"
#include "random_model.h"
#include "runtime/compute_thread.h"
#include "runtime/runtime.h"
#include "text/unicode_text.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "transcribe_bench: {}\n", why);
  std::exit(1);
}

platform::ProcessOutput run(const platform::ProcessSpec& job) {
  auto out = platform::run_process(job);
  if (!out) {
    fail(out.error());
  }
  if (out->exit_code != 0) {
    fail(fmt::format("{} failed: {}", job.program.string(), out->err));
  }
  return std::move(*out);
}

// A model file, or a shape name for a random-weight one.
fs::path model_file(const std::string& wanted) {
  if (auto shaped = bench::random_model(wanted)) {
    return *shaped;
  }
  if (wanted == "base" || wanted == "small") {
    fail("the model generator failed");
  }
  return wanted;
}

// The number after `label` in the program's timing lines, e.g. "load time =    63.90 ms".
double timing(const std::string& text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string::npos) {
    fail(fmt::format("whisper-cli printed no \"{}\"", label));
  }
  return std::stod(text.substr(at + label.size()));
}

// Segment lines "[00:00:00.000 --> 00:00:11.000]  text", joined the way our job joins them.
std::string cli_text(const std::string& out) {
  std::string joined;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      end = out.size();
    }
    std::string_view line(out.data() + at, end - at);
    if (line.starts_with("[") && line.find("]  ") != std::string_view::npos) {
      joined += line.substr(line.find("]  ") + 3);
    }
    at = end + 1;
  }
  return joined;
}

// Whitespace aside: the program prints each segment on a line of its own.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t') {
      out += c;
    }
  }
  return out;
}

// The text tokens (those below end-of-text) our job decodes for `wav`: the job's own steps and
// parameters, run once more with the segments' tokens read out, on the compute thread like the
// job. Its text must be the job's, or this run is not the one that was timed.
int our_token_count(const fs::path& wav, const std::string& expected_text) {
  return runtime::run_on_compute_thread([&] {
    auto recording = read_recording(wav);
    if (!recording) {
      fail(recording.error());
    }
    const std::vector<float> audio = resample_to_16k(recording->samples, recording->sample_rate);
    auto context = cached_whisper_context("bench.en");
    if (!context) {
      fail(context.error());
    }
    std::unique_ptr<whisper_state, void (*)(whisper_state*)> state(
        whisper_init_state(context->get()), whisper_free_state);
    if (!state) {
      fail("no whisper state");
    }
    EngineRun run;
    const FullParams params = full_params("bench.en", "en", "", run.ticket());
    if (whisper_full_with_state(context->get(), state.get(), params.get(), audio.data(),
                                static_cast<int>(audio.size())) != 0) {
      fail("the counting run failed");
    }
    const whisper_token eot = whisper_token_eot(context->get());
    int tokens = 0;
    std::string joined;
    for (int i = 0; i < whisper_full_n_segments_from_state(state.get()); ++i) {
      if (const char* text = whisper_full_get_segment_text_from_state(state.get(), i)) {
        joined += utf8_lossy(text);
      }
      for (int j = 0; j < whisper_full_n_tokens_from_state(state.get(), i); ++j) {
        if (whisper_full_get_token_id_from_state(state.get(), i, j) < eot) {
          ++tokens;
        }
      }
    }
    if (squeezed(strip_blank_audio(joined)) != squeezed(expected_text)) {
      fail("the counting run decoded another text than the timed job");
    }
    return tokens;
  });
}

// whisper-cli's text tokens: with --print-colors it ends every token it prints (the text ones,
// without --print-special) with the colour reset, which no token of the vocabulary contains.
int cli_token_count(const std::string& out) {
  int tokens = 0;
  for (std::size_t at = out.find("\033[0m"); at != std::string::npos;
       at = out.find("\033[0m", at + 1)) {
    ++tokens;
  }
  return tokens;
}

struct Stats {
  double min, median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_arg = "tiny";
  fs::path wav = QUILLET_JFK_WAV_PATH;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") {
      model_arg = argv[i + 1];
    } else if (flag == "--wav") {
      wav = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else {
      fail("usage: transcribe_bench [--model tiny|base|small|FILE] [--wav FILE] [--runs N]");
    }
  }
  const fs::path model = model_file(model_arg);
  const fs::path cli = QUILLET_WHISPER_CLI_PATH;

  // A user folder of the benchmark's own, set before the models folder is first asked for.
  char folder[] = "/tmp/quillet-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    fail("cannot make a temporary folder");
  }
  const fs::path root = folder;
  platform::set_env_var("LOCALAPPDATA", (root / "local").string());
  fs::create_directories(models_dir());
  fs::create_symlink(fs::absolute(model), models_dir() / "ggml-bench.en.bin");
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const unsigned threads = physical_core_count();
  const bool flash = ENGINE_FLASH_ATTENTION;
  fmt::print("{} on {}: {} threads, flash attention {}, OMP_WAIT_POLICY={}, {} runs each\n",
             model.filename().string(), wav.filename().string(), threads, flash ? "on" : "off",
             platform::env_var("OMP_WAIT_POLICY").value_or("(unset)"), runs);

  runtime::Runtime rt(2, 8);
  auto ours_once = [&] {
    auto text = rt.block_on(transcribe(
        TranscribeRequest{.wav = wav, .model_id = "bench.en", .language = "en", .vad = false}));
    if (!text) {
      fail(text.error());
    }
    return *text;
  };
  const platform::ProcessSpec cli_run{
      .program = cli,
      .args = {"-m", model.string(), "-f", wav.string(), "-t", std::to_string(threads), "-l", "en",
               "-bs", "1", "-bo", "1", flash ? "-fa" : "-nfa"}};

  // Loads the model into the cache; every timed run after it finds it there.
  const std::string ours_text = ours_once();
  std::vector<double> ours_ms, theirs_ms, ratios;
  std::string theirs_text;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (ours_once() != ours_text) {
      fail("our text changed between runs");
    }
    const double ours =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto out = run(cli_run);
    const double theirs = timing(out.err, "total time =") - timing(out.err, "load time =");
    theirs_text = cli_text(out.out);
    ours_ms.push_back(ours);
    theirs_ms.push_back(theirs);
    ratios.push_back(ours / theirs);
  }

  // The token counts come from runs of their own, after the timed ones: reading tokens out, or
  // colouring them, is no part of the work being timed.
  const int our_tokens = our_token_count(wav, ours_text);
  platform::ProcessSpec counted = cli_run;
  counted.args.push_back("-pc");
  const int their_tokens = cli_token_count(run(counted).out);

  const bool same = squeezed(ours_text) == squeezed(theirs_text) && our_tokens == their_tokens;
  const Stats o = stats(ours_ms), t = stats(theirs_ms), r = stats(ratios);
  fmt::print("  ours (app's job, warm)       min {:8.1f}  median {:8.1f} ms\n", o.min, o.median);
  fmt::print("  whisper-cli (less its load)  min {:8.1f}  median {:8.1f} ms\n", t.min, t.median);
  fmt::print(
      "  ratio ours / whisper-cli     min {:8.3f}  median {:8.3f}   (goal: median <= 0.85)\n",
      r.min, r.median);
  fmt::print("  text tokens decoded: ours {}, whisper-cli {}\n", our_tokens, their_tokens);
  fmt::print("  same tokens and text on both sides: {} ({} bytes)\n", same ? "yes" : "NO",
             ours_text.size());
  rt.shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return same ? 0 : 1;
}
