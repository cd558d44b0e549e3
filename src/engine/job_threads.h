#pragma once
// How many threads one computation of the tensor library runs on (a transcription, a clean-up
// pass), chosen when the job starts from the cores that other programs leave free.
//
// Every step of the library's graphs ends at a barrier that waits for its slowest thread, so a
// thread whose core another program holds holds up all the others: with one thread per core and
// half the cores busy, a transcription took thirteen to sixteen times as long as on an idle
// machine; with no core free, one or two threads took 5 s where sixteen took over 15 s. The
// count is the free cores seen over a window that ends as the job starts: from the last mark (a
// dictation's start of recording, or the start of the job before) when that is recent, else over
// a short sample taken there and then. A window of the whole recording costs the stop nothing,
// and a load that lasts (a build, a call, a video) looks the same over any window; the sample
// waits for enough ticks to count, and the engine's run cannot change its thread count once it
// has started, so its own first steps cannot decide. It is never more than one thread per
// physical core (as on an idle machine, the most that helps) nor than the CPUs the process may
// run on, and at least one.

#include <chrono>
#include <span>

#include "platform/cpu_times.h"

namespace quillet {

// A window shorter than this says too little: the kernel counts processor time in ticks of
// 10 ms per CPU.
inline constexpr std::chrono::milliseconds SHORTEST_WINDOW{50};
// A mark older than this no longer tells what the machine is doing now.
inline constexpr std::chrono::seconds LONGEST_WINDOW{60};

// The threads for a job from two readings: the cores among `allowed` (every CPU of the readings
// when empty) that other programs left free between them, this process's own time not counted as
// theirs; rounded to the nearest whole core, at least 1, at most `most` and the number of allowed
// CPUs. Readings that show no time passing leave the decision to `most`.
unsigned threads_for(const platform::CpuTimes& before, const platform::CpuTimes& after,
                     std::span<const unsigned> allowed, unsigned most);

// Marks the start of the window of the next job: when a dictation starts recording, so that the
// transcription at its stop sees the machine over the recording and need not sample.
void mark_cpu_times();

// The threads for a job that starts now (called on the compute thread, just before the job
// computes): at most one per physical core. It waits up to SHORTEST_WINDOW when there is no
// recent mark; the job's start becomes the mark of the next.
unsigned job_threads();

}  // namespace quillet
