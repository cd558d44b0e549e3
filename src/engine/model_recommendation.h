#pragma once
// Which catalogue model suits this machine, and why, in one sentence. Advice only: nothing
// switches the configured model to it.

#include <cstdint>
#include <string>

namespace quillet {

struct HardwareProbe {
  std::uint64_t cores = 0;   // physical cores, 0 shown as 1
  std::uint64_t ram_mb = 0;  // total memory >> 20; 0 when it could not be read
  bool avx2 = false;
  std::string recommended_id;
  std::string why;
};

// Reads the machine afresh on every call.
HardwareProbe recommend_model();

// The decision itself, for the given physical core count (0 allowed), memory in MiB and AVX2.
HardwareProbe recommend_for(std::uint64_t physical_cores, std::uint64_t ram_mb, bool avx2);

}  // namespace quillet
