// Loading and running the clean-up model through the slot, with the random-weight test model and
// the real tokenizer installed as the S1-mini files in a models folder of the test's own.

#include "normalize/cleanup_model_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/cleanup_model_files.h"
#include "engine/cpu_gate.h"
#include "normalize/cleanup_model_run.h"
#include "normalize/cleanup_weights.h"
#include "normalize/gguf_reader.h"
#include "platform/random_access_file.h"
#include "runtime/compute_thread.h"
#include "runtime/runtime.h"
#include "testkit.h"
#include "text/unicode_text.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class ModelLoad : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(models()); }
  fs::path models() const { return dirs.local() / "quillet" / "models"; }
  void install_weights() {
    fs::create_symlink(QUILLET_TEST_CLEANUP_MODEL_PATH, models() / CLEANUP_WEIGHTS_FILE);
  }
  void install_tokenizer() {
    fs::create_symlink(QUILLET_QWEN3_TOKENIZER, models() / CLEANUP_TOKENIZER_FILE);
  }
  std::string setup_log() const {
    const fs::path path = dirs.local() / "quillet" / "setup.log";
    return fs::exists(path) ? testkit::read_file(path) : std::string();
  }

  testkit::IsolatedUserDirs dirs;
  CleanupModelHandle slot = make_cleanup_model();
};

TEST_F(ModelLoad, MissingFilesFailAndLeaveTheSlotEmpty) {
  auto guard = slot->mutex.lock();
  auto no_weights = load_cleanup_model(slot);
  ASSERT_FALSE(no_weights);
  EXPECT_EQ(no_weights.error(),
            "open " + (models() / CLEANUP_WEIGHTS_FILE).string() + ": No such file or directory");
  EXPECT_FALSE(slot->content);

  install_weights();
  auto no_tokenizer = load_cleanup_model(slot);
  ASSERT_FALSE(no_tokenizer);
  EXPECT_THAT(no_tokenizer.error(), StartsWith("load the tokenizer: "));
  EXPECT_FALSE(slot->content);
  EXPECT_EQ(setup_log(), "");  // the run's caller logs failures, the load does not
}

TEST_F(ModelLoad, ATokenizerWithoutTheStopTokensIsTheWrongFile) {
  install_weights();
  auto description = nlohmann::json::parse(testkit::read_file(QUILLET_QWEN3_TOKENIZER));
  auto& added = description.at("added_tokens");
  added.erase(std::remove_if(added.begin(), added.end(),
                             [](const nlohmann::json& t) {
                               return t.at("content") == "<|im_end|>" ||
                                      t.at("content") == "<|endoftext|>";
                             }),
              added.end());
  testkit::write_file(models() / CLEANUP_TOKENIZER_FILE, description.dump());
  auto guard = slot->mutex.lock();
  auto r = load_cleanup_model(slot);
  ASSERT_FALSE(r);
  // Both are missing; the end-of-turn token is looked up first.
  EXPECT_EQ(r.error(), "the tokenizer has no <|im_end|> — wrong file for this model");
  EXPECT_FALSE(slot->content);
}

TEST_F(ModelLoad, ADamagedWeightsFileNamesItsFault) {
  install_tokenizer();
  testkit::write_file(models() / CLEANUP_WEIGHTS_FILE, std::string("GGUF\x04\0\0\0", 8));
  auto guard = slot->mutex.lock();
  auto r = load_cleanup_model(slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read GGUF: gguf: unsupported magic/version Gguf/4");
}

// The library opens a path of its own: it must be handed the checked file, not its name, which
// another file may have taken since the check.
TEST_F(ModelLoad, TheLibraryBuildsTheFileThatWasChecked) {
  install_weights();
  const fs::path path = models() / CLEANUP_WEIGHTS_FILE;
  auto file = platform::RandomAccessFile::open(path);
  ASSERT_TRUE(file) << file.error();
  GgufFileInput input(**file);
  auto content = read_gguf(input);
  ASSERT_TRUE(content) << content.error();
  fs::remove(path);
  testkit::write_file(path, std::string("GGUF\x03\0\0\0", 8) + std::string(64, '\xff'));
  auto built = CleanupWeights::build(*content, **file, 1);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->vocabulary_rows(), 151936u);
}

