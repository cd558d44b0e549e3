#pragma once
// The timed model run of a "pro" clean-up and the judging of its answer.
//
// `run_timed_cleanup` starts the run as a job on the blocking pool with a deadline of now + B,
// waits for it no longer than B (the timer starts a moment after the deadline was set), feeds the
// measured speeds back into the calibration, and accepts the answer only when it finished in
// time, before its cap, and kept the transcript's length within 0.3–1.6×. An answer that is ready
// when the wait's limit passes counts as an answer. Every other way out is logged, with the
// message that the raw transcript is delivered, and answers nothing; an answer equal to the
// trimmed transcript answers nothing silently. A job that is given up on runs to its next
// deadline check unobserved: the caller has its result about B seconds after the start, whatever
// the job does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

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

// `ceiling` is C (shown in the cap message), `budget_s` is B.
asio::awaitable<std::optional<std::string>> run_timed_cleanup(std::string_view transcript,
                                                              CleanupStyling styling,
                                                              std::uint64_t ceiling,
                                                              double budget_s, CleanupJob job);

// The judging alone, for a run that answered: calibration feedback, then the guards.
std::optional<std::string> judge_cleanup_run(CleanupRun run, std::string_view transcript,
                                             std::uint64_t ceiling, double budget_s);

// Unicode scalar values in `text` (ill-formed bytes count one each).
std::uint64_t count_characters(std::string_view text);

}  // namespace quillet
