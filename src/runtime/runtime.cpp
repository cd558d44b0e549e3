#include "runtime/runtime.h"

#include "platform/log.h"

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>

namespace quillet::runtime {

namespace {

// Which runtime the current thread works for, and whether as one of its workers (in a task) or
// in one of its blocking jobs. Lets the free functions find the right runtime and lets the
// runtime refuse waits on itself that could never end.
struct ThreadRole {
  Runtime* runtime = nullptr;
  bool worker = false;
};
thread_local ThreadRole tls_role;

constexpr std::size_t BLOCKING_THREADS = 32;

void report_task_failure(std::exception_ptr error) {
  if (!error) {
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    platform::log_line(std::string("task failed: ") + e.what());
  } catch (...) {
    platform::log_line("task failed: unknown exception");
  }
}

// Catches inside the task, on its own thread, rather than in co_spawn's completion handler: asio
// hands that handler a copy of the exception and may run it on another worker while the copy is
// still being released here, which ThreadSanitizer cannot tell from a race.
asio::awaitable<void> guarded(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    report_task_failure(std::current_exception());
  }
}

}  // namespace

namespace detail {

std::exception_ptr shut_down_error() {
  return std::make_exception_ptr(ShutDown());
}

PendingBase::~PendingBase() {
  owner_.forget(this);
}

JobScope::JobScope(Runtime* runtime)
    : saved_runtime_(tls_role.runtime), saved_worker_(tls_role.worker) {
  tls_role = {runtime, false};
}

JobScope::~JobScope() {
  tls_role = {saved_runtime_, saved_worker_};
}

}  // namespace detail

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : pool_(std::max<std::size_t>(1, blocking_threads)) {
  keep_running_.emplace(io_.get_executor());
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, task_threads); ++i) {
      workers_.emplace_back([this] { work(); });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::work() {
  tls_role = {this, true};
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // Only a handler of our own could throw here; the worker must survive it all the same.
      report_task_failure(std::current_exception());
    }
  }
}

void Runtime::launch(asio::awaitable<void> task) {
  asio::post(io_, [this, task = guarded(std::move(task))]() mutable {
    asio::co_spawn(io_, std::move(task), asio::detached);
  });
}

void Runtime::spawn(asio::awaitable<void> task) {
  admit(nullptr, [&] { launch(std::move(task)); });
}

void Runtime::forget(const detail::PendingBase* pending) {
  std::lock_guard lock(mutex_);
  pending_.erase(pending);
}

void Runtime::abandon_pending() {
  std::vector<std::shared_ptr<detail::PendingBase>> alive;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, weak] : pending_) {
      if (auto pending = weak.lock()) {
        alive.push_back(std::move(pending));
      }
    }
    pending_.clear();
  }
  // Outside the lock: releasing the last reference runs ~PendingBase, which takes it.
  for (auto& pending : alive) {
    pending->abandon();
  }
}

void Runtime::shutdown() {
  if (on_own_thread()) {
    throw std::logic_error("shutdown called from a task or blocking job of the same runtime");
  }
  std::lock_guard once(shutdown_mutex_);
  if (shut_down_) {
    return;
  }
  shut_down_ = true;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }

  // No task runs once the workers are back.
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) {
    worker.join();
  }
  workers_.clear();

  // Wake everyone waiting on a future of ours before joining the pool: a running job may be one
  // of them, and the join would wait for it forever.
  abandon_pending();
  pool_.stop();
  pool_.join();

  // Now that no thread of ours runs, destroy what never ran: first the dropped jobs (they may
  // hold tasks, whose destruction goes through the task context), then the abandoned tasks.
  pool_.drain();
  io_.drain();
}

bool Runtime::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return !accepting_;
}

bool Runtime::on_worker_thread() const {
  return tls_role.runtime == this && tls_role.worker;
}

bool Runtime::on_own_thread() const {
  return tls_role.runtime == this;
}

Runtime& runtime() {
  static Runtime instance(std::max(2u, std::thread::hardware_concurrency()), BLOCKING_THREADS);
  return instance;
}

Runtime& current() {
  return tls_role.runtime ? *tls_role.runtime : runtime();
}

asio::awaitable<void> sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quillet::runtime
