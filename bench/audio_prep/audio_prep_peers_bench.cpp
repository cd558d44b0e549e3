// Audio preparation against its peers, in the same run, alternating, in ms of work per second of
// audio:
//   - voice activity on jfk.wav, ours (engine/vad_probabilities.h: batched front end, stepped
//     LSTM) against the speech engine's own detection (whisper.cpp 1.9.1, one graph per 32 ms
//     window), both from loading the model file to the speech-only audio, as a transcription
//     does it; on 1 thread and on the transcription's 4;
//   - 48 kHz mono to 16 kHz, our resampler against libsamplerate's best sinc converter
//     (SRC_SINC_BEST_QUALITY, src_simple), on 10 s of a tone with noise.
//
//   audio_prep_peers_bench [--runs N]   (default 7, at least 5)
#include <samplerate.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/processor_code.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/speech_splice.h"
#include "engine/vad_model_file.h"
#include "engine/vad_probabilities.h"
#include "engine/vad_segments.h"

using namespace quillet;

namespace {

// Ends the process with status 1, so code after a failed check can use the result without an else
// branch. Being noreturn, it never comes back to the caller, and std::exit runs no destructors of
// the caller's locals.
[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "audio_prep_peers_bench: {}\n", why);
  std::exit(1);
}

// Times one call on the steady clock, which a change of the system time cannot move. Whatever the
// work computes is dropped inside the lambda; only its duration comes back.
double ms_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Stats {
  double min, median;
};
// Takes its own copy, because sorting the caller's vector would break the round-by-round pairing
// that report() relies on. The vector must not be empty. With an even count the median is the
// upper middle value: of 6 values, index 3, the fourth smallest.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

// The model is loaded on every call, so its cost is part of each timed round. The result is the
// number of samples kept, which main compares with engine_vad's.
std::size_t ours_vad(const std::vector<float>& audio, int threads) {
  auto model = VadModel::load(QUILLET_VAD_MODEL_PATH);
  if (!model) {
    fail(model.error());
  }
  auto probabilities = speech_probabilities(*model, audio, threads);
  if (!probabilities) {
    fail(probabilities.error());
  }
  return splice_speech(audio, speech_segments_from_probabilities(*probabilities)).size();
}

std::size_t engine_vad(const std::vector<float>& audio, int threads) {
  auto params = whisper_vad_default_context_params();
  params.n_threads = threads;
  params.use_gpu = false;
  whisper_vad_context* context =
      whisper_vad_init_from_file_with_params(QUILLET_VAD_MODEL_PATH, params);
  if (context == nullptr) {
    fail("the speech engine cannot load the voice-activity model");
  }
  whisper_vad_params rules = whisper_vad_default_params();
  // No upper limit on the length of a stretch, so long speech is not split for its duration alone.
  rules.max_speech_duration_s = std::numeric_limits<float>::max();
  whisper_vad_segments* found = whisper_vad_segments_from_samples(context, rules, audio.data(),
                                                                  static_cast<int>(audio.size()));
  if (found == nullptr) {
    fail("the speech engine's detection failed");
  }
  // The times are copied out before the library's segments are freed, and then go through the same
  // splice_speech as ours, so the two sides differ in detection and not in cutting.
  std::vector<SpeechSegment> segments;
  for (int i = 0; i < whisper_vad_segments_n_segments(found); ++i) {
    segments.push_back({whisper_vad_segments_get_segment_t0(found, i),
                        whisper_vad_segments_get_segment_t1(found, i)});
  }
  whisper_vad_free_segments(found);
  whisper_vad_free(context);
  return splice_speech(audio, segments).size();
}

