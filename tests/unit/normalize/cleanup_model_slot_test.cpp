// The clean-up model slot on a clock of the test's own: unloads now or after the holder, the
// poisoned mark, the idle limit and the one watchdog.

#include "normalize/cleanup_model_slot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "testkit.h"
#include "x11_rig.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 30s;

// The watchdog's clock: its ticks come when the test gives them, and "now" is what the test
// sets. Shared with the watchdog threads, which may outlive the test's own objects.
class Ticker {
 public:
  CleanupWatchdogClock clock(const std::shared_ptr<Ticker>& self) {
    return CleanupWatchdogClock{[self] { self->sleep(); }, [self] { return self->now(); }};
  }
  void tick() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void set_now(platform::Instant at) {
    std::lock_guard lock(mutex_);
    now_ = at;
  }
  // Waits until `count` sleeps have begun and someone is asleep, i.e. the watchdog has done
  // everything up to its next sleep.
  bool wait_for_sleep(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return begun_ >= count && asleep_ > 0; });
  }
  int sleeps_begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  void sleep() {
    std::unique_lock lock(mutex_);
    ++begun_;
    ++asleep_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > taken_; });
    ++taken_;
    --asleep_;
  }
  platform::Instant now() {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int released_ = 0, taken_ = 0, begun_ = 0, asleep_ = 0;
  platform::Instant now_{};
};

const platform::Instant T0 = platform::Instant{} + 1000h;

class CleanupModelSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    std::string ignored = ::testing::internal::GetCapturedStderr();
    if (slot->mutex.poisoned() || !slot->watchdog_running.load()) {
      return;
    }
    // Let a watchdog still waiting for a tick end.
    if (auto guard = slot->mutex.lock()) {
      slot->content.reset();
    }
    ticker->tick();
    EXPECT_TRUE(testkit::wait_until([&] { return !slot->watchdog_running.load(); }, PATIENCE));
  }

  // What a load does: fill the slot and start the watchdog, with the lock held.
  bool load(platform::Instant used = T0) {
    auto guard = slot->mutex.lock();
    EXPECT_TRUE(guard.has_value());
    slot->content = LoadedCleanupModel{nullptr, nullptr, used, 7, 8};
    return start_cleanup_watchdog(slot);
  }
  bool loaded() {
    auto guard = slot->mutex.lock();
    return guard && slot->content.has_value();
  }
  std::string log() {
    const fs::path path = dirs.local() / "quillet" / "setup.log";
    return fs::exists(path) ? testkit::read_file(path) : std::string();
  }
  // What went to standard error since the last look.
  std::string standard_error() {
    std::string text = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return text;
  }

  testkit::IsolatedUserDirs dirs;
  std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
  CleanupModelHandle slot = make_cleanup_model(ticker->clock(ticker));
};

TEST_F(CleanupModelSlotTest, AnUnloadOfAnEmptySlotLogsNothing) {
  spawn_cleanup_unload(slot, UNLOAD_NOT_PRO);
  EXPECT_EQ(slot->unloads_pending.load(), 0);
  EXPECT_EQ(standard_error(), "");
  EXPECT_EQ(log(), "");
}

TEST_F(CleanupModelSlotTest, AnUnloadOfAnIdleModelHappensAtOnceAndIsLogged) {
  load();
  spawn_cleanup_unload(slot, UNLOAD_DELETED);
  EXPECT_EQ(slot->unloads_pending.load(), 0);  // done in the caller's thread
  EXPECT_FALSE(loaded());
  EXPECT_EQ(standard_error(), "[quillet] unloaded S1-mini (the model was deleted)\n");
  EXPECT_EQ(log(), "unloaded S1-mini (the model was deleted)\n");
}

TEST_F(CleanupModelSlotTest, UnloadsWhileARunHoldsTheSlotWaitForItAndLogOnce) {
  load();
  {
    auto run = slot->mutex.lock();  // a run in progress
    spawn_cleanup_unload(slot, UNLOAD_NOT_PRO);
    spawn_cleanup_unload(slot, UNLOAD_NOT_PRO);
    EXPECT_EQ(slot->unloads_pending.load(), 2);
    EXPECT_TRUE(slot->content.has_value());
  }
  ASSERT_TRUE(testkit::wait_until([&] { return slot->unloads_pending.load() == 0; }, PATIENCE));
  EXPECT_FALSE(loaded());
  EXPECT_EQ(standard_error(), "[quillet] unloaded S1-mini (cleanup is no longer set to Pro)\n");
  EXPECT_EQ(log(), "unloaded S1-mini (cleanup is no longer set to Pro)\n");
}

