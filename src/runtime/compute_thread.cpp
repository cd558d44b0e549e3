#include "runtime/compute_thread.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>

#include "platform/log.h"
#include "platform/thread_name.h"

namespace quillet::runtime {

namespace {

thread_local bool tls_compute_thread = false;
// Jobs queued and not yet taken, mirrored out of the queue for `compute_jobs_waiting`.
std::atomic<std::size_t> queued_jobs{0};

class ComputeThread {
 public:
  ComputeThread() : thread_([this] { serve(); }) {}

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      queued_jobs.store(jobs_.size(), std::memory_order_relaxed);
    }
    ready_cv_.notify_one();
  }

 private:
  [[noreturn]] void serve() {
    tls_compute_thread = true;
    platform::set_current_thread_name("ql-compute");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_jobs.store(jobs_.size(), std::memory_order_relaxed);
      }
      try {
        job();
      } catch (const std::exception& e) {
        platform::log_line(std::string("compute job failed: ") + e.what());
      } catch (...) {
        platform::log_line("compute job failed: unknown exception");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::thread thread_;
};

// Never destroyed: the thread serves until the process ends, and a job may still be running
// while static objects are torn down.
ComputeThread& compute_thread() {
  static auto* instance = new ComputeThread;
  return *instance;
}

}  // namespace

namespace detail {

void post_compute_job(std::function<void()> job) {
  compute_thread().post(std::move(job));
}

bool on_compute_thread() {
  return tls_compute_thread;
}

}  // namespace detail

void post_to_compute_thread(std::function<void()> job) {
  detail::post_compute_job(std::move(job));
}

bool compute_jobs_waiting() {
  return queued_jobs.load(std::memory_order_relaxed) > 0;
}

}  // namespace quillet::runtime
