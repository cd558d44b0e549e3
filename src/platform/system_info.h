#pragma once
// Facts about the machine used for thread counts, model recommendation and the processor gate.

#include <cstdint>
#include <string_view>

namespace quillet::platform {

unsigned logical_cores();   // at least 1
unsigned physical_cores();  // at least 1; falls back to the logical count
std::uint64_t total_memory_bytes();
std::uint64_t available_memory_bytes();
bool cpu_has_avx2();
// Whether the processor (and the operating system, for the wider registers) supports the
// instruction-set extension named as the compiler names it ("avx512f", "fma", "f16c", ...);
// false for a name this layer does not know.
bool cpu_supports(std::string_view feature);
std::uint32_t process_id();

// The operating-system family and the processor architecture, as a problem report names them.
const char* os_family();
const char* cpu_architecture();

}  // namespace quillet::platform
