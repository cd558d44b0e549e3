#pragma once
// How much processor time the machine's CPUs have spent, as the kernel counts it from boot, and
// how much of it was this process's own: two readings a moment apart tell how many cores other
// programs kept busy in between (engine/job_threads.h decides thread counts from that).

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillet::platform {

// One CPU's running totals, in the kernel's clock ticks: the time it had nothing to run (idle,
// also while waiting for a disk) and all of its time. Time a virtual machine's host gave to
// others (steal) is in the total and not idle: the CPU was not ours then either.
struct CpuTicks {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

struct CpuTimes {
  std::map<unsigned, CpuTicks> cpus;  // by CPU number; an offline CPU has no entry
  std::uint64_t own_ticks = 0;        // this process's user and system time, all its threads
};

// The per-CPU lines ("cpuN user nice system idle iowait irq softirq steal ...") of the kernel's
// processor statistics; the machine-wide "cpu" line and every other line are skipped, and so is
// a line that does not read as numbers.
std::map<unsigned, CpuTicks> parse_cpu_ticks(std::string_view proc_stat);

// The reading now. Fails when the statistics cannot be read (no /proc).
Result<CpuTimes> read_cpu_times();

// The CPUs the calling thread may run on (its affinity), by number; empty when the system does
// not say.
std::vector<unsigned> allowed_cpus();

}  // namespace quillet::platform