TEST_F(ModelLoad, LoadsLogsAndRuns) {
  install_weights();
  install_tokenizer();
  ::testing::internal::CaptureStderr();
  auto r = run_cleanup_model(slot, "so um I think we should go", CleanupStyling::casual,
                             platform::monotonic_now() + 120s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(err, HasSubstr("[quillet] loaded S1-mini by Brannoc in "));
  EXPECT_THAT(setup_log(), MatchesRegex("loaded S1-mini by Brannoc in [0-9]+\\.[0-9][0-9]s\n"));
  ASSERT_TRUE(slot->content);
  EXPECT_EQ(slot->content->im_end_id, 151645u);
  EXPECT_EQ(slot->content->endoftext_id, 151643u);
  EXPECT_TRUE(slot->watchdog_running);

  // A random model writes nonsense, but the run's bookkeeping holds whatever it writes.
  const auto n = slot->content->tokenizer->encode("so um I think we should go", false)->size();
  EXPECT_FALSE(r->out_of_time);
  EXPECT_GT(r->prefill_tps, 0);
  if (r->finished) {
    EXPECT_LE(r->tokens, cleanup_answer_cap(n));
  } else {
    EXPECT_EQ(r->tokens, cleanup_answer_cap(n));
  }
  EXPECT_EQ(r->answer, std::string(trim_white_space(r->answer)));

  // The same run again gives the same answer: the caches were cleared in between.
  auto again = run_cleanup_model(slot, "so um I think we should go", CleanupStyling::casual,
                                 platform::monotonic_now() + 120s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->answer, r->answer);
  EXPECT_EQ(again->tokens, r->tokens);
}

TEST_F(ModelLoad, ALoadLongerThanTheBudgetStillFillsTheSlot) {
  install_weights();
  install_tokenizer();
  // Past the deadline by the time the load is done: the run stops at its first check.
  auto r = run_cleanup_model(slot, "hello there", CleanupStyling::casual,
                             platform::monotonic_now() + 20ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out_of_time);
  EXPECT_EQ(r->tokens, 0u);
  EXPECT_TRUE(slot->content);
}

// The slot's clock for the two tests below: "now" is `t0` until the test says it is late, then
// two hours on; each read can run something first. Shared with the watchdog thread, which sleeps
// its real ticks.
struct TestClock {
  platform::Instant t0 = platform::monotonic_now();
  std::atomic<bool> late{false};
  std::atomic<int> reads{0};
  std::function<void(int)> on_read;  // with the read's number, from 1

  static CleanupModelHandle slot_on(const std::shared_ptr<TestClock>& clock) {
    return make_cleanup_model({real_watchdog_clock().sleep_tick, [clock] {
                                 const int read = ++clock->reads;
                                 if (clock->on_read) {
                                   clock->on_read(read);
                                 }
                                 return clock->late ? clock->t0 + 2h : clock->t0;
                               }});
  }
};

// A clean-up asked for while a transcription holds the compute thread waits for that thread, not
// for another clean-up: when its deadline passes meanwhile it runs out of time, and is never told
// that "the previous cleanup was still running".
TEST_F(ModelLoad, ARunQueuedBehindATranscriptionRunsOutOfTimeAndIsNotRefused) {
  install_weights();
  install_tokenizer();
  auto clock = std::make_shared<TestClock>();
  slot = TestClock::slot_on(clock);

  // In the place of a transcription: a computation that holds the thread until released.
  std::promise<void> running;
  std::promise<void> release;
  runtime::post_to_compute_thread([&running, released = release.get_future().share()] {
    running.set_value();
    released.wait();
  });
  running.get_future().wait();
  auto cleanup = std::async(std::launch::async, [&] {
    return run_cleanup_model(slot, "hello there", CleanupStyling::casual, clock->t0 + 1h);
  });
  // Once the clean-up waits behind the transcription, the transcription outlasts its deadline.
  ASSERT_TRUE(testkit::wait_until([] { return runtime::compute_jobs_waiting(); }, 120s));
  clock->late = true;
  release.set_value();

  auto r = cleanup.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out_of_time);
  EXPECT_EQ(r->tokens, 0u);
  EXPECT_EQ(r->prefill_tps, 0.0);  // nothing measured, so the calibration keeps what it had
}

// While a clean-up waits for the slot, checks it and loads the model, the compute thread stays
// free: the next dictation's transcription does not wait for a load that has outlived its
// clean-up's wait. The slot's clock is read at the entry check and when the load stamps the model
// it made; at each of those reads a computation must run to its end.
TEST_F(ModelLoad, ALateRunsLoadLeavesTheComputeThreadFree) {
  install_weights();
  install_tokenizer();
  auto clock = std::make_shared<TestClock>();
  std::atomic<int> computed_during{0};
  clock->on_read = [&](int read) {
    if (read > 2) {
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    runtime::post_to_compute_thread([done] { done->set_value(); });
    if (ran.wait_for(30s) == std::future_status::ready) {
      ++computed_during;
    }
    clock->late = read == 2;  // the load outlives the clean-up's wait
  };
  slot = TestClock::slot_on(clock);

  auto r = run_cleanup_model(slot, "hello there", CleanupStyling::casual, clock->t0 + 1s);
  EXPECT_EQ(computed_during, 2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out_of_time);
  auto guard = slot->mutex.lock();
  EXPECT_TRUE(slot->content) << "the load is finished and kept";
}

// Each thread that starts OpenMP work keeps a team of workers of its own. Runs asked for from
// several pool threads at once must all compute on one thread, or every pool thread that ran
// one would add a team (and the speech engine's would be one more).
TEST_F(ModelLoad, RunsFromThePoolAddNoThread) {
  install_weights();
  install_tokenizer();
  runtime::Runtime rt(1, 4);
  const auto run = [this] {
    return run_cleanup_model(slot, "hello there", CleanupStyling::casual,
                             platform::monotonic_now() + 120s);
  };
  ASSERT_TRUE(rt.submit_blocking(run).get()) << "the first run loads the model";
  const int threads = testkit::thread_count();

  // While the first holds the slot's lock the others wait in it, so all four pool threads run one.
  std::vector<runtime::Future<Result<CleanupRun>>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(rt.submit_blocking(run));
  }
  for (auto& r : runs) {
    auto done = r.get();
    EXPECT_TRUE(done) << done.error();
  }
  // A later run may take more threads than the first (engine/job_threads.h): the one team then
  // grows, up to a worker per physical core, and no further.
  const int most = threads + static_cast<int>(physical_core_count()) - 1;
  EXPECT_LE(testkit::thread_count(), most);

  // The load happens on the pool thread and computes nothing, so it brings no team either.
  {
    auto guard = slot->mutex.lock();
    unload_cleanup_model(*slot, UNLOAD_IDLE);
  }
  auto reloaded = rt.submit_blocking(run).get();
  EXPECT_TRUE(reloaded) << reloaded.error();
  EXPECT_LE(testkit::thread_count(), most);
}

}  // namespace
}  // namespace quillet
