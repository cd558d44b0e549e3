// The compute thread: every job on one and the same thread, in the order asked for, with its
// value or exception handed back to the waiting caller.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/compute_thread.h"
#include "runtime/runtime.h"

namespace {

using namespace quillet;

TEST(ComputeThread, RunsEveryJobOnOneThreadInOrder) {
  // Asked for from many threads at once, as pool jobs do.
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      runtime::run_on_compute_thread([&] {
        std::lock_guard lock(mutex);
        ran_on.push_back(std::this_thread::get_id());
      });
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  ASSERT_EQ(ran_on.size(), 8u);
  for (const auto& id : ran_on) {
    EXPECT_EQ(id, ran_on.front());
  }
  EXPECT_NE(ran_on.front(), std::this_thread::get_id());

  // Queued jobs run in turn; a job waiting inside a compute job runs at once instead of waiting
  // for itself.
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    runtime::post_to_compute_thread([&order, i] { order.push_back(i); });
  }
  const int inner = runtime::run_on_compute_thread([&] {
    order.push_back(3);
    return runtime::run_on_compute_thread([] { return 42; });
  });
  EXPECT_EQ(inner, 42);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// What a long job asks to know whether it holds anybody up: only jobs queued behind it count,
// not the one that runs.
TEST(ComputeThread, TellsWhetherJobsWaitBehindTheOneThatRuns) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime::post_to_compute_thread([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(runtime::compute_jobs_waiting());
  runtime::post_to_compute_thread([] {});
  EXPECT_TRUE(runtime::compute_jobs_waiting());
  release.set_value();
  // The last job asked for sees nobody behind it.
  EXPECT_FALSE(runtime::run_on_compute_thread([] { return runtime::compute_jobs_waiting(); }));
}

TEST(ComputeThread, HandsBackValuesAndExceptionsAndKeepsServing) {
  EXPECT_EQ(runtime::run_on_compute_thread([] { return std::string("text"); }), "text");
  EXPECT_THROW(runtime::run_on_compute_thread([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // A posted job's exception only goes to the log; the thread goes on.
  runtime::post_to_compute_thread([] { throw std::runtime_error("nobody waits"); });
  EXPECT_EQ(runtime::run_on_compute_thread([] { return 7; }), 7);

  // From a task: the pool thread waits, the task's worker stays free.
  runtime::Runtime rt(1, 2);
  auto job = [] { return runtime::run_on_compute_thread([] { return 5; }); };
  EXPECT_EQ(
      rt.block_on([&]() -> asio::awaitable<int> { co_return co_await runtime::blocking(job); }), 5);
}

}  // namespace
