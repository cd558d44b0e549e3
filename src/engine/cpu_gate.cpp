#include "engine/cpu_gate.h"

#include <fmt/format.h>

#include "platform/system_info.h"

// The host of the page offering the build without the AVX2 requirement is a build setting.
#ifndef QUILLET_COMPAT_HOST
#error "QUILLET_COMPAT_HOST must be defined by the build"
#endif

namespace quillet {

std::optional<std::string> cpu_block_reason_for(bool has_avx2) {
  if (has_avx2) {
    return std::nullopt;
  }
  return fmt::format(
      "This Quillet build requires a CPU with AVX2, which this processor does not have. "
      "Download the compatibility build instead: {}/quillet",
      QUILLET_COMPAT_HOST);
}

std::optional<std::string> cpu_block_reason() {
  return cpu_block_reason_for(platform::cpu_has_avx2());
}

unsigned physical_core_count() {
  return platform::physical_cores();
}

}  // namespace quillet
