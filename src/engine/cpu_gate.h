#pragma once
// The processor facts the start-up gate, the engine guards and the thread defaults rely on.

#include <optional>
#include <string>

namespace quillet {

// Nothing when the processor has AVX2; otherwise the message that refuses to start (and that the
// speech engine's guards answer with). The tensor library's processor code for the levels above
// AVX2 is chosen at run time (processor_code.h).
std::optional<std::string> cpu_block_reason();
// The same decision for a given answer to "has AVX2", so the message can be checked anywhere.
std::optional<std::string> cpu_block_reason_for(bool has_avx2);

// Physical processor cores, at least 1; the logical count when the physical one is unknown.
unsigned physical_core_count();

}  // namespace quillet