TEST_F(CleanupModelSlotTest, APoisonedSlotKeepsItsModelAndEndsTheWatchdog) {
  ASSERT_TRUE(load());
  ASSERT_TRUE(ticker->wait_for_sleep(1));
  try {
    auto run = slot->mutex.lock();
    throw std::runtime_error("the tensor library failed inside a run");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot->mutex.poisoned());
  ASSERT_TRUE(std::holds_alternative<PoisonableMutex::Refusal>(slot->mutex.try_lock()));

  spawn_cleanup_unload(slot, UNLOAD_NOT_PRO);
  EXPECT_EQ(slot->unloads_pending.load(), 0);
  ticker->tick();
  ASSERT_TRUE(testkit::wait_until([&] { return !slot->watchdog_running.load(); }, PATIENCE));
  EXPECT_TRUE(slot->content.has_value());  // nobody can take the lock any more
  EXPECT_EQ(standard_error(), "");
  EXPECT_EQ(log(), "");
}

TEST_F(CleanupModelSlotTest, TheIdleUnloadComesAtTheFirstTickAfter300WholeSeconds) {
  ticker->set_now(T0 + 299900ms);
  ASSERT_TRUE(load(T0));
  ASSERT_TRUE(ticker->wait_for_sleep(1));
  ticker->tick();
  ASSERT_TRUE(ticker->wait_for_sleep(2));  // 299.9 s: back to sleep
  EXPECT_TRUE(loaded());
  EXPECT_TRUE(slot->watchdog_running.load());

  ticker->set_now(T0 + 300s);
  ticker->tick();
  ASSERT_TRUE(testkit::wait_until([&] { return !loaded(); }, PATIENCE));
  EXPECT_FALSE(slot->watchdog_running.load());
  EXPECT_EQ(ticker->sleeps_begun(), 2);
  EXPECT_EQ(standard_error(), "[quillet] unloaded S1-mini (idle)\n");
  EXPECT_EQ(log(), "unloaded S1-mini (idle)\n");
}

TEST_F(CleanupModelSlotTest, ALastUseAheadOfTheClockCountsAsNoIdleTime) {
  ticker->set_now(T0);
  ASSERT_TRUE(load(T0 + 1000s));
  ASSERT_TRUE(ticker->wait_for_sleep(1));
  ticker->tick();
  ASSERT_TRUE(ticker->wait_for_sleep(2));
  EXPECT_TRUE(loaded());
}

TEST_F(CleanupModelSlotTest, AModelUnloadedAndLoadedAgainWithinATickHasTheSameWatchdog) {
  ticker->set_now(T0);
  ASSERT_TRUE(load(T0));
  ASSERT_TRUE(ticker->wait_for_sleep(1));
  spawn_cleanup_unload(slot, UNLOAD_NOT_PRO);
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(load(T0 + 10s));  // the watchdog that exists takes it over

  ticker->tick();
  ASSERT_TRUE(ticker->wait_for_sleep(2));
  EXPECT_TRUE(loaded());
  EXPECT_EQ(ticker->sleeps_begun(), 2);  // one thread, one sleep per tick

  ticker->set_now(T0 + 310s);
  ticker->tick();
  ASSERT_TRUE(testkit::wait_until([&] { return !loaded(); }, PATIENCE));
  EXPECT_EQ(standard_error(),
            "[quillet] unloaded S1-mini (cleanup is no longer set to Pro)\n"
            "[quillet] unloaded S1-mini (idle)\n");
}

TEST_F(CleanupModelSlotTest, AWatchdogThatFoundTheSlotEmptyLetsTheNextLoadStartItsOwn) {
  ASSERT_TRUE(load());
  ASSERT_TRUE(ticker->wait_for_sleep(1));
  spawn_cleanup_unload(slot, UNLOAD_NOT_PRO);
  ticker->tick();
  ASSERT_TRUE(testkit::wait_until([&] { return !slot->watchdog_running.load(); }, PATIENCE));
  EXPECT_TRUE(load());
  ASSERT_TRUE(ticker->wait_for_sleep(2));
}

}  // namespace
}  // namespace quillet
