/*
 * Compares two readings of the CPU times and turns the difference into a thread count. One stored
 * mark links the calls: mark_cpu_times or the previous job sets it, and job_threads takes it,
 * measures up to now and leaves its own end reading for the next job.
 */
#include "engine/job_threads.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/cpu_gate.h"
#include "platform/clock.h"

namespace quillet {

namespace {

struct Mark {
  platform::Instant at;
  platform::CpuTimes times;
};

std::mutex mark_mutex;
std::optional<Mark> last_mark;  // guarded by mark_mutex

std::optional<Mark> read_mark() {
  auto times = platform::read_cpu_times();
  if (!times) {
    return std::nullopt;
  }
  return Mark{platform::monotonic_now(), std::move(*times)};
}

}  // namespace

unsigned threads_for(const platform::CpuTimes& before, const platform::CpuTimes& after,
                     std::span<const unsigned> allowed, unsigned most) {
  most = std::max(1u, most);
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  unsigned counted = 0;
  const auto add = [&](unsigned cpu) {
    const auto from = before.cpus.find(cpu);
    const auto to = after.cpus.find(cpu);
    // A CPU that went off line or came on line in between tells nothing.
    if (from == before.cpus.end() || to == after.cpus.end() ||
        to->second.total < from->second.total || to->second.idle < from->second.idle) {
      return;
    }
    total += to->second.total - from->second.total;
    // Idle is capped at the CPU's total, so that the subtraction for `busy` below cannot wrap
    // around.
    idle += std::min(to->second.idle - from->second.idle, to->second.total - from->second.total);
    ++counted;
  };
  if (allowed.empty()) {
    for (const auto& [cpu, ticks] : after.cpus) {
      add(cpu);
    }
  } else {
    for (const unsigned cpu : allowed) {
      add(cpu);
    }
  }
  if (counted == 0 || total == 0) {
    // Without a CPU present in both readings there is not even a count to cap `most` with.
    return counted == 0 ? most : std::min(most, counted);
  }
  const std::uint64_t own =
      after.own_ticks > before.own_ticks ? after.own_ticks - before.own_ticks : 0;
  const std::uint64_t busy = total - idle;
  const std::uint64_t others = busy > own ? busy - own : 0;
  // Each CPU's share of the window, in ticks.
  const double span = static_cast<double>(total) / counted;
  // With 8 CPUs, 100 ticks each and 350 ticks used by others, 8 - 3.5 = 4.5 cores are free, which
  // rounds to 5.
  const double free = counted - static_cast<double>(others) / span;
  const auto whole = static_cast<unsigned>(std::max(1.0, std::floor(free + 0.5)));
  return std::min({whole, most, counted});
}

void mark_cpu_times() {
  // Read before locking, to keep the lock short; a failed reading clears the earlier mark.
  auto mark = read_mark();
  std::lock_guard lock(mark_mutex);
  last_mark = std::move(mark);
}

unsigned job_threads() {
  const unsigned most = physical_core_count();
  std::optional<Mark> from;
  {
    std::lock_guard lock(mark_mutex);
    from = std::exchange(last_mark, std::nullopt);
  }
  std::optional<Mark> now = read_mark();
  if (!now) {
    return most;
  }
  // A missing mark counts as endlessly old and so takes the sampling branch.
  const auto age = from ? now->at - from->at : platform::Instant::duration::max();
  if (age > LONGEST_WINDOW || age < platform::Instant::duration::zero()) {
    from = std::move(now);
    std::this_thread::sleep_for(SHORTEST_WINDOW);
    now = read_mark();
  } else if (age < SHORTEST_WINDOW) {
    // Only the rest of the window is waited for: a mark 20 ms old costs 30 ms more.
    std::this_thread::sleep_for(SHORTEST_WINDOW - age);
    now = read_mark();
  }
  if (!now) {
    return most;
  }
  const unsigned threads = threads_for(from->times, now->times, platform::allowed_cpus(), most);
  std::lock_guard lock(mark_mutex);
  last_mark = std::move(now);
  return threads;
}

}  // namespace quillet
