#pragma once
// The timed model run of a "pro" clean-up and the judging of its answer.
//
// `run_timed_cleanup` starts the run as a job on the blocking pool with a deadline of now + B,
// waits for it a grace beyond that deadline, feeds the measured speeds back into the
// calibration, and accepts the answer only when it finished in time, before its cap, and kept
// the transcript's length within 0.3–1.6×. Every other way out is logged, with the message that
// the raw transcript is delivered, and answers nothing; an answer equal to the trimmed
// transcript answers nothing silently.
//
// Why the grace: the run checks its deadline only between steps (one prompt chunk or one answer
// token), so a wait that ends exactly at the deadline almost always beats the run's own
// out-of-time return, and the speeds that would let the next run plan better are lost. The wait
// lasts one slow step past the deadline, so an over-running run ends through its out-of-time
// answer and still feeds the calibration; a job stuck inside a step (a model load) is still
// given up on. A job that is given up on runs to its next check unobserved.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "normalize/calibration.h"
#include "normalize/cleanup_model_run.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "settings/settings.h"

namespace quillet {

// What the job runs: the model run for the transcript copy, the styling and the deadline.
using CleanupJob = std::function<Result<CleanupRun>(
    const std::string& transcript, CleanupStyling styling, platform::Instant deadline)>;

// The model run on the process-wide slot.
CleanupJob model_cleanup_job();

// How long past the deadline the wait lasts, from the rates the budget was planned with: one
// prompt chunk at the prefill rate (or one answer step, if slower), twice over for a machine
// that is busier than when it was measured, and at least half a second.
double cleanup_wait_grace(const Rates& rates);

// `ceiling` is C (shown in the cap message), `budget_s` is B.
asio::awaitable<std::optional<std::string>> run_timed_cleanup(std::string_view transcript,
                                                              CleanupStyling styling,
                                                              std::uint64_t ceiling,
                                                              double budget_s, double grace_s,
                                                              CleanupJob job);

// The judging alone, for a run that answered: calibration feedback, then the guards.
std::optional<std::string> judge_cleanup_run(CleanupRun run, std::string_view transcript,
                                             std::uint64_t ceiling, double budget_s);

// Unicode scalar values in `text` (ill-formed bytes count one each).
std::uint64_t count_characters(std::string_view text);

}  // namespace quillet
