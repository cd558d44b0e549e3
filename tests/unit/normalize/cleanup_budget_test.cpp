// The pro path's gates and budget as a table: the figures are worked out from the formulas of
// the plan (prompt n + 78, ceiling ⌈1.3 n⌉ + 32, budget 2 × estimate + 2 within 5–45 s).

#include "normalize/cleanup_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet {
namespace {

TEST(CleanupBudget, GatesAndFigures) {
  const Rates defaults{30, 20};
  const Rates fast{4000, 4000};
  struct BudgetCase {
    const char* what;
    ProFacts facts;
    std::string skip;  // empty: a plan with the figures below
    std::uint64_t ceiling = 0;
    double estimate = 0;
    double budget = 0;
  } cases[] = {
      {"files missing come first",
       {false, 5000, defaults, true},
       "the S1-mini model is not downloaded"},
      {"1000 tokens pass the ceiling",
       {true, 1000, fast, true},
       "",
       1332,
       1078.0 / 4000 + 1332.0 / 4000,
       5},
      {"1001 do not",
       {true, 1001, fast, true},
       "the transcript is 1001 tokens — past the 1000-token ceiling"},
      {"160 tokens, warm",
       {true, 160, defaults, true},
       "",
       240,
       238.0 / 30 + 12,
       2 * (238.0 / 30 + 12) + 2},
      {"160 tokens, cold",
       {true, 160, defaults, false},
       "",
       240,
       238.0 / 30 + 12,
       2 * (238.0 / 30 + 12) + 7},
      {"161 tokens are over 20 s",
       {true, 161, defaults, true},
       "it would take about 20s on this machine, past the 20s budget"},
      {"a short run gets the floor", {true, 0, {1000, 1000}, true}, "", 32, 0.11, 5},
      {"the floor plus the cold surcharge", {true, 0, {1000, 1000}, false}, "", 32, 0.11, 10},
  };
  for (const BudgetCase& c : cases) {
    auto plan = plan_pro_cleanup(c.facts);
    if (!c.skip.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(plan)) << c.what;
      EXPECT_EQ(std::get<std::string>(plan), c.skip) << c.what;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ProPlan>(plan))
        << c.what << ": " << std::get<std::string>(plan);
    const ProPlan& p = std::get<ProPlan>(plan);
    EXPECT_EQ(p.ceiling, c.ceiling) << c.what;
    EXPECT_NEAR(p.estimate, c.estimate, 1e-9) << c.what;
    EXPECT_NEAR(p.budget, c.budget, 1e-9) << c.what;
  }
  // The figures as the texts round them.
  auto warm = std::get<ProPlan>(plan_pro_cleanup({true, 160, defaults, true}));
  EXPECT_NEAR(warm.estimate, 19.93, 0.005);
  EXPECT_NEAR(warm.budget, 41.87, 0.005);
}

TEST(CleanupBudget, CharacterEstimate) {
  EXPECT_EQ(estimate_tokens("abcdefghij"), 3u);
  EXPECT_EQ(estimate_tokens("ééééééééé€"), 3u);  // ten characters of two and three bytes
  EXPECT_EQ(estimate_tokens(std::string(641, 'a')), 161u);
  EXPECT_EQ(estimate_tokens(""), 0u);
}

}  // namespace
}  // namespace quillet
