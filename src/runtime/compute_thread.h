#pragma once
// The one thread that runs the tensor library's computations (the speech engine's model loads,
// voice activity and transcriptions, the clean-up model's runs), one after the other, in the
// order they were asked for.
//
// The tensor library computes on OpenMP, and OpenMP gives every thread that starts parallel work
// a worker team of its own. Run from whichever thread of the blocking pool picked up the job,
// each of those threads grew a team, the process soon held more compute threads than cores,
// and OpenMP then stops spinning at its barriers and parks its workers in the kernel between the
// library's many small steps: a transcription took twice as long as on a plain thread. With every
// computation on this one long-lived thread there is a single team, sized for the cores.
//
// Callers block until their job has run (from the runtime: inside a blocking job, so that no
// task worker waits). A job asked for from the compute thread itself runs at once.
// Jobs never overlap, so two transcriptions asked for together run one after the other, each on
// every core. The thread, "ql-compute", starts on first use and lives as long as the process.
//
// Only computation belongs here: a job that waits for a lock or reads files holds up every
// transcription queued behind it. A long job whose result may no longer be wanted asks
// `compute_jobs_waiting` between its steps, so that it can give the thread up to the next one.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillet::runtime {

namespace detail {
// Queues `job` for the compute thread (started on first use).
void post_compute_job(std::function<void()> job);
bool on_compute_thread();
}  // namespace detail

// Queues `job` and returns at once; nobody waits for it. An exception from it is logged.
void post_to_compute_thread(std::function<void()> job);

// True while at least one job is queued behind the one that runs (cheap: one atomic read; it
// never starts the thread).
bool compute_jobs_waiting();

// Runs `job` on the compute thread and waits for it; its value comes back, or its exception is
// rethrown here.
template <class F>
std::invoke_result_t<F&> run_on_compute_thread(F job) {
  using R = std::invoke_result_t<F&>;
  if (detail::on_compute_thread()) {
    return job();
  }

  struct Slot {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto slot = std::make_shared<Slot>();
  // The job is moved into a shared holder: std::function wants a copyable callable.
  auto held = std::make_shared<F>(std::move(job));
  detail::post_compute_job([slot, held] {
    std::exception_ptr error;
    decltype(slot->value) value;
    try {
      if constexpr (std::is_void_v<R>) {
        (*held)();
        value.emplace(true);
      } else {
        value.emplace((*held)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(slot->mutex);
    slot->error = std::move(error);
    slot->value = std::move(value);
    slot->done = true;
    slot->done_cv.notify_all();
  });

  std::unique_lock lock(slot->mutex);
  slot->done_cv.wait(lock, [&] { return slot->done; });
  // Taken out of the slot, so that the exception belongs to this thread alone from here on.
  if (std::exception_ptr error = std::move(slot->error)) {
    lock.unlock();
    std::rethrow_exception(std::move(error));
  }
  if constexpr (!std::is_void_v<R>) {
    return std::move(*slot->value);
  }
}

}  // namespace quillet::runtime
