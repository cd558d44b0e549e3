// What preparing a recording for the speech engine costs, per second of audio: 10 s of 48 kHz
// stereo, to 16 kHz mono (goal: under 2 ms per second of audio); and voice activity on jfk.wav,
// with the model loaded for every call as the transcription does (goal: at most 1 ms per second
// of audio).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/vad.h"

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr unsigned CHANNELS = 2;
constexpr double SECONDS = 10;

std::vector<float> stereo_audio() {
  std::vector<float> v(static_cast<std::size_t>(RATE * SECONDS) * CHANNELS);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * (i / CHANNELS) / RATE) +
                              0.1 * std::sin(0.37 * i));
  }
  return v;
}

using Clock = std::chrono::steady_clock;

// Milliseconds of work per second of audio, over all iterations.
void report(benchmark::State& state, Clock::time_point start) {
  const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  state.counters["ms_per_audio_s"] =
      spent.count() / (static_cast<double>(state.iterations()) * SECONDS);
}

void BM_MonoAndResample(benchmark::State& state) {
  const auto audio = stereo_audio();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto mono = quillet::average_channels(audio, CHANNELS);
    auto out = quillet::resample_to_16k(mono, RATE);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, start);
}
BENCHMARK(BM_MonoAndResample)->Unit(benchmark::kMillisecond);

// The same from a 16-bit WAV file (in the page cache), as a kept recording is transcribed.
void BM_ReadRecordingAndResample(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "quillet-bench-48k-stereo.wav";
  {
    const auto audio = stereo_audio();
    const auto data_bytes = static_cast<std::uint32_t>(audio.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto put = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) {
        out.put(static_cast<char>((v >> (8 * i)) & 0xff));
      }
    };
    out << "RIFF";
    put(36 + data_bytes, 4);
    out << "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(CHANNELS, 2);
    put(RATE, 4);
    put(RATE * CHANNELS * 2, 4);
    put(CHANNELS * 2, 2);
    put(16, 2);
    out << "data";
    put(data_bytes, 4);
    for (float s : audio) {
      put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767))), 2);
    }
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    auto rec = quillet::read_recording(path);
    auto out = quillet::resample_to_16k(rec->samples, rec->sample_rate);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, start);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadRecordingAndResample)->Unit(benchmark::kMillisecond);

void BM_VoiceActivity(benchmark::State& state) {
  auto rec = quillet::read_recording(QUILLET_JFK_WAV_PATH);
  const auto audio = quillet::resample_to_16k(rec->samples, rec->sample_rate);
  const double seconds = static_cast<double>(audio.size()) / 16000.0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto speech = quillet::apply_vad(audio, QUILLET_VAD_MODEL_PATH);
    benchmark::DoNotOptimize(speech);
  }
  const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  state.counters["ms_per_audio_s"] =
      spent.count() / (static_cast<double>(state.iterations()) * seconds);
}
BENCHMARK(BM_VoiceActivity)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
