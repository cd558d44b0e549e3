#pragma once
// The processor facts the start-up gate, the engine guards and the thread defaults rely on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Nothing when the processor has AVX2 and every extension the build was compiled for; otherwise
// the message that refuses to start (and that the speech engine's guards answer with).
std::optional<std::string> cpu_block_reason();
// The same decision for a given answer to "has AVX2" and the first build extension the processor
// lacks (empty: none), so the messages can be checked anywhere.
std::optional<std::string> cpu_block_reason_for(bool has_avx2,
                                                std::string_view missing_feature = {});

// The instruction-set extensions the tensor library was compiled for, as the compiler names
// them ("avx512f", ...): a native build's are the build machine's; empty for a portable build.
std::vector<std::string_view> build_cpu_features();

// Physical processor cores, at least 1; the logical count when the physical one is unknown.
unsigned physical_core_count();

}  // namespace quillet
