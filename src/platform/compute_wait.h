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
// Every executable that links the platform layer sets COMPUTE_SPIN_VAR to COMPUTE_SPIN_ROUNDS at
// its start, unless its environment already holds COMPUTE_SPIN_VAR or COMPUTE_WAIT_POLICY_VAR:
// a user's (or a test run's) own choice stands.

namespace quillet::platform {

inline constexpr const char* COMPUTE_SPIN_VAR = "GOMP_SPINCOUNT";
inline constexpr const char* COMPUTE_WAIT_POLICY_VAR = "OMP_WAIT_POLICY";
inline constexpr const char* COMPUTE_SPIN_ROUNDS = "3000";

}  // namespace quillet::platform
