/*
 * Runs one clean-up job against a time budget and turns each way it can end into either a text to
 * deliver or nothing. The coroutine hands the job to the blocking pool, then sorts the ending in
 * turn: an exception, no answer in time, an error result, or a run to be judged. Judging first
 * stores the run's speeds for later planning, then applies the guards. The only state shared
 * between calls here is the task counter, which is atomic.
 */
#include "normalize/cleanup_outcome.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "normalize/calibration.h"
#include "normalize/cleanup_log.h"
#include "runtime/runtime.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

constexpr std::uint64_t FEEDBACK_MIN_TOKENS = 7;
constexpr double RATIO_LOW = 0.3;
constexpr double RATIO_HIGH = 1.6;

// Task numbers for the job-died texts: process-wide, one per started job.
std::atomic<std::uint64_t> next_task_number{1};

// Rounds to the nearest nanosecond, so 2.5 becomes 2,500,000,000; the product must fit a signed
// 64-bit count.
std::chrono::nanoseconds seconds_to_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

void log_failure(std::string_view reason) {
  log_cleanup_line(fmt::format("cleanup failed ({}) — delivering the raw transcript", reason));
}

// Why a job ended abnormally, in the words of the log line.
std::string died_text(std::uint64_t task, std::exception_ptr error) {
  // Rethrowing is how the stored exception gets its type back. ShutDown is caught first so that it
  // reads as a cancellation.
  try {
    std::rethrow_exception(std::move(error));
  } catch (const runtime::ShutDown&) {
    return fmt::format("task {} was cancelled", task);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message \"{}\"", task,
                       escape_for_display(e.what(), false));
  } catch (...) {
    return fmt::format("task {} panicked", task);
  }
}

}  // namespace

CleanupJob model_cleanup_job() {
  // The slot is looked up when the job runs, not when it is made.
  return [](const std::string& transcript, CleanupStyling styling, platform::Instant deadline) {
    return run_cleanup_model(cleanup_model(), transcript, styling, deadline);
  };
}

std::uint64_t count_characters(std::string_view text) {
  // Every byte that does not continue a sequence starts a character.
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have 10 as their top bits: "é" is C3 A9, where C3 counts and A9 does not,
    // giving one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::optional<std::string> judge_cleanup_run(CleanupRun run, std::string_view transcript,
                                             std::uint64_t ceiling, double budget_s) {
  // This comes before the guards so that a rejected run still teaches its speeds. From 8 tokens on
  // both speeds are kept, even after a time-out; a timed-out run with fewer keeps only the prefill
  // speed, and a short run that was in time keeps nothing.
  if (run.tokens > FEEDBACK_MIN_TOKENS) {
    save_calibration(run.prefill_tps, run.decode_tps);
  } else if (run.out_of_time) {
    save_calibration(run.prefill_tps, std::nullopt);
  }

  if (run.out_of_time) {
    log_cleanup_line(fmt::format(
        "cleanup ran out of its {:.0f}s budget after {} tokens — delivering the raw transcript "
        "(the measurement is kept, so the next one plans for it)",
        budget_s, run.tokens));
    return std::nullopt;
  }
  if (!run.finished) {
    log_cleanup_line(fmt::format(
        "cleanup ran to its {}-token ceiling without finishing a sentence — delivering the raw "
        "transcript",
        ceiling));
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(transcript);
  const std::uint64_t a = count_characters(trim_white_space(run.answer));
  const std::uint64_t b = count_characters(trimmed);
  // The floor of 1 avoids dividing by zero for a blank transcript. With 100 characters in, 30 to
  // 160 out pass, while 20 give 0.2 and are refused.
  const double ratio = static_cast<double>(a) / static_cast<double>(std::max<std::uint64_t>(b, 1));
  if (ratio < RATIO_LOW || ratio > RATIO_HIGH) {
    log_cleanup_line(
        fmt::format("cleanup produced {} characters from {} — outside the {}–{}× range, so the raw "
                    "transcript is what gets delivered",
                    a, b, RATIO_LOW, RATIO_HIGH));
    return std::nullopt;
  }
  if (run.answer == trimmed) {
    return std::nullopt;
  }
  return std::move(run.answer);
}

asio::awaitable<std::optional<std::string>> run_timed_cleanup(std::string_view transcript,
                                                              CleanupStyling styling,
                                                              std::uint64_t ceiling,
                                                              double budget_s, CleanupJob job) {
  const auto budget = seconds_to_duration(budget_s);
  const platform::Instant deadline = platform::monotonic_now() + budget;
  const std::uint64_t task = next_task_number.fetch_add(1);
  // The job owns its copy because it can outlive this coroutine once the wait gives up. The
  // coroutine itself reads the caller's view again when judging, so those bytes must stay alive
  // until it finishes.
  auto work = [copy = std::string(transcript), styling, deadline, job = std::move(job)] {
    return job(copy, styling, deadline);
  };
  // The wait's timer starts now, a moment after the deadline was set, and lasts B as well.
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(budget);

  std::optional<Result<CleanupRun>> outcome;
  std::exception_ptr died;
  try {
    outcome = co_await runtime::blocking_for(std::move(work), limit);
  } catch (...) {
    died = std::current_exception();
  }
  // Tested before the empty outcome, since an exception leaves that empty too and would otherwise
  // be logged as a time-out.
  if (died) {
    log_failure(fmt::format("the cleanup task died: {}", died_text(task, died)));
    co_return std::nullopt;
  }
  if (!outcome) {
    log_failure(fmt::format("no answer within {:.0f}s", budget_s));
    co_return std::nullopt;
  }
  if (!outcome->ok()) {
    log_failure(outcome->error());
    co_return std::nullopt;
  }
  co_return judge_cleanup_run(std::move(outcome->value()), transcript, ceiling, budget_s);
}

}  // namespace quillet
