#include <gtest/gtest.h>

#include "engine/cpu_gate.h"
#include "platform/system_info.h"

using namespace quillet;

TEST(CpuGate, MessageOnlyWithoutAvx2) {
  EXPECT_EQ(cpu_block_reason_for(true), std::nullopt);
  EXPECT_EQ(cpu_block_reason_for(false),
            "This Quillet build requires a CPU with AVX2, which this processor does not have. "
            "Download the compatibility build instead: " QUILLET_COMPAT_HOST "/quillet");
  EXPECT_GE(physical_core_count(), 1u);
}

// A native build moved to a processor without one of the build machine's extensions says so,
// instead of dying on the first such instruction.
TEST(CpuGate, NamesAMissingBuildExtension) {
  EXPECT_EQ(cpu_block_reason_for(true, "avx512f"),
            "This Quillet build requires a CPU with the avx512f instructions, which this processor "
            "does not have. Download the compatibility build instead: " QUILLET_COMPAT_HOST
            "/quillet");
  // The machine that built the program runs it: every extension the build names is one the
  // processor probe knows and finds.
  for (const auto feature : build_cpu_features()) {
    EXPECT_TRUE(platform::cpu_supports(feature)) << feature;
  }
  EXPECT_EQ(cpu_block_reason(), std::nullopt);
}
