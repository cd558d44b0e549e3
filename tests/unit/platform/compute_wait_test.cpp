#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/compute_wait.h"
#include "platform/process.h"
#include "testkit.h"

using namespace quillet;
using quillet::testkit::ScopedEnv;

// What OpenMP itself took at the start of a fresh process: it reads its environment before
// `main`, so a setting made any later would be printed here as OpenMP's own default.
TEST(ComputeWait, OpenMpStartsWithTheShortSpinUnlessTheEnvironmentChoseHowToWait) {
  ScopedEnv env;
  env.set(platform::COMPUTE_SPIN_VAR, std::nullopt);
  env.set(platform::COMPUTE_WAIT_POLICY_VAR, std::nullopt);
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string spin;
  };
  const std::vector<Case> cases = {
      {{}, "3000"},
      {{{"GOMP_SPINCOUNT", "12"}}, "12"},
      // A passive wait does not spin at all, an active one for minutes.
      {{{"OMP_WAIT_POLICY", "PASSIVE"}}, "0"},
      {{{"OMP_WAIT_POLICY", "ACTIVE"}}, "30000000000"},
  };
  for (const Case& c : cases) {
    platform::ProcessSpec probe{.program = QUILLET_COMPUTE_WAIT_PROBE, .extra_env = c.env};
    probe.extra_env.emplace_back("OMP_DISPLAY_ENV", "VERBOSE");
    auto out = platform::run_process(probe);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    const std::string line = "GOMP_SPINCOUNT = '" + c.spin + "'";
    EXPECT_NE(out->err.find(line), std::string::npos)
        << "wanted \"" << line << "\" with " << c.env.size() << " variables set:\n"
        << out->err;
  }
}
