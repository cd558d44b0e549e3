/*
 * Turns what is known about the model and this machine into either a skip reason or a time plan.
 * The gates run in order and the first that fails returns its text as the variant's string; a plan
 * comes back only when all pass. The result depends on the arguments alone, so the caller must
 * supply current facts and rates above zero.
 */
#include "normalize/cleanup_budget.h"

#include <algorithm>

#include <fmt/format.h>

#include "normalize/cleanup_model_run.h"
#include "normalize/cleanup_outcome.h"

namespace quillet {

namespace {

constexpr std::uint64_t PROMPT_OVERHEAD = 78;
constexpr double ESTIMATE_LIMIT_S = 20;
constexpr double BUDGET_FLOOR_S = 5;
constexpr double BUDGET_CEILING_S = 45;
constexpr double COLD_SURCHARGE_S = 5;

}  // namespace

// Adding 3 before the integer division rounds up: 9 characters give 12 / 4 = 3 tokens, and an
// empty transcript gives 0.
std::uint64_t estimate_tokens(std::string_view transcript) {
  return (count_characters(transcript) + 3) / 4;
}

std::variant<std::string, ProPlan> plan_pro_cleanup(const ProFacts& facts) {
  if (!facts.files_complete) {
    if (facts.files_unreadable) {
      return fmt::format("the S1-mini model could not be read: {}", *facts.files_unreadable);
    }
    return std::string("the S1-mini model is not downloaded");
  }
  if (facts.tokens > CLEANUP_TOKEN_CEILING) {
    return fmt::format("the transcript is {} tokens — past the {}-token ceiling", facts.tokens,
                       CLEANUP_TOKEN_CEILING);
  }
  ProPlan plan;
  plan.ceiling = cleanup_answer_cap(facts.tokens);
  // At the default rates 100 tokens have a ceiling of 162 and take 178 / 30 + 162 / 20, about 14
  // s; 200 tokens come to about 24 s and are skipped.
  plan.estimate = static_cast<double>(facts.tokens + PROMPT_OVERHEAD) / facts.rates.prefillTps +
                  static_cast<double>(plan.ceiling) / facts.rates.decodeTps;
  if (plan.estimate > ESTIMATE_LIMIT_S) {
    return fmt::format("it would take about {:.0f}s on this machine, past the {:.0f}s budget",
                       plan.estimate, ESTIMATE_LIMIT_S);
  }
  plan.budget = std::min(BUDGET_CEILING_S, std::max(BUDGET_FLOOR_S, 2 * plan.estimate + 2));
  // Added after the clamp, so the bounds can't swallow the time for loading: 14 s estimated gives
  // a budget of about 30 s, or 35 s cold.
  if (!facts.model_loaded) {
    plan.budget += COLD_SURCHARGE_S;
  }
  return plan;
}

}  // namespace quillet
