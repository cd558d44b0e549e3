// The timed run's ways out and the guards on its answer: a fake job stands in for the model, the
// log lines are read back from "setup.log", the feedback from the calibration file.

#include "normalize/cleanup_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "normalize/calibration.h"
#include "runtime/runtime.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Builds a run that came to its own end, with 20 tokens by default. Tests that care about the
// feedback threshold or the token ceiling pass their own count.
CleanupRun finished(std::string answer, std::uint64_t tokens = 20) {
  CleanupRun r;
  r.answer = std::move(answer);
  r.tokens = tokens;
  r.prefill_tps = 100;
  r.decode_tps = 10;
  r.finished = true;
  return r;
}

class CleanupOutcome : public ::testing::Test {
 protected:
  // A missing log reads as an empty string, so comparing with "" checks that nothing has been
  // logged. Lines pile up over a test: an expectation has to list each one since the start or
  // since the last removal of the file.
  std::string setup_log() const {
    const fs::path path = dirs.local() / "quillet" / "setup.log";
    return fs::exists(path) ? testkit::read_file(path) : std::string();
  }
  // Blocks until the timed run gives its result. The transcript is ten characters long, so the
  // length guard admits answers of 3 to 16 characters; 45 is the token ceiling and the budget is
  // in seconds.
  std::optional<std::string> timed(CleanupJob job, double budget = 12.4) {
    return rt.block_on(
        run_timed_cleanup("0123456789", CleanupStyling::casual, 45, budget, std::move(job)));
  }
  // The result is captured by value, so the job stays valid after the caller's argument is gone.
  static CleanupJob answering(Result<CleanupRun> r) {
    return [r](const std::string&, CleanupStyling, platform::Instant) { return r; };
  }

  // Declared before the runtime, so destroyed after it: the isolated folders are still there while
  // the runtime shuts down.
  testkit::IsolatedUserDirs dirs;
  runtime::Runtime rt{1, 2};
};

