// The engine's run counters and the lock that remembers a failed holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/engine_counters.h"
#include "engine/poisonable_mutex.h"
#include "platform/clock.h"

namespace {

using namespace quillet;

TEST(EngineCounters, ARunTakesTheNextTicketAndCountsUntilItEnds) {
  const auto seq = ENGINE_RUN_SEQ.load();
  const auto active = ENGINE_RUNS_ACTIVE.load();
  ENGINE_PROGRESS_MS.store(0);
  (void)PROCESS_CLOCK.now_ms();  // the clock starts at its first reading
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    EngineRun run;
    EXPECT_EQ(run.ticket(), seq + 1);
    EXPECT_EQ(ENGINE_RUN_SEQ.load(), seq + 1);
    EXPECT_EQ(ENGINE_RUNS_ACTIVE.load(), active + 1);
    EXPECT_GT(ENGINE_PROGRESS_MS.load(), 0u);
    run.finish();
    EXPECT_EQ(ENGINE_RUNS_ACTIVE.load(), active);
    run.finish();  // ending twice still counts once
  }
  EXPECT_EQ(ENGINE_RUNS_ACTIVE.load(), active);

  // An exception out of the middle of a run ends it all the same.
  EXPECT_THROW(
      {
        EngineRun run;
        throw std::runtime_error("engine blew up");
      },
      std::runtime_error);
  EXPECT_EQ(ENGINE_RUNS_ACTIVE.load(), active);
  EXPECT_EQ(ENGINE_RUN_SEQ.load(), seq + 2);
}

TEST(EngineCounters, TheWatermarkStopsEarlierRunsOnlyAndNeverFalls) {
  EngineRun before;
  EXPECT_FALSE(engine_should_abort(before.ticket()));
  EXPECT_EQ(raise_engine_abort_watermark(), before.ticket());
  EXPECT_TRUE(engine_should_abort(before.ticket()));

  EngineRun after;
  EXPECT_FALSE(engine_should_abort(after.ticket()));

  // Concurrent recoveries and new runs: whoever raises last, the watermark only climbs.
  std::atomic<bool> done{false};
  std::atomic<bool> fell{false};
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const auto now = ENGINE_ABORT_AT.load();
      if (now < last) {
        fell = true;
      }
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        EngineRun run;
        raise_engine_abort_watermark();
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  done = true;
  watcher.join();
  EXPECT_FALSE(fell.load());
  EXPECT_EQ(raise_engine_abort_watermark(), ENGINE_RUN_SEQ.load());
}

TEST(EngineCounters, ProcessClockCountsWholeMillisecondsForward) {
  const auto a = PROCESS_CLOCK.now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto b = PROCESS_CLOCK.now_ms();
  EXPECT_GE(b - a, 25u);
  EXPECT_LT(b - a, 5000u);
  // One origin for every thread: a thread that reads the clock for its first time, between two
  // readings here, counts from the same origin (25 ms and more ago), not from its own start.
  std::uint64_t seen_elsewhere = 0;
  const auto c = PROCESS_CLOCK.now_ms();
  std::thread([&] { seen_elsewhere = PROCESS_CLOCK.now_ms(); }).join();
  const auto d = PROCESS_CLOCK.now_ms();
  EXPECT_GE(seen_elsewhere, c);
  EXPECT_LE(seen_elsewhere, d);
  // The count is the whole milliseconds since the origin.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::monotonic_now() - PROCESS_CLOCK.start());
  const auto counted = PROCESS_CLOCK.now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::monotonic_now() - PROCESS_CLOCK.start());
  EXPECT_GE(counted, static_cast<std::uint64_t>(before.count()));
  EXPECT_LE(counted, static_cast<std::uint64_t>(after.count()));
}

TEST(PoisonableMutex, AnExceptionInsideTheLockPoisonsItForGood) {
  PoisonableMutex mutex;
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.poisoned());

  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.poisoned());
  // Refused, but not left locked: another thread gets its answer too.
  EXPECT_FALSE(mutex.lock());
  std::thread([&] { EXPECT_FALSE(mutex.lock()); }).join();
}

TEST(PoisonableMutex, LockingDuringAnotherExceptionsUnwindingDoesNotPoison) {
  PoisonableMutex mutex;
  struct LocksOnTheWayOut {
    PoisonableMutex& m;
    ~LocksOnTheWayOut() { (void)m.lock(); }
  };
  EXPECT_THROW(
      {
        LocksOnTheWayOut cleanup{mutex};
        throw std::runtime_error("unrelated failure");
      },
      std::runtime_error);
  EXPECT_FALSE(mutex.poisoned());
}

}  // namespace
