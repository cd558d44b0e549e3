#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quillet::runtime::Runtime;
using quillet::runtime::ShutDown;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StrEq;
using testing::ThrowsMessage;
namespace qr = quillet::runtime;

// Counts the destruction of the coroutine frames it lives in.
struct FrameGuard {
  std::atomic<int>* destroyed;
  ~FrameGuard() { ++*destroyed; }
};

// A value that can neither be default-constructed nor copied, like most of our result types.
struct Token {
  explicit Token(int v) : value(std::make_unique<int>(v)) {}
  std::unique_ptr<int> value;
};

// Sends standard error into a temporary file for the scope, so a test can wait for a line.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in("/proc/self/fd/" + std::to_string(fileno(file_)));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Polls until `needle` shows up; the deadline only matters when it never does.
  bool wait_for(const std::string& needle) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      if (text().find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(Runtime, SleepsAndDelayedCallbacksEndInTheOrderOfTheirDelaysOnASingleWorker) {
  std::mutex mutex;
  std::vector<int> order;
  auto note = [&](int ms) {
    std::lock_guard lock(mutex);
    order.push_back(ms);
  };
  std::promise<void> callback_ran;
  // One worker, the longest sleep started first: a sleep that held its thread would end them in
  // the order they started.
  Runtime rt(1, 1);
  auto start = std::chrono::steady_clock::now();
  std::vector<qr::Future<void>> sleepers;
  for (int ms : {500, 100, 300}) {
    sleepers.push_back(rt.spawn_with_result([&, ms]() -> asio::awaitable<void> {
      co_await qr::sleep(std::chrono::milliseconds(ms));
      note(ms);
    }));
  }
  rt.run_after(200ms, [&] {
    note(200);
    callback_ran.set_value();
  });
  for (auto& sleeper : sleepers) {
    sleeper.get();
  }
  callback_ran.get_future().get();
  EXPECT_THAT(order, ElementsAre(100, 200, 300, 500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(Runtime, BlockingJobOutlivingItsLimitTimesOutWhileItRunsOnToItsEnd) {
  std::atomic<bool> job_finished{false};
  std::latch job_done(1);
  Runtime rt(2, 2);

  struct Seen {
    std::optional<int> result;
    bool job_finished_at_timeout;
    bool resumed_on_worker;
  };
  // The task ends (its frame is gone) long before the job does; the job's late outcome must find
  // nothing to resume and be dropped quietly.
  Seen seen = rt.block_on([&]() -> asio::awaitable<Seen> {
    auto job = [&job_finished, &job_done] {
      std::this_thread::sleep_for(1s);
      job_finished = true;
      job_done.count_down();
      return 7;
    };
    std::optional<int> result = co_await rt.blocking_for(std::move(job), 50ms);
    co_return Seen{result, job_finished.load(), rt.on_worker_thread()};
  });
  EXPECT_EQ(seen.result, std::nullopt);
  EXPECT_FALSE(seen.job_finished_at_timeout);
  EXPECT_TRUE(seen.resumed_on_worker);

  job_done.wait();
  EXPECT_TRUE(job_finished);
  // Still serving: the same kind of wait with a job that is in time yields its value.
  EXPECT_EQ(rt.block_on(rt.blocking_for([] { return 8; }, 10s)), 8);
  rt.shutdown();
}

TEST(Runtime, TimedWaitsTellValueFromTimeOutForJobsWithAndWithoutValues) {
  Runtime rt(2, 4);
  auto token = rt.block_on(rt.blocking_for([] { return Token(5); }, 10s));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token->value, 5);
  EXPECT_TRUE(rt.block_on(rt.blocking_for([] {}, 10s)));
  EXPECT_FALSE(rt.block_on(rt.blocking_for([] { std::this_thread::sleep_for(1s); }, 50ms)));
}

// A job that has ended by the time the limit is acted on wins over the limit: here it ends while
// the only worker is held, and the worker is let go once the limit has passed, so the job's
// completion and the timer are both due when the worker comes back.
TEST(Runtime, AJobThatHasEndedWinsOverALimitThatPassedMeanwhile) {
  Runtime rt(1, 2);
  std::promise<void> job_started, worker_held, end_job, free_worker;
  std::shared_future<void> may_end = end_job.get_future().share();
  std::shared_future<void> may_go = free_worker.get_future().share();
  auto waiter = rt.spawn_with_result([&]() -> asio::awaitable<std::optional<int>> {
    auto job = [&job_started, may_end] {
      job_started.set_value();
      may_end.wait();
      return 9;
    };
    co_return co_await rt.blocking_for(std::move(job), 100ms);
  });
  job_started.get_future().wait();
  // The limit was set before the job started.
  const auto limit_passed = std::chrono::steady_clock::now() + 100ms;
  rt.spawn([&]() -> asio::awaitable<void> {
    worker_held.set_value();
    may_go.wait();
    co_return;
  });
  worker_held.get_future().wait();
  end_job.set_value();
  // What is waited for here is the clock itself: the limit has to be past.
  std::this_thread::sleep_until(limit_passed + 100ms);
  free_worker.set_value();
  EXPECT_EQ(waiter.get(), 9);
}

// With a single worker, a task waiting for a job must leave that worker to others: the job here
// only ends early when a second task gets to run.
template <class Wait>
void expect_wait_leaves_the_worker_free(Wait wait) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Runtime rt(1, 4);
  auto waiter = rt.spawn_with_result([&]() -> asio::awaitable<std::pair<bool, bool>> {
    // Named, not written inside the co_await: g++ 12 destroys the captures of a lambda that is
    // a temporary in a co_await expression twice.
    auto job = [&started, released] {
      started.set_value();
      return released.wait_for(5s) == std::future_status::ready;
    };
    bool released_in_time = co_await wait(rt, std::move(job));
    co_return std::pair{released_in_time, rt.on_worker_thread()};
  });
  started.get_future().get();
  rt.spawn([&]() -> asio::awaitable<void> {
    release.set_value();
    co_return;
  });
  auto [released_in_time, resumed_on_worker] = waiter.get();
  EXPECT_TRUE(released_in_time);
  EXPECT_TRUE(resumed_on_worker);
}

TEST(Runtime, AwaitingABlockingJobDoesNotHoldTheWorker) {
  expect_wait_leaves_the_worker_free([](Runtime& rt, auto job) -> asio::awaitable<bool> {
    co_return co_await rt.blocking(std::move(job));
  });
  expect_wait_leaves_the_worker_free([](Runtime& rt, auto job) -> asio::awaitable<bool> {
    std::optional<bool> result = co_await rt.blocking_for(std::move(job), 10s);
    co_return result.value_or(false);
  });
}

TEST(Runtime, ExceptionsFromJobsAndTasksReachWhoeverAwaitsThem) {
  Runtime rt(2, 4);
  auto failing_job = []() -> int { throw std::runtime_error("disk gone"); };

  std::string caught = rt.block_on([&]() -> asio::awaitable<std::string> {
    try {
      co_await rt.blocking(failing_job);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing";
  });
  EXPECT_EQ(caught, "disk gone");

  EXPECT_THAT([&] { rt.block_on(rt.blocking_for(failing_job, 10s)); },
              ThrowsMessage<std::runtime_error>(StrEq("disk gone")));
  EXPECT_THAT([&] { rt.submit_blocking(failing_job).get(); },
              ThrowsMessage<std::runtime_error>(StrEq("disk gone")));
  EXPECT_THAT(
      [&] {
        rt.block_on([]() -> asio::awaitable<void> {
          co_await qr::sleep(1ms);
          throw std::runtime_error("late failure");
        });
      },
      ThrowsMessage<std::runtime_error>(StrEq("late failure")));

  // Values that cannot be copied or default-constructed come through every path.
  EXPECT_EQ(*rt.block_on(rt.blocking([] { return Token(1); })).value, 1);
  EXPECT_EQ(*rt.submit_blocking([] { return Token(2); }).get().value, 2);
  EXPECT_EQ(*rt.block_on([]() -> asio::awaitable<Token> { co_return Token(3); }).value, 3);
}

TEST(Runtime, ExceptionEscapingADetachedTaskIsLoggedAndTheRuntimeCarriesOn) {
  StderrCapture err;
  Runtime rt(1, 1);
  rt.spawn([]() -> asio::awaitable<void> {
    co_await qr::sleep(1ms);
    throw std::runtime_error("microphone vanished");
  });
  rt.run_after(1ms, [] { throw 42; });
  EXPECT_TRUE(err.wait_for("[quillet] task failed: microphone vanished\n"));
  EXPECT_TRUE(err.wait_for("[quillet] task failed: unknown exception\n"));
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }), 42);
}

