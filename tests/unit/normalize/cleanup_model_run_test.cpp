// One model run on a scripted model: the real tokenizer makes the prompt, a fake forward pass
// answers chosen tokens and moves a clock of the test's own, so every deadline check can be hit.

#include "normalize/cleanup_model_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono_literals;

const Tokenizer& qwen3() {
  static const Tokenizer* t = [] {
    auto r = load_tokenizer(QUILLET_QWEN3_TOKENIZER);
    if (!r) {
      throw std::runtime_error(r.error());
    }
    return new Tokenizer(std::move(*r));
  }();
  return *t;
}

std::int32_t id_of(std::string_view token) {
  return *qwen3().token_to_id(token);
}

// Answers the scripted tokens in turn (then repeats the last), and runs `during` on each call.
// Like the library, it asks the pass's stop once its work is done (here: after `during`) and then
// gives the pass up with no logits.
class ScriptedModel final : public CleanupForward {
 public:
  explicit ScriptedModel(std::vector<std::int32_t> answers)
      : answers_(answers.begin(), answers.end()) {}

  Status clear_caches() override {
    ++clears;
    return {};
  }
  Result<std::span<const float>> forward(std::span<const std::int32_t> ids, std::uint32_t offset,
                                         const PassStop& stop) override {
    calls.push_back({ids.size(), offset});
    if (during) {
      during(calls.size());
    }
    if (stop && stop()) {
      ++stopped_passes;
      return std::span<const float>();
    }
    const bool prompt_chunk = ids.size() > 1 || offset + ids.size() <= prompt_size;
    logits_.assign(qwen3().vocab_size(), 0.0f);
    if (!prompt_chunk || offset + ids.size() == prompt_size) {
      std::int32_t next = answers_.front();
      if (answers_.size() > 1) {
        answers_.pop_front();
      }
      logits_[static_cast<std::size_t>(next)] = 1.0f;
    }
    return std::span<const float>(logits_);
  }

  struct Call {
    std::size_t size;
    std::uint32_t offset;
  };
  std::vector<Call> calls;
  int clears = 0;
  int stopped_passes = 0;
  std::size_t prompt_size = 0;
  std::function<void(std::size_t)> during;

 private:
  std::deque<std::int32_t> answers_;
  std::vector<float> logits_;
};

class ModelRun : public ::testing::Test {
 protected:
  Result<CleanupRun> run(ScriptedModel& model, std::string_view transcript,
                         platform::Instant deadline,
                         const std::function<bool()>& others_waiting = {}) {
    model.prompt_size =
        qwen3().encode(cleanup_prompt(transcript, CleanupStyling::casual), true)->size();
    return run_loaded_cleanup(
        model, qwen3(), stops(), transcript, CleanupStyling::casual, deadline,
        [this] { return clock; }, others_waiting);
  }
  static CleanupStopIds stops() { return {id_of("<|im_end|>"), id_of("<|endoftext|>")}; }

  platform::Instant clock = platform::Instant{} + 1000s;
};

TEST(CleanupPrompt, ControlLineAndChatMarkers) {
  EXPECT_EQ(cleanup_control_line(CleanupStyling::semi_formal),
            "[Styling: semi-formal] [Structure: prose] [Context: general]");
  const std::string prompt = cleanup_prompt("so um hi", CleanupStyling::formal);
  EXPECT_TRUE(prompt.starts_with("<|im_start|>system\nYou are a text normalizer"));
  EXPECT_TRUE(prompt.ends_with(
      "<|im_end|>\n<|im_start|>user\n[Styling: formal] [Structure: prose] [Context: general]\n"
      "so um hi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"));
  const auto system_start = prompt.find('\n') + 1;
  EXPECT_EQ(prompt.find("<|im_end|>") - system_start, 230u);  // the system text's bytes
  EXPECT_EQ(cleanup_answer_cap(10), 45u);
  EXPECT_EQ(cleanup_answer_cap(1000), 1332u);
}

