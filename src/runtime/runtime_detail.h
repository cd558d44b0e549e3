#pragma once
// The machinery behind the asynchronous runtime (runtime/runtime.h): how a job's or task's outcome
// travels to whoever waits for it, the futures' shared state and its producing side, the race of
// a job against a timer, and the contexts the runtime drains at shutdown. Nothing here is for use
// outside the runtime.

#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillet::runtime {

class Runtime;
template <class T>
class Future;

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<asio::awaitable<T, Executor>> : std::true_type {};

// Jobs without a value travel through the same machinery as a std::monostate.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class R>
struct TimedResultOf {
  using type = std::optional<R>;
};
template <>
struct TimedResultOf<void> {
  using type = bool;
};

// ShutDown, made where the class is known: the futures below settle with it.
std::exception_ptr shut_down_error();

// How a job or task ended: an exception, or else its value (nothing for a timed-out wait).
// Exceptions travel inside it rather than as a handler argument of their own: asio keeps such an
// argument alive until the resumed task next suspends, and an exception that another thread
// also holds is a race to ThreadSanitizer (see Future).
template <class Value>
struct Outcome {
  Outcome() = default;  // neither: a timed-out wait
  Outcome(std::exception_ptr e, std::optional<Value> v)
      : error(std::move(e)), value(std::move(v)) {}
  std::exception_ptr error;
  std::optional<Value> value;
};

// The state a Future shares with the work that fulfils it.
template <class T>
struct FutureState {
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::exception_ptr error;
  std::optional<Stored<T>> value;

  // The first outcome wins: the work finishing and shutdown may race. A late outcome is dropped
  // here, never having been seen by anyone else.
  void put(Outcome<Stored<T>> outcome) {
    std::unique_lock lock(mutex);
    if (ready) {
      return;
    }
    error = std::move(outcome.error);
    value = std::move(outcome.value);
    ready = true;
    lock.unlock();
    ready_cv.notify_all();
  }

  void put_shutdown() {
    std::unique_lock lock(mutex);
    if (ready) {
      return;
    }
    error = shut_down_error();
    ready = true;
    lock.unlock();
    ready_cv.notify_all();
  }
};

template <class T>
class Pending;

// The producing side of a Future. The runtime keeps a weak reference to each one so that shutdown
// can settle those whose work it abandons: a thread blocked on such a future (possibly a blocking
// job that shutdown is about to join) must wake up, not hang.
class PendingBase {
 public:
  explicit PendingBase(Runtime& owner) : owner_(owner) {}
  PendingBase(const PendingBase&) = delete;
  PendingBase& operator=(const PendingBase&) = delete;
  virtual ~PendingBase();
  virtual void abandon() = 0;

 private:
  Runtime& owner_;
};

template <class T>
class Pending final : public PendingBase {
 public:
  explicit Pending(Runtime& owner)
      : PendingBase(owner), state_(std::make_shared<FutureState<T>>()) {}
  // Work destroyed without an outcome (a task or job that shutdown dropped) still releases its
  // waiter.
  ~Pending() override { state_->put_shutdown(); }

  Future<T> future() const { return Future<T>(state_); }
  void settle(Outcome<Stored<T>> outcome) { state_->put(std::move(outcome)); }
  void abandon() override { state_->put_shutdown(); }

 private:
  std::shared_ptr<FutureState<T>> state_;
};

// Awaits `task` and hands its outcome to `pending`. The value is set from inside the task, so
// any type works, also ones that cannot be default-constructed.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<Pending<T>> pending) {
  std::exception_ptr error;
  std::optional<Stored<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  pending->settle(Outcome<Stored<T>>(std::move(error), std::move(value)));
}

// Calls the factory and awaits the task it makes, keeping the factory alive meanwhile.
template <class F>
std::invoke_result_t<F&> invoke_owned(F factory) {
  co_return co_await factory();
}

// Marks the calling thread as running a blocking job of `runtime` for the scope.
class JobScope {
 public:
  explicit JobScope(Runtime* runtime);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  Runtime* saved_runtime_;
  bool saved_worker_;
};

// A job racing a timer; whichever comes first resumes the awaiting task, the other finds the race
// settled. Owned jointly by the timer's wait, the job and the job's completion, so it stays valid
// however long the job outlives the task that waited for it.
//
// The job's outcome is kept here the moment the job ends, before its completion reaches the
// executor: a timer that fires in between finds it and settles with it, so an answer that is
// ready when the limit passes wins over the limit.
template <class Handler, class Value>
struct Race {
  explicit Race(Handler h)
      : executor(asio::get_associated_executor(h)), timer(executor), handler(std::move(h)) {}

  // On the pool, as the job ends.
  void finish(Outcome<Value> outcome) {
    std::lock_guard lock(mutex);
    finished.emplace(std::move(outcome));
  }
  // On the executor: the job's completion.
  void settle_finished() {
    if (auto outcome = take_finished()) {
      settle(std::move(*outcome));
    }
  }
  // On the executor: the limit passed. The job's outcome when it has one, else nothing.
  void time_out() {
    auto outcome = take_finished();
    settle(outcome ? std::move(*outcome) : Outcome<Value>());
  }

  const asio::associated_executor_t<Handler> executor;
  asio::steady_timer timer;
  Handler handler;

 private:
  void settle(Outcome<Value> outcome) {
    if (!settled.exchange(true, std::memory_order_acq_rel)) {
      std::move(handler)(std::move(outcome));
    }
  }
  std::optional<Outcome<Value>> take_finished() {
    std::lock_guard lock(mutex);
    return std::exchange(finished, std::nullopt);
  }

  std::atomic<bool> settled{false};
  std::mutex mutex;
  std::optional<Outcome<Value>> finished;
};

// io_context and thread_pool destroy the work they never ran only in their destructors; shutdown
// needs that to happen at a moment of its choosing (see Runtime::shutdown).
class TaskContext : public asio::io_context {
 public:
  void drain() { shutdown(); }
};

class BlockingPool : public asio::thread_pool {
 public:
  explicit BlockingPool(std::size_t threads) : asio::thread_pool(threads) {}
  void drain() { shutdown(); }
};

}  // namespace detail

}  // namespace quillet::runtime
