// The random-weight Whisper models made at build time load into whisper.cpp and run a whole
// transcription; the text is garbage by design, only the library's path through them matters.
#include <gtest/gtest.h>
#include <whisper.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "engine/processor_code.h"
#include "wav_samples.h"

namespace {

struct ModelCase {
  const char* label;
  const char* path;
  int audio_state;
  int text_ctx;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.label;
}

class RandomWhisperModel : public ::testing::TestWithParam<ModelCase> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(quillet::load_processor_code());
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  }

  void SetUp() override {
    auto params = whisper_context_default_params();
    params.use_gpu = false;
    ctx_ = whisper_init_from_file_with_params(GetParam().path, params);
    ASSERT_NE(ctx_, nullptr) << "whisper.cpp rejected " << GetParam().path;
  }
  void TearDown() override { whisper_free(ctx_); }

  whisper_context* ctx_ = nullptr;
};

TEST_P(RandomWhisperModel, LoadsWithTheEnglishVocabularyLayout) {
  EXPECT_EQ(whisper_model_n_vocab(ctx_), 51864);
  EXPECT_EQ(whisper_model_n_mels(ctx_), 80);
  EXPECT_EQ(whisper_model_n_audio_ctx(ctx_), 1500);
  EXPECT_EQ(whisper_model_n_audio_state(ctx_), GetParam().audio_state);
  EXPECT_EQ(whisper_model_n_text_ctx(ctx_), GetParam().text_ctx);
  EXPECT_FALSE(whisper_is_multilingual(ctx_));
  // The file holds exactly the tokenizer's text tokens, so the special tokens the library adds
  // land on their usual ids; one token too many or too few would shift them all.
  EXPECT_STREQ(whisper_token_to_str(ctx_, 0), "!");
  EXPECT_EQ(whisper_token_eot(ctx_), 50256);
  EXPECT_STREQ(whisper_token_to_str(ctx_, whisper_token_eot(ctx_)), "[_EOT_]");
  EXPECT_STREQ(whisper_token_to_str(ctx_, whisper_token_beg(ctx_)), "[_BEG_]");
}

TEST_P(RandomWhisperModel, TranscribesThreeSecondsOfSpeech) {
  auto wav = quillet::fixtures::read_pcm16_mono_wav(QUILLET_JFK_WAV_PATH);
  ASSERT_EQ(wav.sample_rate, static_cast<uint32_t>(WHISPER_SAMPLE_RATE));
  wav.samples.resize(3 * WHISPER_SAMPLE_RATE);

  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 4;
  params.language = "en";
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(whisper_full(ctx_, params, wav.samples.data(), static_cast<int>(wav.samples.size())),
            0);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string text;
  for (int i = 0; i < whisper_full_n_segments(ctx_); ++i) {
    const char* segment = whisper_full_get_segment_text(ctx_, i);
    ASSERT_NE(segment, nullptr);
    text += segment;
  }
  std::cout << GetParam().label << ": " << whisper_full_n_segments(ctx_) << " segment(s) in "
            << seconds << " s: \"" << text.substr(0, 80) << "\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Generated, RandomWhisperModel,
    ::testing::Values(ModelCase{"micro", QUILLET_TEST_MODEL_MICRO_PATH, 64, 64},
                      ModelCase{"tiny_en", QUILLET_TEST_MODEL_TINY_PATH, 384, 448}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