TEST_F(ModelRun, PromptInChunksThenOneTokenPerStep) {
  // A transcript long enough for three chunks.
  std::string transcript;
  for (int i = 0; i < 60; ++i) {
    transcript += "the quick brown fox ";
  }
  ScriptedModel model({id_of("Hello"), id_of("Ġworld"), id_of("."), id_of("<|im_end|>")});
  auto r = run(model, transcript, clock + 1h);
  ASSERT_TRUE(r) << r.error();
  const std::size_t p = model.prompt_size;
  ASSERT_GT(p, 256u);
  ASSERT_EQ(model.calls.size(), 3u + 3u);
  EXPECT_EQ(model.calls[0].size, 128u);
  EXPECT_EQ(model.calls[0].offset, 0u);
  EXPECT_EQ(model.calls[1].offset, 128u);
  EXPECT_EQ(model.calls[2].size, p - 256);
  EXPECT_EQ(model.calls[2].offset, 256u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(model.calls[3 + k].size, 1u);
    EXPECT_EQ(model.calls[3 + k].offset, p + k);
  }
  EXPECT_EQ(model.clears, 1);
  EXPECT_EQ(r->answer, "Hello world.");
  EXPECT_EQ(r->tokens, 4u);  // the stop came at step 2: k + 2
  EXPECT_TRUE(r->finished);
  EXPECT_FALSE(r->out_of_time);
  // The clock never moved: the rates are the counts over the 1e-9 s floor.
  EXPECT_DOUBLE_EQ(r->prefill_tps, static_cast<double>(p) * 1e9);
  EXPECT_DOUBLE_EQ(r->decode_tps, 3e9);
}

TEST_F(ModelRun, StopTokenFirstAndTheCap) {
  for (const char* stop : {"<|im_end|>", "<|endoftext|>"}) {
    ScriptedModel model({id_of(stop)});
    auto r = run(model, "hi there", clock + 1h);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->answer, "");
    EXPECT_EQ(r->tokens, 0u);
    EXPECT_EQ(r->decode_tps, 0.0);
    EXPECT_TRUE(r->finished);
  }
  // Never a stop: "hi there" is 2 tokens, so the cap is ⌈2.6⌉ + 32 = 35 ids.
  ScriptedModel endless({id_of("Ġla")});
  auto r = run(endless, "hi there", clock + 1h);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tokens, 35u);
  EXPECT_FALSE(r->finished);
  EXPECT_FALSE(r->out_of_time);
  EXPECT_EQ(
      r->answer, "la" + [] {
        std::string s;
        for (int i = 0; i < 34; ++i) {
          s += " la";
        }
        return s;
      }());
}

