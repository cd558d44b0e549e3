#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/job_threads.h"

using namespace quillet;

namespace {

// A window of 100 ticks on each CPU that was in use for `busy[i]` of them (by anyone), this
// process having used `own` ticks in all; the first reading is not at zero, so that only the
// differences can give the right count.
struct Window {
  platform::CpuTimes before, after;
};

Window window(const std::vector<std::uint64_t>& busy, std::uint64_t own = 0) {
  Window w;
  w.before.own_ticks = 5000;
  w.after.own_ticks = 5000 + own;
  for (unsigned cpu = 0; cpu < busy.size(); ++cpu) {
    w.before.cpus[cpu] = {.idle = 70000, .total = 90000};
    w.after.cpus[cpu] = {.idle = 70000 + 100 - busy[cpu], .total = 90100};
  }
  return w;
}

std::vector<std::uint64_t> cpus(unsigned count, std::uint64_t busy) {
  return std::vector<std::uint64_t>(count, busy);
}

// `ticks` of use spread as evenly as whole ticks allow over `count` CPUs.
std::vector<std::uint64_t> spread(unsigned count, std::uint64_t ticks) {
  std::vector<std::uint64_t> busy(count, ticks / count);
  for (unsigned i = 0; i < ticks % count; ++i) {
    ++busy[i];
  }
  return busy;
}

// `count` CPUs of which the first `taken` were busy all along.
std::vector<std::uint64_t> taken(unsigned count, unsigned taken) {
  std::vector<std::uint64_t> busy(count, 0);
  for (unsigned i = 0; i < taken; ++i) {
    busy[i] = 100;
  }
  return busy;
}

}  // namespace

TEST(JobThreads, TheFreeCoresOfTheAllowedCpusCappedByTheMost) {
  struct Case {
    const char* what;
    Window w;
    std::vector<unsigned> allowed;
    unsigned most;
    unsigned threads;
  };
  const Case cases[] = {
      {"idle but for a little noise", window(cpus(16, 1)), {}, 16, 16},
      {"idle, fewer physical cores than CPUs", window(cpus(16, 0)), {}, 8, 8},
      {"half the cores taken", window(taken(16, 8)), {}, 16, 8},
      {"every core taken", window(cpus(16, 100)), {}, 16, 1},
      {"all but one taken", window(taken(16, 15)), {}, 16, 1},
      // Our own threads (the recorder, the last job) leave the cores to the next job.
      {"the busy time was our own", window(taken(16, 8), 800), {}, 16, 16},
      {"part of it our own", window(taken(16, 8), 300), {}, 16, 11},
      // Spread thin over every CPU: 16 × 30 % is 4.8 cores in use.
      {"a light load on every CPU", window(cpus(16, 30)), {}, 16, 11},
      {"7.6 cores in use", window(spread(16, 760)), {}, 16, 8},
      {"7.4 cores in use", window(spread(16, 740)), {}, 16, 9},
      // Only the CPUs the process may run on count, whatever the others do.
      {"four allowed, busy ones elsewhere", window(taken(16, 8)), {12, 13, 14, 15}, 16, 4},
      {"four allowed, two of them taken", window(taken(16, 8)), {6, 7, 8, 9}, 16, 2},
      {"one allowed", window(cpus(16, 0)), {3}, 16, 1},
      {"an allowed CPU the readings lack", window(cpus(4, 0)), {0, 1, 2, 3, 40}, 16, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_for(c.w.before, c.w.after, c.allowed, c.most), c.threads) << c.what;
  }
}

TEST(JobThreads, ReadingsThatTellNothingLeaveTheMost) {
  const Window w = window(taken(16, 8));
  // No time passed.
  EXPECT_EQ(threads_for(w.after, w.after, {}, 16), 16u);
  // ... on four allowed CPUs: no more threads than those.
  const std::vector<unsigned> four = {0, 1, 2, 3};
  EXPECT_EQ(threads_for(w.after, w.after, four, 16), 4u);
  // No CPU in both readings, or counters that went back.
  platform::CpuTimes empty;
  EXPECT_EQ(threads_for(empty, w.after, {}, 12), 12u);
  platform::CpuTimes backwards = w.after;
  for (auto& [cpu, ticks] : backwards.cpus) {
    ticks.total = 10;
    ticks.idle = 5;
  }
  EXPECT_EQ(threads_for(w.after, backwards, {}, 12), 12u);
  // A CPU that went off line in between is left out; the other 15 are idle.
  Window offline = window(cpus(16, 0));
  offline.after.cpus.erase(5);
  EXPECT_EQ(threads_for(offline.before, offline.after, {}, 16), 15u);
  // A most of 0 still runs the job.
  EXPECT_EQ(threads_for(w.before, w.after, {}, 0), 1u);
}
