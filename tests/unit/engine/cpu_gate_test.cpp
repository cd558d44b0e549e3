/*
 * Checks that a processor with AVX2 gives no block reason, and that one without it gets the exact
 * message with the compatibility address.
 */
#include <gtest/gtest.h>

#include "engine/cpu_gate.h"

using namespace quillet;

TEST(CpuGate, MessageOnlyWithoutAvx2) {
  EXPECT_EQ(cpu_block_reason_for(true), std::nullopt);
  EXPECT_EQ(cpu_block_reason_for(false),
            "This Quillet build requires a CPU with AVX2, which this processor does not have. "
            "Download the compatibility build instead: " QUILLET_COMPAT_HOST "/quillet");
  EXPECT_GE(physical_core_count(), 1u);
}
