// The worker-thread counts fixed before the compute libraries start their threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/system_info.h"
#include "shell/thread_defaults.h"
#include "testkit.h"

namespace quillet {
namespace {

TEST(ThreadDefaults, TheSmallerOfTheLogicalAndPhysicalCoreCounts) {
  struct Case {
    unsigned logical, physical, expected;
  };
  const Case cases[] = {
      {16, 8, 8},  // hyper-threads do not count
      {4, 8, 4},   // fewer logical than physical (an odd report) still bounds it
      {0, 6, 6},   // an unknown logical count leaves the physical one
      {12, 0, 1},  // the physical count counts as at least one
      {0, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_thread_count(c.logical, c.physical), c.expected)
        << c.logical << " logical, " << c.physical << " physical";
  }
}

TEST(ThreadDefaults, OnlyVariablesThatAreNotSetAtAllAreSet) {
  const std::string tensor(TENSOR_THREADS_VAR);
  const std::string parallel(PARALLEL_WORK_THREADS_VAR);
  {
    testkit::ScopedEnv env;
    env.set(tensor, std::nullopt);
    env.set(parallel, std::nullopt);
    ASSERT_TRUE(apply_thread_count_defaults());
    const std::string expected =
        std::to_string(default_thread_count(platform::logical_cores(), platform::physical_cores()));
    EXPECT_EQ(std::getenv(tensor.c_str()), expected);
    EXPECT_EQ(std::getenv(parallel.c_str()), expected);
  }
  {
    // The user's choice stands, also an empty one.
    testkit::ScopedEnv env;
    env.set(tensor, "");
    env.set(parallel, "3");
    ASSERT_TRUE(apply_thread_count_defaults());
    EXPECT_EQ(std::getenv(tensor.c_str()), std::string());
    EXPECT_EQ(std::getenv(parallel.c_str()), std::string("3"));
  }
}

}  // namespace
}  // namespace quillet