TEST(Runtime, ShutdownWithWorkInFlightReturnsSettlesEveryWaiterAndIsIdempotent) {
  std::atomic<int> frames_destroyed{0};
  std::atomic<bool> job_finished{false};
  std::atomic<bool> job_saw_shutdown{false};
  std::promise<void> job_started;
  std::latch asleep(6);
  std::atomic<bool> ran_after_shutdown{false};
  auto rt = std::make_unique<Runtime>(2, 4);

  auto long_sleep = [&]() -> asio::awaitable<int> {
    FrameGuard guard{&frames_destroyed};
    asleep.count_down();
    co_await qr::sleep(60s);
    co_return 1;
  };
  for (int i = 0; i < 3; ++i) {
    rt->spawn([&]() -> asio::awaitable<void> { co_await long_sleep(); });
  }
  // A task awaiting a job that is still running when shutdown begins.
  rt->spawn([&]() -> asio::awaitable<void> {
    FrameGuard guard{&frames_destroyed};
    auto job = [&] {
      job_started.set_value();
      std::this_thread::sleep_for(300ms);
      job_finished = true;
    };
    co_await rt->blocking(std::move(job));
  });
  // A running job that itself waits for a task: shutdown has to wake it before it can join it.
  rt->submit_blocking([&] {
    try {
      rt->block_on(long_sleep);
    } catch (const ShutDown&) {
      job_saw_shutdown = true;
    }
  });
  // A thread outside the runtime waiting for a task, and a future nobody waits on yet.
  auto outside = std::async(std::launch::async, [&] { return rt->block_on(long_sleep); });
  auto orphan = rt->spawn_with_result(long_sleep);

  job_started.get_future().get();
  asleep.wait();
  rt->shutdown();

  EXPECT_TRUE(rt->is_shut_down());
  EXPECT_TRUE(job_finished) << "a running job is waited for, not cut off";
  EXPECT_TRUE(job_saw_shutdown);
  EXPECT_THROW(outside.get(), ShutDown);
  // The abandoned tasks are destroyed by shutdown itself, not left for the end of the program:
  // three sleepers, the two that block_on started, the orphan's and the one awaiting the job.
  EXPECT_EQ(frames_destroyed, 7);

  rt->shutdown();
  rt->spawn([&]() -> asio::awaitable<void> {
    ran_after_shutdown = true;
    co_return;
  });
  rt->run_after(0ms, [&] { ran_after_shutdown = true; });
  EXPECT_THROW(rt->submit_blocking([] { return 1; }).get(), ShutDown);
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<int> { co_return 1; }), ShutDown);
  rt.reset();
  EXPECT_FALSE(ran_after_shutdown);
  // A future outlives its runtime.
  EXPECT_THROW(orphan.get(), ShutDown);
}

