// The voice-activity model converted at build time loads into whisper.cpp and tells speech from
// silence, noise and a steady tone.
#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "engine/processor_code.h"
#include "wav_samples.h"

namespace {

constexpr int kRate = WHISPER_SAMPLE_RATE;

// Start and end, in seconds, of each speech segment found in `samples`.
std::vector<std::pair<float, float>> speech_segments(whisper_vad_context* vad,
                                                     const std::vector<float>& samples) {
  whisper_vad_segments* found = whisper_vad_segments_from_samples(
      vad, whisper_vad_default_params(), samples.data(), static_cast<int>(samples.size()));
  EXPECT_NE(found, nullptr);
  std::vector<std::pair<float, float>> out;
  if (found == nullptr) {
    return out;
  }
  for (int i = 0; i < whisper_vad_segments_n_segments(found); ++i) {
    // The library reports centiseconds.
    out.emplace_back(whisper_vad_segments_get_segment_t0(found, i) / 100.0f,
                     whisper_vad_segments_get_segment_t1(found, i) / 100.0f);
  }
  whisper_vad_free_segments(found);
  return out;
}

class VadModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(quillet::load_processor_code());
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    auto params = whisper_vad_default_context_params();
    params.n_threads = 2;
    params.use_gpu = false;
    vad_ = whisper_vad_init_from_file_with_params(QUILLET_VAD_MODEL_PATH, params);
  }
  static void TearDownTestSuite() {
    whisper_vad_free(vad_);
    vad_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(vad_, nullptr) << "whisper.cpp rejected the converted model"; }

  static inline whisper_vad_context* vad_ = nullptr;
};

TEST(VadModelFile, HasTheSizeOfTheReferenceConversion) {
  // The size of what whisper.cpp's own converter writes for this model; a tensor left out, a
  // wrong element type or an extra dimension entry changes it.
  EXPECT_EQ(std::filesystem::file_size(QUILLET_VAD_MODEL_PATH), 885098u);
}

TEST_F(VadModel, FindsTheSpeechInJfk) {
  const auto wav = quillet::fixtures::read_pcm16_mono_wav(QUILLET_JFK_WAV_PATH);
  ASSERT_EQ(wav.sample_rate, static_cast<uint32_t>(kRate));
  const float duration = static_cast<float>(wav.samples.size()) / kRate;

  const auto segments = speech_segments(vad_, wav.samples);
  ASSERT_FALSE(segments.empty());
  for (const auto& [t0, t1] : segments) {
    EXPECT_LT(t0, t1);
    EXPECT_GE(t0, 0.0f);
    EXPECT_LE(t1, duration + 0.01f);
  }
  // The speaker starts within the first second and is still talking after nine; a model with
  // scrambled weights either finds nothing or marks stretches at random.
  EXPECT_LT(segments.front().first, 1.0f);
  EXPECT_GT(segments.back().second, 9.0f);
  float speech = 0;
  for (const auto& [t0, t1] : segments) {
    speech += t1 - t0;
  }
  EXPECT_GT(speech, 0.6f * duration);
}

TEST_F(VadModel, FindsNoSpeechInSilenceNoiseOrATone) {
  const size_t n = 5 * kRate;
  const std::vector<float> silence(n, 0.0f);

  std::vector<float> noise(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  for (auto& s : noise) {
    s = uniform(rng);
  }

  std::vector<float> tone(n);
  for (size_t i = 0; i < n; ++i) {
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / kRate);
  }

  EXPECT_TRUE(speech_segments(vad_, silence).empty()) << "silence";
  EXPECT_TRUE(speech_segments(vad_, noise).empty()) << "white noise";
  EXPECT_TRUE(speech_segments(vad_, tone).empty()) << "440 Hz tone";
}

}  // namespace
