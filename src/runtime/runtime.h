#pragma once
// The asynchronous runtime: tasks, the blocking pool and timers.
//
// A task is a C++20 coroutine (asio::awaitable) run by a few worker threads. Tasks must never
// block those threads: anything that waits on the outside world (transcription, a paste that may
// take many seconds, file I/O) is a blocking job, run on a pool with many threads so that long
// jobs cannot starve each other, and awaited from the task without holding a worker.
//
// There is one process-wide runtime (runtime()); tests build their own. The free functions just
// below act on the runtime of the calling thread (a task or a blocking job of it), else on the
// process-wide one, so code written against them runs unchanged inside a test's runtime.
//
// Every future the runtime hands out is settled, at the latest by shutdown(): with the result, or
// with ShutDown. Nothing waiting on the runtime is left hanging when it stops.
//
// Beware of g++ 12: inside a coroutine, a lambda with captures (or any braced temporary) written
// within a co_await expression has its captures destroyed twice. Name the job first:
//   auto job = [path] { return read(path); };
//   auto text = co_await runtime::blocking(std::move(job));

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/runtime_detail.h"

namespace quillet::runtime {

// A function that makes a task, e.g. a lambda coroutine. Prefer passing the lambda itself over
// calling it: the runtime keeps the lambda, and so its captures, alive until the task ends, where
// `spawn(lambda())` would leave the running coroutine with captures that are already gone.
template <class F>
concept TaskFactory = std::invocable<F&> && detail::IsAwaitable<std::invoke_result_t<F&>>::value;

template <class F>
concept VoidTaskFactory =
    TaskFactory<F> && std::same_as<std::invoke_result_t<F&>, asio::awaitable<void>>;

// A blocking job: a plain function. A coroutine here would be a mistake (it would "run" on the
// pool only up to its first suspension), so they are refused at compile time.
template <class F>
concept BlockingJob = std::invocable<F&> && !TaskFactory<F>;

template <class F>
using JobResult = std::remove_cvref_t<std::invoke_result_t<F&>>;

// What a timed wait for a job yields: its value, or nothing when the limit came first; for jobs
// without a value, whether they finished in time.
template <class F>
using TimedResult = typename detail::TimedResultOf<JobResult<F>>::type;

// ---- The runtime as the program's code uses it ------------------------------------------------
//
// The free functions act on current(): the runtime of the calling task or blocking job, else the
// process-wide one. Each does what the Runtime member of the same name does (see below).

// The process-wide runtime, started on first use: max(2, logical cores) workers and a blocking
// pool of 32 threads. It shuts down when the program ends, or earlier by shutdown().
Runtime& runtime();

// The runtime the calling thread works for (inside a task or a blocking job), else runtime().
Runtime& current();

// Suspends the calling task for `delay` without holding its thread.
asio::awaitable<void> sleep(std::chrono::milliseconds delay);

// A detached task; see Runtime::spawn.
inline void spawn(asio::awaitable<void> task);
template <VoidTaskFactory F>
void spawn(F factory);
// A task whose result a thread that is not a task waits for; see Runtime::spawn_with_result.
template <class Task>
auto spawn_with_result(Task task);
// Runs a task and waits for it, from a thread that is not a worker; see Runtime::block_on.
template <class Task>
auto block_on(Task task);
// A blocking job awaited from a task; see Runtime::blocking.
template <BlockingJob F>
asio::awaitable<JobResult<F>> blocking(F job);
// A blocking job for a thread that is not a task; see Runtime::submit_blocking.
template <BlockingJob F>
Future<JobResult<F>> submit_blocking(F job);
// A blocking job awaited for at most `limit`; see Runtime::blocking_for.
template <BlockingJob F>
asio::awaitable<TimedResult<F>> blocking_for(F job, std::chrono::milliseconds limit);
// `fn` on a worker after `delay`; see Runtime::run_after.
template <class F>
void run_after(std::chrono::milliseconds delay, F fn);

// ---- Futures and the runtime itself -------------------------------------------------------------

// What futures (and block_on) carry for work that will never finish because the runtime was shut
// down first.
class ShutDown : public std::runtime_error {
 public:
  ShutDown() : std::runtime_error("the runtime is shut down") {}
};

// A result to come from the runtime, for threads that are not tasks (a task co_awaits instead:
// waiting here would hold its worker); used like std::future.
// std::future would do, except that it keeps its own reference to a stored exception, which the
// producing thread may then be the last to release: the exception's reference count lives in the
// uninstrumented C++ runtime, so ThreadSanitizer sees the release as racing with the waiter's
// what(). get() takes the exception out, so once handed over it belongs to the waiter alone.
template <class T>
class Future {
 public:
  Future() = default;