TEST(Runtime, WaitsOnItselfFromInsideAreRefusedRatherThanDeadlocking) {
  Runtime rt(1, 1);
  auto refused = [](auto&& call) {
    try {
      call();
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  };
  auto from_task = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    co_return std::pair{refused([&] { rt.block_on([]() -> asio::awaitable<void> { co_return; }); }),
                        refused([&] { rt.shutdown(); })};
  });
  EXPECT_TRUE(from_task.first);
  EXPECT_TRUE(from_task.second);
  EXPECT_TRUE(rt.submit_blocking([&] { return refused([&] { rt.shutdown(); }); }).get());
  // A blocking job may wait for a task, though: it holds no worker.
  EXPECT_EQ(rt.submit_blocking([&] {
                return rt.block_on([]() -> asio::awaitable<int> { co_return 9; });
              }).get(),
            9);
  EXPECT_FALSE(rt.is_shut_down());
}

TEST(Runtime, FreeFunctionsActOnTheRuntimeOfTheCallingThread) {
  Runtime rt(2, 2);
  EXPECT_EQ(&qr::current(), &qr::runtime());

  struct Seen {
    bool task_on_rt;
    bool job_on_rt;
    bool job_off_worker;
    bool spawned_on_rt;
  };
  Seen seen = rt.block_on([&]() -> asio::awaitable<Seen> {
    Seen s{};
    s.task_on_rt = &qr::current() == &rt;
    auto where = [&] { return std::pair{&qr::current() == &rt, !rt.on_worker_thread()}; };
    std::tie(s.job_on_rt, s.job_off_worker) = co_await qr::blocking(std::move(where));
    auto spawn_from_job = [&] {
      auto on_rt = std::make_shared<std::promise<bool>>();
      auto result = on_rt->get_future();
      qr::spawn([&rt, on_rt]() -> asio::awaitable<void> {
        on_rt->set_value(rt.on_worker_thread());
        co_return;
      });
      return result.get();
    };
    s.spawned_on_rt = co_await qr::blocking(std::move(spawn_from_job));
    co_return s;
  });
  EXPECT_TRUE(seen.task_on_rt);
  EXPECT_TRUE(seen.job_on_rt);
  EXPECT_TRUE(seen.job_off_worker);
  EXPECT_TRUE(seen.spawned_on_rt);
}

}  // namespace
