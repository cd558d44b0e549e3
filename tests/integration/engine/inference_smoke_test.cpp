// Both inference libraries link into one binary over the one ggml, and each can be called.
#include <gtest/gtest.h>
#include <llama.h>
#include <whisper.h>

#include <cstring>
#include <string>

#include "engine/processor_code.h"

TEST(InferenceLibraries, BothLinkAndAnswer) {
  const auto code = quillet::load_processor_code();
  ASSERT_TRUE(code) << code.error();
  const char* whisper_info = whisper_print_system_info();
  ASSERT_NE(whisper_info, nullptr);
  EXPECT_NE(std::string(whisper_info).find("AVX2"), std::string::npos);

  llama_backend_init();
  const char* llama_info = llama_print_system_info();
  ASSERT_NE(llama_info, nullptr);
  EXPECT_GT(std::strlen(llama_info), 0u);

  // A missing model file is reported as a failure, not a crash, by both.
  auto wparams = whisper_context_default_params();
  wparams.use_gpu = false;
  EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/ggml-model.bin", wparams), nullptr);
  auto lparams = llama_model_default_params();
  EXPECT_EQ(llama_model_load_from_file("/nonexistent/model.gguf", lparams), nullptr);
  llama_backend_free();
}

TEST(InferenceLibraries, WhisperVoiceActivityApiIsPresent) {
  auto params = whisper_vad_default_context_params();
  EXPECT_GT(params.n_threads, 0);
  EXPECT_EQ(whisper_vad_init_from_file_with_params("/nonexistent/vad.bin", params), nullptr);
}