  bool valid() const { return state_ != nullptr; }

  void wait() const {
    std::unique_lock lock(checked()->mutex);
    state_->ready_cv.wait(lock, [&] { return state_->ready; });
  }

  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    std::unique_lock lock(checked()->mutex);
    return state_->ready_cv.wait_for(lock, timeout, [&] { return state_->ready; })
               ? std::future_status::ready
               : std::future_status::timeout;
  }

  // Waits, then returns the value or rethrows the exception. Once only: the future is empty
  // afterwards.
  T get() {
    checked();
    std::shared_ptr<detail::FutureState<T>> state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->ready_cv.wait(lock, [&] { return state->ready; });
    if (state->error) {
      std::exception_ptr error = std::move(state->error);
      lock.unlock();
      std::rethrow_exception(std::move(error));
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*state->value);
    }
  }

 private:
  template <class>
  friend class detail::Pending;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  detail::FutureState<T>* checked() const {
    if (!state_) {
      throw std::future_error(std::future_errc::no_state);
    }
    return state_.get();
  }

  std::shared_ptr<detail::FutureState<T>> state_;
};

class Runtime {
 public:
  // `task_threads` workers run the tasks; `blocking_threads` run blocking jobs. Both at least 1.
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  // Shuts down (see shutdown()); must not run on a thread of this runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // For timers and strands of a caller's own. Valid as long as the runtime exists.
  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Starts a detached task. It never runs inline in the caller. An exception escaping it is
  // logged as "[quillet] task failed: ..." and goes no further. After shutdown: nothing happens.
  void spawn(asio::awaitable<void> task);
  template <VoidTaskFactory F>
  void spawn(F factory) {
    spawn(detail::invoke_owned(std::move(factory)));
  }

  // Starts a task and hands its result (or exception) to a future, for threads that are not
  // tasks. After shutdown, or if shutdown abandons the task, the future holds ShutDown.
  template <class T>
  Future<T> spawn_with_result(asio::awaitable<T> task);
  template <TaskFactory F>
  auto spawn_with_result(F factory) {
    return spawn_with_result(detail::invoke_owned(std::move(factory)));
  }

  // Runs a task and waits for its result; its exceptions are rethrown here. Only for threads that
  // are not workers of this runtime (a worker waiting here could be the one the task needs); from
  // a worker it throws std::logic_error instead. Blocking jobs may use it.
  template <class T>
  T block_on(asio::awaitable<T> task);
  template <TaskFactory F>
  auto block_on(F factory) {
    return block_on(detail::invoke_owned(std::move(factory)));
  }

  // Runs `job` on the blocking pool; the awaiting task resumes on a worker of its own with the
  // job's value, or with the job's exception rethrown. The worker is free meanwhile.
  template <BlockingJob F>
  asio::awaitable<JobResult<F>> blocking(F job);

  // Runs `job` on the blocking pool for a thread that is not a task. After shutdown, or if
  // shutdown drops the job before it started, the future holds ShutDown.
  template <BlockingJob F>
  Future<JobResult<F>> submit_blocking(F job);

