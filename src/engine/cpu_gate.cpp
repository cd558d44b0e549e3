#include "engine/cpu_gate.h"

#include <fmt/format.h>

#include "platform/system_info.h"

// The host of the page offering the build without the AVX2 requirement is a build setting.
#ifndef QUILLET_COMPAT_HOST
#error "QUILLET_COMPAT_HOST must be defined by the build"
#endif
#ifndef QUILLET_BUILD_CPU_FEATURES
#error "QUILLET_BUILD_CPU_FEATURES must be defined by the build"
#endif

namespace quillet {

std::optional<std::string> cpu_block_reason_for(bool has_avx2, std::string_view missing_feature) {
  if (has_avx2 && missing_feature.empty()) {
    return std::nullopt;
  }
  const std::string needed =
      has_avx2 ? fmt::format("the {} instructions", missing_feature) : "AVX2";
  return fmt::format(
      "This Quillet build requires a CPU with {}, which this processor does not have. "
      "Download the compatibility build instead: {}/quillet",
      needed, QUILLET_COMPAT_HOST);
}

std::vector<std::string_view> build_cpu_features() {
  std::vector<std::string_view> features;
  std::string_view list = QUILLET_BUILD_CPU_FEATURES;
  while (!list.empty()) {
    const auto comma = list.find(',');
    features.push_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return features;
}

std::optional<std::string> cpu_block_reason() {
  if (!platform::cpu_has_avx2()) {
    return cpu_block_reason_for(false);
  }
  for (const std::string_view feature : build_cpu_features()) {
    if (!platform::cpu_supports(feature)) {
      return cpu_block_reason_for(true, feature);
    }
  }
  return std::nullopt;
}

unsigned physical_core_count() {
  return platform::physical_cores();
}

}  // namespace quillet
