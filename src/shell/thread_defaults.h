#pragma once
// The worker-thread counts of the two compute libraries, fixed before any of their threads exist:
// the tensor library of speech recognition (OpenMP) and the clean-up model's library.

#include <string_view>

namespace quillet {

// Read by OpenMP, which the tensor library runs its parallel work on.
inline constexpr std::string_view TENSOR_THREADS_VAR = "OMP_NUM_THREADS";
// Read by the clean-up model's library for its thread count.
inline constexpr std::string_view PARALLEL_WORK_THREADS_VAR = "LLAMA_ARG_THREADS";

// The smaller of the logical and the physical core count (the physical count counts as at least
// 1; an unknown logical count, 0, leaves the physical one).
unsigned default_thread_count(unsigned logical, unsigned physical);

// Sets each of the two variables that is not set at all to default_thread_count of this machine;
// one set to anything, also to nothing, is left alone. Fails only when the environment refuses.
bool apply_thread_count_defaults();

}  // namespace quillet
