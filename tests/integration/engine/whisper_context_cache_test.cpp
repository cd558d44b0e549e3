// The one cached recognition context: loaded once per model, kept through failed loads,
// replaced by another model without pulling it from under a running job, and preloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "engine_test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::enginetest;
using testing::HasSubstr;

// Compared whole, final full stop included, for a failed cache call, and as the tail of the
// preload failure report.
constexpr const char* LOAD_FAILED =
    "loading the model failed: Failed to create a new whisper context.";

TEST(WhisperContextCache, LoadsAModelOnceAndKeepsItThroughAFailedLoad) {
  const fs::path a = install_model("cache-a.en", micro_model());
  install_model("cache-broken.en", micro_model());
  damage_model("cache-broken.en");
  // Read before the first load as a baseline. Later checks look only at the difference, so loads
  // made earlier in the same process do not count.
  const int loads = model_loads(a);

  // The second transcription must find the context left by the first, so two runs raise the count
  // by one.
  for (int i = 0; i < 2; ++i) {
    auto text = transcribe_blocking({.wav = jfk_wav(), .model_id = "cache-a.en", .language = "en"});
    ASSERT_TRUE(text.ok()) << text.error();
  }
  EXPECT_EQ(model_loads(a), loads + 1);
  auto first = cached_whisper_context("cache-a.en");
  ASSERT_TRUE(first.ok()) << first.error();

  // The failed load must not cost the slot its content: the next request for cache-a.en gets the
  // same context, with no further load.
  auto broken = cached_whisper_context("cache-broken.en");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), LOAD_FAILED);
  auto after = cached_whisper_context("cache-a.en");
  ASSERT_TRUE(after.ok());
  // The test still holds `first`, so its address cannot have been reused: equal pointers mean the
  // same context, different ones a second context.
  EXPECT_EQ(after->get(), first->get());
  EXPECT_EQ(model_loads(a), loads + 1);

  // Ids are compared exactly.
  install_model("cache-A.en", micro_model());
  // This id differs from the cached one only in the case of one letter.
  auto other = cached_whisper_context("cache-A.en");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());

  // An id that steps out of its folder comes back as an error. Only the prefix is checked, so the
  // rest of the wording is free to change.
  auto unsafe = cached_whisper_context("../cache-a.en");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_THAT(unsafe.error(), testing::StartsWith("loading the model failed: "));
}

TEST(WhisperContextCache, AnotherModelReplacesItWhileRunningJobsKeepTheirs) {
  install_model("cache-old.en", micro_model());
  install_model("cache-new.en", micro_model());
  auto old_context = cached_whisper_context("cache-old.en");
  ASSERT_TRUE(old_context.ok());
  auto new_context = cached_whisper_context("cache-new.en");
  ASSERT_TRUE(new_context.ok());
  EXPECT_NE(new_context->get(), old_context->get());

  // A job that took the old context before the switch still computes on it.
  whisper_state* state = whisper_init_state(old_context->get());
  ASSERT_NE(state, nullptr);
  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  // One second of silence at Whisper's 16 kHz. Only the return code matters here, not the text.
  const std::vector<float> second(16000, 0.0f);
  EXPECT_EQ(whisper_full_with_state(old_context->get(), state, params, second.data(),
                                    static_cast<int>(second.size())),
            0);
  whisper_free_state(state);

  // The slot no longer holds it: asking again loads the file, which now fails.
  damage_model("cache-old.en");
  // The test still holds old_context, so this also shows that a context kept alive by its user is
  // not found again by id.
  auto reload = cached_whisper_context("cache-old.en");
  ASSERT_FALSE(reload.ok());
  EXPECT_EQ(reload.error(), LOAD_FAILED);
}

TEST(PreloadEngine, LoadsInTheBackgroundAndReportsOnStandardErrorOnly) {
  install_model("preload.en", micro_model());
  const auto log_before = setup_log();
  StderrCapture err;

  preload_engine("not-installed.en");  // nothing at all
  preload_engine("preload.en");
  // The load runs in the background, so its report has to be waited for. The text stops before the
  // time, which varies.
  ASSERT_TRUE(err.wait_for("[quillet] model 'preload.en' preloaded in ", 60)) << err.text();

  // Already cached: the second report is about no work at all.
  preload_task("preload.en");
  // No wait here: preload_task runs on this thread and has written its report when it returns.
  const std::string text = err.text();
  constexpr std::string_view line = "[quillet] model 'preload.en' preloaded in ";
  ASSERT_EQ(count(text, line), 2u) << text;
  std::size_t digits = 0;
  // rfind picks the second report. In "preloaded in 3 ms" stoi reads 3 and sets digits to 1, so
  // the rest must be exactly " ms" and a line end.
  const int ms = std::stoi(text.substr(text.rfind(line) + line.size()), &digits);
  EXPECT_EQ(text.substr(text.rfind(line) + line.size() + digits), " ms\n");
  EXPECT_LT(ms, 50);
  EXPECT_THAT(text, testing::Not(HasSubstr("not-installed")));
  EXPECT_EQ(setup_log(), log_before);
}

TEST(PreloadEngine, ConcurrentPreloadsLoadOnceAndFailuresAreReported) {
  const fs::path model = install_model("preload-twice.en", micro_model());
  install_model("preload-broken.en", micro_model());
  damage_model("preload-broken.en");
  const int loads = model_loads(model);
  StderrCapture err;

  // Whichever thread comes first, one load must serve both, and each thread still writes its own
  // report.
  std::thread one([] { preload_task("preload-twice.en"); });
  std::thread two([] { preload_task("preload-twice.en"); });
  one.join();
  two.join();
  EXPECT_EQ(model_loads(model), loads + 1);
  EXPECT_EQ(count(err.text(), "[quillet] model 'preload-twice.en' preloaded in "), 2u);

  preload_task("preload-broken.en");
  EXPECT_THAT(err.text(),
              HasSubstr(std::string("[quillet] preloading 'preload-broken.en' failed: ") +
                        LOAD_FAILED + "\n"));
}

}  // namespace