TEST_F(CleanupOutcome, LengthGuardBoundsAndCharacters) {
  const std::string ten = "  0123456789 \n";  // ten characters once stripped
  struct {
    std::string answer;
    // Both bounds belong to the range: 0.3 × 10 = 3 and 1.6 × 10 = 16 are accepted, while 2 and 17
    // are refused.
    bool accepted;
  } cases[] = {
      {"abc", true}, {std::string(16, 'x'), true}, {"ab", false}, {std::string(17, 'x'), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(judge_cleanup_run(finished(c.answer), ten, 45, 12.4).has_value(), c.accepted)
        << c.answer.size();
  }
  // Only the two refusals have written a line, in the order of the cases. The 10 in them is the
  // stripped length, not the 14 characters of the padded transcript.
  EXPECT_EQ(setup_log(),
            "cleanup produced 2 characters from 10 — outside the 0.3–1.6× range, so the raw "
            "transcript is what gets delivered\n"
            "cleanup produced 17 characters from 10 — outside the 0.3–1.6× range, so the raw "
            "transcript is what gets delivered\n");
  // Characters, not bytes: "café" is 4 against 4.
  EXPECT_EQ(judge_cleanup_run(finished("Café"), "café", 45, 12.4), "Café");
  // The é takes two bytes in UTF-8, so a byte count would give 5.
  EXPECT_EQ(count_characters("café"), 4u);
}

TEST_F(CleanupOutcome, EmptyAndUnchangedAnswers) {
  EXPECT_EQ(judge_cleanup_run(finished("", 0), "0123456789", 45, 12.4), std::nullopt);
  EXPECT_EQ(setup_log(),
            "cleanup produced 0 characters from 10 — outside the 0.3–1.6× range, so the raw "
            "transcript is what gets delivered\n");
  // Starts the log afresh, so that the empty log checked below speaks for the unchanged answer
  // alone.
  fs::remove(dirs.local() / "quillet" / "setup.log");
  // The comparison is with the stripped transcript: the spaces around it don't make the answer a
  // changed one.
  EXPECT_EQ(judge_cleanup_run(finished("hello world"), "  hello world ", 45, 12.4), std::nullopt);
  EXPECT_EQ(setup_log(), "");  // silent
  // A capital and a full stop are enough to count as a change, and 12 characters against 11 is
  // well inside the range.
  EXPECT_EQ(judge_cleanup_run(finished("Hello world."), "  hello world ", 45, 12.4),
            "Hello world.");
}

TEST_F(CleanupOutcome, FeedbackComesBeforeTheGuards) {
  // Only the prefill speed is set here; the token count stays at its initial 0, as the log line
  // below shows.
  CleanupRun late;
  late.out_of_time = true;
  late.prefill_tps = 50;
  EXPECT_EQ(judge_cleanup_run(late, "0123456789", 45, 12.4), std::nullopt);
  EXPECT_EQ(setup_log(),
            "cleanup ran out of its 12s budget after 0 tokens — delivering the raw transcript "
            "(the measurement is kept, so the next one plans for it)\n");
  // The answer was refused, yet its measurement has been saved: feedback does not depend on the
  // run being delivered.
  auto after_prefill_only = load_calibration();
  ASSERT_TRUE(after_prefill_only);
  // With no tokens produced there is no decode speed to learn from, so just the prefill rate
  // moves.
  EXPECT_EQ(after_prefill_only->rates.decodeTps, DEFAULT_DECODE_TPS);
  EXPECT_NE(after_prefill_only->rates.prefillTps, DEFAULT_PREFILL_TPS);

  // Eight tokens are enough for the decode speed to count as well, even in a run that ran out of
  // time.
  late.tokens = 8;
  late.decode_tps = 5;
  EXPECT_EQ(judge_cleanup_run(late, "0123456789", 45, 12.4), std::nullopt);
  auto after_both = load_calibration();
  ASSERT_TRUE(after_both);
  EXPECT_NE(after_both->rates.decodeTps, DEFAULT_DECODE_TPS);
  // One judged run adds one to the count, however many of its rates were used.
  EXPECT_EQ(after_both->runs, after_prefill_only->runs + 1);

  // A finished answer of 7 tokens feeds back nothing; one of 8 does.
  EXPECT_TRUE(judge_cleanup_run(finished("abcdefghij", 7), "0123456789", 45, 12.4));
  // The 7-token answer is delivered, being ten characters long and different from the transcript,
  // but it leaves the run count alone.
  EXPECT_EQ(load_calibration()->runs, after_both->runs);
  EXPECT_TRUE(judge_cleanup_run(finished("abcdefghij", 8), "0123456789", 45, 12.4));
  EXPECT_EQ(load_calibration()->runs, after_both->runs + 1);
}

TEST_F(CleanupOutcome, CapReachedShowsTheCeiling) {
  CleanupRun capped = finished("0123456789", 45);
  // The answer equals the transcript, which would be dropped silently if the guards came first.
  // The line in the log shows that the unfinished run is caught before that comparison.
  capped.finished = false;
  EXPECT_EQ(judge_cleanup_run(capped, "0123456789", 45, 12.4), std::nullopt);
  EXPECT_EQ(setup_log(),
            "cleanup ran to its 45-token ceiling without finishing a sentence — delivering the "
            "raw transcript\n");
}

TEST_F(CleanupOutcome, WaysOutOfTheWait) {
  EXPECT_EQ(timed(answering(finished("The answer."))), "The answer.");
  // A job that returns an error and one that throws end alike: no answer, and one log line with
  // the reason.
  EXPECT_EQ(timed(answering(make_error("the previous cleanup was still running"))), std::nullopt);
  EXPECT_EQ(timed([](const std::string&, CleanupStyling, platform::Instant) -> Result<CleanupRun> {
              throw std::runtime_error("tensor \"x\" broke");
            }),
            std::nullopt);
  // Something thrown that is not a std::exception carries no message, so the log line stops after
  // "panicked".
  EXPECT_EQ(timed([](const std::string&, CleanupStyling, platform::Instant) -> Result<CleanupRun> {
              throw 7;
            }),
            std::nullopt);
  const std::string log = setup_log();
  // The task number is not fixed, hence a pattern instead of an exact text. The delivered first
  // answer has left no line.
  EXPECT_THAT(log, MatchesRegex(
                       "cleanup failed \\(the previous cleanup was still running\\) — delivering "
                       "the raw transcript\n"
                       "cleanup failed \\(the cleanup task died: task [0-9]+ panicked with message "
                       "\"tensor \\\\\"x\\\\\" broke\"\\) — delivering the raw transcript\n"
                       "cleanup failed \\(the cleanup task died: task [0-9]+ panicked\\) — "
                       "delivering the raw transcript\n"));
}

TEST_F(CleanupOutcome, AJobStuckInsideAStepIsGivenUpOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> job_done;
  auto job = [released, &job_done](const std::string&, CleanupStyling,
                                   platform::Instant) -> Result<CleanupRun> {
    // Ignores the deadline on purpose: nothing inside the job ends it, so only the wait's own
    // limit can bring the caller back.
    released.wait();
    job_done.set_value();
    // Eight characters would pass the length guard, so the missing answer can only come from the
    // wait having ended.
    return finished("too late");
  };
  EXPECT_EQ(timed(job, 0.2), std::nullopt);
  // Released only after the timed run has returned, so the job cannot answer in time by chance.
  release.set_value();
  // The job holds this promise by reference, so the test must not leave before the job has got to
  // it. The 0.2 s budget then shows in the log as 0s.
  job_done.get_future().wait();
  EXPECT_EQ(setup_log(), "cleanup failed (no answer within 0s) — delivering the raw transcript\n");
}

// The wait lasts B and not a moment of slack beyond: a run that comes back from its step a
// second after the deadline, out of time, has already been given up on. B is shown rounded.
TEST_F(CleanupOutcome, TheWaitEndsAtTheBudget) {
  std::promise<void> job_done;
  auto job = [&job_done](const std::string&, CleanupStyling,
                         platform::Instant deadline) -> Result<CleanupRun> {
    // Uses the deadline handed to the job, so the lateness is a full second whatever the
    // scheduling before the start.
    std::this_thread::sleep_until(deadline + std::chrono::seconds(1));
    CleanupRun r;
    r.out_of_time = true;
    r.prefill_tps = 42;
    job_done.set_value();
    return r;
  };
  EXPECT_EQ(timed(job, 0.6), std::nullopt);
  job_done.get_future().wait();
  EXPECT_EQ(setup_log(), "cleanup failed (no answer within 1s) — delivering the raw transcript\n");
  // Had the late run been judged, its prefill speed of 42 would have been saved. No calibration
  // file means the result was dropped whole.
  EXPECT_FALSE(load_calibration());
}

}  // namespace
}  // namespace quillet