TEST_F(ModelRun, DeadlineChecks) {
  {  // passed before the prompt: nothing is fed
    ScriptedModel model({id_of("Hello")});
    auto r = run(model, "hi there", clock);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(model.calls.empty());
    EXPECT_TRUE(r->out_of_time);
    EXPECT_EQ(r->tokens, 0u);
    EXPECT_EQ(r->answer, "");
    EXPECT_EQ(r->prefill_tps, 0.0);
    EXPECT_EQ(r->decode_tps, 0.0);
  }
  {  // passes during the last prompt chunk: the first token is still chosen
    ScriptedModel model({id_of("Hello"), id_of("Ġworld")});
    model.during = [&](std::size_t) { clock += 2s; };
    auto r = run(model, "hi there", clock + 1s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(model.calls.size(), 1u);
    EXPECT_TRUE(r->out_of_time);
    EXPECT_EQ(r->tokens, 1u);
    EXPECT_EQ(r->decode_tps, 0.0);
    EXPECT_EQ(r->answer, "Hello");
  }
  {  // passes during an answer step
    ScriptedModel model({id_of("Hello"), id_of("Ġworld"), id_of("Ġagain")});
    model.during = [&](std::size_t call) {
      if (call == 3) {
        clock += 10s;
      }
    };
    auto r = run(model, "hi there", clock + 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->out_of_time);
    EXPECT_EQ(r->tokens, 3u);
    EXPECT_EQ(r->answer, "Hello world again");
  }
}

// Past the deadline nobody takes the answer, so a pass under way gives the compute thread up to
// the computations waiting for it (the next dictation's transcription) instead of finishing its
// chunk; the rates count only the passes that were done.
TEST_F(ModelRun, PastTheDeadlineAPassGivesWayToWaitingComputations) {
  std::string three_chunks;
  for (int i = 0; i < 60; ++i) {
    three_chunks += "the quick brown fox ";
  }
  bool waiting = true;
  const auto others_waiting = [&] { return waiting; };
  const auto second_takes_3s = [&](std::size_t call) { clock += call == 2 ? 3s : 1s; };
  {  // late inside the second prompt chunk: given up there, 128 tokens in the 1 s before it
    ScriptedModel model({id_of("Hello")});
    model.during = second_takes_3s;
    auto r = run(model, three_chunks, clock + 1500ms, others_waiting);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(model.stopped_passes, 1);
    EXPECT_TRUE(r->out_of_time);
    EXPECT_EQ(r->tokens, 0u);
    EXPECT_EQ(r->answer, "");
    EXPECT_DOUBLE_EQ(r->prefill_tps, 128.0);
  }
  {  // the same with nobody waiting: the chunk is finished, the next check ends the run
    waiting = false;
    ScriptedModel model({id_of("Hello")});
    model.during = second_takes_3s;
    auto r = run(model, three_chunks, clock + 1500ms, others_waiting);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(model.stopped_passes, 0);
    EXPECT_TRUE(r->out_of_time);
    EXPECT_DOUBLE_EQ(r->prefill_tps, 256.0 / 4.0);
    waiting = true;
  }
  {  // late inside the third answer step: the two steps before it took 2 s
    ScriptedModel model({id_of("Hello"), id_of("Ġworld"), id_of("Ġagain"), id_of("Ġand")});
    model.during = [&](std::size_t call) {
      if (call >= 2) {
        clock += call == 4 ? 10s : 1s;
      }
    };
    auto r = run(model, "hi there", clock + 5s, others_waiting);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(model.stopped_passes, 1);
    EXPECT_TRUE(r->out_of_time);
    EXPECT_EQ(r->tokens, 3u);
    EXPECT_EQ(r->answer, "Hello world again");
    EXPECT_DOUBLE_EQ(r->decode_tps, 1.0);
  }
  {  // others waiting within the deadline: the run keeps the thread and finishes
    ScriptedModel model({id_of("Hello"), id_of("<|im_end|>")});
    model.during = [&](std::size_t) { clock += 1s; };
    auto r = run(model, "hi there", clock + 1h, others_waiting);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(model.stopped_passes, 0);
    EXPECT_TRUE(r->finished);
    EXPECT_EQ(r->answer, "Hello");
  }
}

TEST_F(ModelRun, TranscriptCeiling) {
  // " a" is one token each, so n is the count of them.
  auto words = [](int n) {
    std::string s = "a";
    for (int i = 1; i < n; ++i) {
      s += " a";
    }
    return s;
  };
  ASSERT_EQ(qwen3().encode(words(1000), false)->size(), 1000u);
  ScriptedModel ok({id_of("<|im_end|>")});
  EXPECT_TRUE(run(ok, words(1000), clock + 1h));
  ScriptedModel refused({id_of("<|im_end|>")});
  auto r = run(refused, words(1001), clock + 1h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "1001 tokens, past the 1000-token ceiling");
  EXPECT_TRUE(refused.calls.empty());
}

TEST_F(ModelRun, FailuresCarryTheirContext) {
  class Failing final : public CleanupForward {
   public:
    Status clear_caches() override { return {}; }
    Result<std::span<const float>> forward(std::span<const std::int32_t>, std::uint32_t,
                                           const PassStop&) override {
      return make_error("out of memory");
    }
  } model;
  auto r = run_loaded_cleanup(model, qwen3(), stops(), "hi", CleanupStyling::casual, clock + 1h,
                              [this] { return clock; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "prefill: out of memory");
  auto bad = run_loaded_cleanup(model, qwen3(), stops(), "\xff", CleanupStyling::casual, clock + 1h,
                                [this] { return clock; });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("tokenizing the transcript: ")) << bad.error();
}

TEST(ModelRunEntry, PoisonedAndLateRunsLoadNothing) {
  auto slot = make_cleanup_model();
  // Late: the slot is empty and no model files exist, so a load would fail with "open …".
  auto late = run_cleanup_model(slot, "hi", CleanupStyling::casual, platform::monotonic_now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the previous cleanup was still running");
  EXPECT_FALSE(slot->content);

  try {
    auto guard = slot->mutex.lock();
    throw std::runtime_error("a library failed inside the lock");
  } catch (const std::runtime_error&) {
  }
  for (auto deadline : {platform::monotonic_now() + 1h, platform::monotonic_now()}) {
    auto r = run_cleanup_model(slot, "hi", CleanupStyling::casual, deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the cleanup model lock is poisoned");
  }
}

}  // namespace
}  // namespace quillet