  // Like blocking(), but waits at most `limit`: then the task resumes with nothing (false for jobs
  // without a value) while the job keeps running to its end, its outcome dropped. A job that has
  // ended by the time the limit is acted on wins over it. The job may
  // thus outlive the task that started it: capture by value what it uses. An exception from the
  // job within the limit is rethrown into the task.
  template <BlockingJob F>
  asio::awaitable<TimedResult<F>> blocking_for(F job, std::chrono::milliseconds limit);

  // Calls `fn` on a worker after `delay`, from any thread. An exception from it is logged as a
  // failed task.
  template <class F>
  void run_after(std::chrono::milliseconds delay, F fn);

  // Stops taking work, abandons the tasks (their coroutine frames are destroyed), drops the jobs
  // not yet started, waits for the running ones to end (a job cannot be interrupted), and joins
  // every thread. Idempotent; a concurrent second call waits for the first. Must not be called
  // from a task or a blocking job of this runtime (std::logic_error).
  void shutdown();
  bool is_shut_down() const;

  // True on this runtime's worker threads, i.e. inside its tasks (not in its blocking jobs).
  bool on_worker_thread() const;
  // True inside a task or a blocking job of this runtime.
  bool on_own_thread() const;

 private:
  friend class detail::PendingBase;

  void work();
  // Starts a task on a worker later, never inline; called under the admission lock.
  void launch(asio::awaitable<void> task);
  void forget(const detail::PendingBase* pending);
  void abandon_pending();

  // Under the admission lock: refuses when shut down; otherwise registers `pending` (if any) and
  // calls `post`, so that nothing reaches the contexts after shutdown has closed them.
  template <class Post>
  bool admit(const std::shared_ptr<detail::PendingBase>& pending, Post&& post);

  // Runs `job` on the pool and passes its outcome to `done` there.
  template <class F, class Done>
  void run_on_pool(F job, Done done);

  // Declared before the contexts: the work those destroy refers back to these.
  mutable std::mutex mutex_;
  bool accepting_ = true;
  std::unordered_map<const detail::PendingBase*, std::weak_ptr<detail::PendingBase>> pending_;
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;  // guarded by shutdown_mutex_

  // The pool after the task context: its dropped jobs hold tasks' handlers, and those must go
  // while the task context still exists.
  detail::TaskContext io_;
  detail::BlockingPool pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
};

// ---- Definitions
// ---------------------------------------------------------------------------------

inline void spawn(asio::awaitable<void> task) {
  current().spawn(std::move(task));
}
template <VoidTaskFactory F>
void spawn(F factory) {
  current().spawn(std::move(factory));
}
template <class Task>
auto spawn_with_result(Task task) {
  return current().spawn_with_result(std::move(task));
}
template <class Task>
auto block_on(Task task) {
  return current().block_on(std::move(task));
}
template <BlockingJob F>
asio::awaitable<JobResult<F>> blocking(F job) {
  return current().blocking(std::move(job));
}
template <BlockingJob F>
Future<JobResult<F>> submit_blocking(F job) {
  return current().submit_blocking(std::move(job));
}
template <BlockingJob F>
asio::awaitable<TimedResult<F>> blocking_for(F job, std::chrono::milliseconds limit) {
  return current().blocking_for(std::move(job), limit);
}
template <class F>
void run_after(std::chrono::milliseconds delay, F fn) {
  current().run_after(delay, std::move(fn));
}

template <class Post>
bool Runtime::admit(const std::shared_ptr<detail::PendingBase>& pending, Post&& post) {
  std::lock_guard lock(mutex_);
  if (!accepting_) {
    return false;
  }
  if (pending) {
    pending_.emplace(pending.get(), pending);
  }
  std::forward<Post>(post)();
  return true;
}

