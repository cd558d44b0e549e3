// The decoding state made while the user speaks, with the real engine: the dictation's
// transcription runs on it and frees it; another job leaves it; a state made for another model
// is not used; a drop leaves nothing behind, even one asked for while its state was being made.

#include "engine/prepared_state.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "engine_test_env.h"

namespace {

using namespace quillet;
using namespace quillet::enginetest;

constexpr const char* MODEL = "prepared.en";

class PreparedState : public testing::Test {
 protected:
  void SetUp() override {
    install_model(MODEL, micro_model());
    auto context = cached_whisper_context(MODEL);
    ASSERT_TRUE(context.ok()) << context.error();
    context_ = *context;
  }
  void TearDown() override {
    drop_prepared_state();
    wait_for_preparations();
    EXPECT_FALSE(prepared_state_held());
  }
  void prepare(const std::string& model) {
    prepare_decoding_state(model);
    wait_for_preparations();
  }
  WhisperContextHandle context_;
};

TEST_F(PreparedState, IsHandedOverOnlyForItsOwnModelAndContext) {
  prepare(MODEL);
  ASSERT_TRUE(prepared_state_held());
  whisper_state* state = take_prepared_state(MODEL, context_);
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(prepared_state_held());
  EXPECT_EQ(take_prepared_state(MODEL, context_), nullptr) << "handed over twice";
  whisper_free_state(state);

  // Asked for another model since: not this job's state, and not kept either.
  prepare(MODEL);
  EXPECT_EQ(take_prepared_state("other.en", context_), nullptr);
  EXPECT_FALSE(prepared_state_held());

  // Nothing is made for a model that is not installed.
  prepare("missing.en");
  EXPECT_FALSE(prepared_state_held());
}

TEST_F(PreparedState, TheDictationsTranscriptionTakesItAndAnyOtherJobLeavesIt) {
  const TranscribeRequest again{.wav = jfk_wav(), .model_id = MODEL, .language = "en"};
  auto expected = transcribe_blocking(again);
  ASSERT_TRUE(expected.ok()) << expected.error();

  prepare(MODEL);
  // A kept recording transcribed again while the user dictates leaves the dictation's state.
  ASSERT_TRUE(transcribe_blocking(again).ok());
  EXPECT_TRUE(prepared_state_held());

  TranscribeRequest dictation = again;
  dictation.prepared_state = true;
  auto text = transcribe_blocking(dictation);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, *expected);
  EXPECT_FALSE(prepared_state_held()) << "the job's state outlived it";
}

TEST_F(PreparedState, ADropWinsOverAStateStillBeingMadeAndAskingAgainKeepsOne) {
  prepare_decoding_state(MODEL);
  drop_prepared_state();
  wait_for_preparations();
  EXPECT_FALSE(prepared_state_held());

  prepare_decoding_state(MODEL);
  prepare_decoding_state(MODEL);
  wait_for_preparations();
  ASSERT_TRUE(prepared_state_held());
  whisper_state* state = take_prepared_state(MODEL, context_);
  ASSERT_NE(state, nullptr);
  whisper_free_state(state);
  EXPECT_FALSE(prepared_state_held()) << "two states were kept";
}

}  // namespace
