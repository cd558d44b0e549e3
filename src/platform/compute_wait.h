#pragma once
// How the tensor library's OpenMP workers wait at their barriers, chosen for the whole process
// before OpenMP reads its environment. OpenMP reads it once, while the program is being loaded
// and before `main`, so nothing the program does later can change it.
//
// OpenMP's own default spins for milliseconds at every barrier. On a busy machine that spin
// takes the processor away from a worker the system had preempted, whom every barrier then
// waits for: a transcription took minutes instead of seconds. Sleeping at once (a passive wait)
// never collapses like that, but waking the sleeping workers at each of a decoder step's many
// barriers made a transcription on an idle machine two and a half times as slow. A spin of a few
// thousand rounds is as fast as the default on an idle machine and slows down gently under load.
//
// Since each job runs on no more threads than there are free cores (engine/job_threads.h), the
// workers rarely wait for a preempted one, and the short spin stays the better wait there too:
// on a machine with no core free (load average 60), the clean-up model answered at 47 tokens a
// second on one thread with the spin against 34 passive, 35 against 25 on two, while passive
// waits only won once the threads outnumbered the free cores (on four: 10 against 23). The
// library's own thread pool instead of OpenMP spins at its barriers without ever yielding: a
// transcription on four threads of such a machine took 10-12 s against 6 s passive, on eight
// over 15 s.
//
// Every executable that links the platform layer sets COMPUTE_SPIN_VAR to COMPUTE_SPIN_ROUNDS at
// its start, unless its environment already holds COMPUTE_SPIN_VAR or COMPUTE_WAIT_POLICY_VAR:
// a user's (or a test run's) own choice stands.

namespace quillet::platform {

inline constexpr const char* COMPUTE_SPIN_VAR = "GOMP_SPINCOUNT";
inline constexpr const char* COMPUTE_WAIT_POLICY_VAR = "OMP_WAIT_POLICY";
inline constexpr const char* COMPUTE_SPIN_ROUNDS = "3000";

}  // namespace quillet::platform