template <class F, class Done>
void Runtime::run_on_pool(F job, Done done) {
  asio::post(pool_, [this, job = std::move(job), done = std::move(done)]() mutable {
    detail::JobScope scope(this);
    std::exception_ptr error;
    std::optional<detail::Stored<JobResult<F>>> value;
    try {
      if constexpr (std::is_void_v<JobResult<F>>) {
        job();
        value.emplace();
      } else {
        value.emplace(job());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // An exception leaving a pool thread would end the process; handing over the outcome can
    // only fail for want of memory, and then the waiter is released by shutdown at the latest.
    try {
      done(detail::Outcome<detail::Stored<JobResult<F>>>(std::move(error), std::move(value)));
    } catch (...) {
    }
  });
}

template <class T>
Future<T> Runtime::spawn_with_result(asio::awaitable<T> task) {
  auto pending = std::make_shared<detail::Pending<T>>(*this);
  Future<T> future = pending->future();
  bool admitted = admit(pending, [&] { launch(detail::deliver(std::move(task), pending)); });
  if (!admitted) {
    pending->abandon();
  }
  return future;
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if (on_worker_thread()) {
    throw std::logic_error("block_on called from a task of the same runtime");
  }
  return spawn_with_result(std::move(task)).get();
}

template <BlockingJob F>
asio::awaitable<JobResult<F>> Runtime::blocking(F job) {
  using Done = detail::Outcome<detail::Stored<JobResult<F>>>;
  auto start = [this](auto handler, F f) {
    auto executor = asio::get_associated_executor(handler);
    run_on_pool(std::move(f), [executor, handler = std::move(handler)](Done outcome) mutable {
      // Back to the task's own executor: the task must not go on running on the pool.
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  Done outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Done)>(
      std::move(start), asio::use_awaitable, std::move(job));
  if (outcome.error) {
    std::rethrow_exception(std::move(outcome.error));
  }
  if constexpr (!std::is_void_v<JobResult<F>>) {
    co_return std::move(*outcome.value);
  }
}

template <BlockingJob F>
Future<JobResult<F>> Runtime::submit_blocking(F job) {
  using R = JobResult<F>;
  auto pending = std::make_shared<detail::Pending<R>>(*this);
  Future<R> future = pending->future();
  bool admitted = admit(pending, [&] {
    run_on_pool(std::move(job), [pending](detail::Outcome<detail::Stored<R>> outcome) {
      pending->settle(std::move(outcome));
    });
  });
  if (!admitted) {
    pending->abandon();
  }
  return future;
}

template <BlockingJob F>
asio::awaitable<TimedResult<F>> Runtime::blocking_for(F job, std::chrono::milliseconds limit) {
  using Value = detail::Stored<JobResult<F>>;
  using Done = detail::Outcome<Value>;
  auto start = [this, limit](auto handler, F f) {
    using State = detail::Race<decltype(handler), Value>;
    auto state = std::make_shared<State>(std::move(handler));
    state->timer.expires_after(limit);
    state->timer.async_wait([state](const asio::error_code& ec) {
      if (!ec) {
        state->time_out();
      }
    });
    run_on_pool(std::move(f), [state](Done outcome) {
      state->finish(std::move(outcome));
      // Settle on the task's executor, where the timer lives too.
      asio::post(state->executor, [state] {
        state->timer.cancel();
        state->settle_finished();
      });
    });
  };
  Done outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Done)>(
      std::move(start), asio::use_awaitable, std::move(job));
  if (outcome.error) {
    std::rethrow_exception(std::move(outcome.error));
  }
  if constexpr (std::is_void_v<JobResult<F>>) {
    co_return outcome.value.has_value();
  } else {
    co_return std::move(outcome.value);
  }
}

template <class F>
void Runtime::run_after(std::chrono::milliseconds delay, F fn) {
  spawn([delay, fn = std::move(fn)]() mutable -> asio::awaitable<void> {
    co_await quillet::runtime::sleep(delay);
    fn();
  });
}

}  // namespace quillet::runtime