std::vector<float> libsamplerate_16k(const std::vector<float>& mono, double rate) {
  const double ratio = 16000.0 / rate;
  // Room for the expected output plus 16 spare frames: 480,000 samples at 48 kHz need about
  // 160,000. src_simple writes no more than output_frames and reports the real count, to which the
  // vector is cut below.
  std::vector<float> out(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
  SRC_DATA data{};
  data.data_in = mono.data();
  data.input_frames = static_cast<long>(mono.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio;
  if (const int error = src_simple(&data, SRC_SINC_BEST_QUALITY, 1); error != 0) {
    fail(src_strerror(error));
  }
  out.resize(static_cast<std::size_t>(data.output_frames_gen));
  return out;
}

// One line: each side's min and median, and the ratio ours / peer of every round.
void report(const char* what, const char* peer, const std::vector<double>& ours,
            const std::vector<double>& theirs, double audio_seconds) {
  // Each round is divided by its own partner, so a slowdown that hits both sides of a round
  // largely cancels. The median of these ratios can differ from the ratio of the medians: ours 1,
  // 4, 2 against 2, 2, 4 gives 0.5, while both medians are 2.
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ratio.push_back(ours[i] / theirs[i]);
  }
  const Stats a = stats(ours), b = stats(theirs), r = stats(ratio);
  fmt::print(
      "  {:28} ours min {:6.3f} median {:6.3f} | {} min {:6.3f} median {:6.3f} ms per audio s"
      " | ours/{} min {:.3f} median {:.3f}\n",
      what, a.min / audio_seconds, a.median / audio_seconds, peer, b.min / audio_seconds,
      b.median / audio_seconds, peer, r.min, r.median);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") {
      // Fewer than 5 rounds are raised to 5, and so is text that is not a number, which atoi reads
      // as 0.
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else {
      fail("usage: audio_prep_peers_bench [--runs N]");
    }
  }
  if (auto code = quillet::load_processor_code(); !code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 1;
  }
  // An empty callback keeps the engine's log lines out of the printed figures.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  auto recording = read_recording(QUILLET_JFK_WAV_PATH);
  if (!recording) {
    fail(recording.error());
  }
  const std::vector<float> jfk = resample_to_16k(recording->samples, recording->sample_rate);
  const double jfk_seconds = static_cast<double>(jfk.size()) / 16000.0;
  fmt::print("voice activity on jfk.wav ({:.2f} s), {} rounds, peer: whisper.cpp 1.9.1's own\n",
             jfk_seconds, runs);
  for (const int threads : {1, 4}) {
    // Only the number of kept samples is compared, not where they lie. A mismatch stops the run
    // before any timing, since the two sides would not have done the same work.
    if (ours_vad(jfk, threads) != engine_vad(jfk, threads)) {  // also the warm-up
      fail("the two detections kept different amounts of speech");
    }
    std::vector<double> ours, engine;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(ms_of([&] { ours_vad(jfk, threads); }));
      engine.push_back(ms_of([&] { engine_vad(jfk, threads); }));
    }
    report(fmt::format("{} thread{}", threads, threads == 1 ? "" : "s").c_str(), "whisper", ours,
           engine, jfk_seconds);
  }

  constexpr double RATE = 48000;
  constexpr double SECONDS = 10;
  std::vector<float> tone(static_cast<std::size_t>(RATE * SECONDS));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // Computed from the index alone, so every run gets the same signal; its peak cannot pass 0.4.
    tone[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / RATE) +
                                 0.1 * std::sin(0.37 * i));
  }
  fmt::print("48 kHz mono to 16 kHz, 10 s, {} rounds, peer: libsamplerate SRC_SINC_BEST_QUALITY\n",
             runs);
  // One untimed pass of each resampler, so that first-call costs stay out of the rounds.
  resample_to_16k(tone, static_cast<std::uint32_t>(RATE));
  libsamplerate_16k(tone, RATE);
  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(ms_of([&] { resample_to_16k(tone, static_cast<std::uint32_t>(RATE)); }));
    peer.push_back(ms_of([&] { libsamplerate_16k(tone, RATE); }));
  }
  report("resample", "libsamplerate", ours, peer, SECONDS);
  return 0;
}
