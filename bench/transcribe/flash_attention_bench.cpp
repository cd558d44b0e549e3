// Flash attention on and off in the speech engine: the encoder's cost per 30 s window, the
// decoder's cost per token and the whole transcription of a 10 s utterance, the two contexts
// alternating on the same model and audio.
//
//   flash_attention_bench [--model tiny|base|small|FILE] [--runs N]   (default tiny, 7 runs)
//
// Random weights decode whatever they decode, so each run drives the engine's steps itself: the
// spectrogram and the encoder of the first 10 s of jfk.wav, then exactly DECODE_STEPS decoder
// steps, about what a real 10 s utterance decodes. Sampling is left out: it does not attend.
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/cpu_gate.h"
#include "engine/processor_code.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "random_model.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int DECODE_STEPS = 30;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "flash_attention_bench: {}\n", why);
  std::exit(1);
}

struct Take {
  double total_ms, encode_ms, decode_ms_per_token;
};

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The engine's own steps, so that the decoder runs exactly DECODE_STEPS times: the spectrogram,
// the encoder over the window, the start token, then one token per step on a growing cache.
Take transcribe_once(whisper_context* context, const std::vector<float>& audio) {
  const int threads = static_cast<int>(std::max(1u, physical_core_count()));
  const auto start = std::chrono::steady_clock::now();
  if (whisper_pcm_to_mel(context, audio.data(), static_cast<int>(audio.size()), threads) != 0) {
    fail("the spectrogram failed");
  }
  const auto encode_start = std::chrono::steady_clock::now();
  if (whisper_encode(context, 0, threads) != 0) {
    fail("the encoder failed");
  }
  const double encode = ms_since(encode_start);
  whisper_token token = whisper_token_sot(context);
  if (whisper_decode(context, &token, 1, 0, threads) != 0) {
    fail("the decoder failed");
  }
  token = whisper_token_not(context);
  const auto decode_start = std::chrono::steady_clock::now();
  for (int step = 0; step < DECODE_STEPS; ++step) {
    if (whisper_decode(context, &token, 1, step + 1, threads) != 0) {
      fail("the decoder failed");
    }
  }
  const double decode = ms_since(decode_start);
  return {ms_since(start), encode, decode / DECODE_STEPS};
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
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model") {
      model_arg = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else {
      fail("usage: flash_attention_bench [--model tiny|base|small|FILE] [--runs N]");
    }
  }
  fs::path model = model_arg;
  if (auto shaped = bench::random_model(model_arg)) {
    model = *shaped;
  } else if (model_arg == "base" || model_arg == "small") {
    fail("the model generator failed");
  }
  if (auto code = quillet::load_processor_code(); !code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 1;
  }
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  auto recording = read_recording(QUILLET_JFK_WAV_PATH);
  if (!recording) {
    fail(recording.error());
  }
  std::vector<float> audio = resample_to_16k(recording->samples, recording->sample_rate);
  audio.resize(std::min<std::size_t>(audio.size(), 10 * 16000));

  whisper_context* contexts[2];
  for (int fa = 0; fa < 2; ++fa) {
    whisper_context_params options = whisper_context_default_params();
    options.use_gpu = false;
    options.flash_attn = fa == 1;
    contexts[fa] = whisper_init_from_file_with_params(model.c_str(), options);
    if (contexts[fa] == nullptr) {
      fail("cannot load " + model.string());
    }
    transcribe_once(contexts[fa], audio);  // warm-up
  }
  fmt::print("{}: 10 s of jfk.wav, {} decode steps, {} threads, {} runs each\n",
             model.filename().string(), DECODE_STEPS, physical_core_count(), runs);

  std::vector<double> total[2], encode[2], decode[2], r_total, r_encode, r_decode;
  for (int i = 0; i < runs; ++i) {
    Take take[2];
    for (int fa = 0; fa < 2; ++fa) {
      take[fa] = transcribe_once(contexts[fa], audio);
      total[fa].push_back(take[fa].total_ms);
      encode[fa].push_back(take[fa].encode_ms);
      decode[fa].push_back(take[fa].decode_ms_per_token);
    }
    r_total.push_back(take[1].total_ms / take[0].total_ms);
    r_encode.push_back(take[1].encode_ms / take[0].encode_ms);
    r_decode.push_back(take[1].decode_ms_per_token / take[0].decode_ms_per_token);
  }
  auto line = [](const char* what, const std::vector<double>* v, const std::vector<double>& r) {
    const Stats off = stats(v[0]), on = stats(v[1]), ratio = stats(r);
    fmt::print(
        "  {:22} off min {:8.2f} median {:8.2f} | on min {:8.2f} median {:8.2f} ms"
        " | on/off min {:.3f} median {:.3f}\n",
        what, off.min, off.median, on.min, on.median, ratio.min, ratio.median);
  };
  line("whole transcription", total, r_total);
  line("encoder per window", encode, r_encode);
  line("decoder per token", decode, r_decode);
  for (whisper_context* c : contexts) {
    whisper_free(c);
  }
  return 0;
}
