// The pro path: the facts first (files, token count, rates, whether the model is loaded), then
// the gates in their order, the live tier, and the timed run under the budget. Nothing here
// waits for the model slot: it is only tried, and a busy slot counts as a loaded model.

#include "normalize/cleanup_with_model.h"

#include <variant>

#include "engine/cleanup_model_files.h"
#include "normalize/calibration.h"
#include "normalize/cleanup_budget.h"
#include "normalize/cleanup_log.h"
#include "normalize/cleanup_model_slot.h"
#include "normalize/cleanup_outcome.h"

namespace quillet {

namespace {

// Exact with the loaded tokenizer when the slot is free and holds a model, else ⌈c / 4⌉.
std::uint64_t count_tokens(CleanupModel& slot, const std::string& transcript) {
  auto attempt = slot.mutex.try_lock();
  if (std::holds_alternative<PoisonableMutex::Guard>(attempt) && slot.content) {
    auto ids = slot.content->tokenizer->encode(transcript, false);
    if (ids) {
      return ids->size();
    }
  }
  return estimate_tokens(transcript);
}

// A run or a load under way counts as loaded; a poisoned slot holds nothing usable.
bool model_loaded(CleanupModel& slot) {
  auto attempt = slot.mutex.try_lock();
  if (auto* refusal = std::get_if<PoisonableMutex::Refusal>(&attempt)) {
    return *refusal == PoisonableMutex::Refusal::busy;
  }
  return slot.content.has_value();
}

}  // namespace

ProFacts gather_pro_facts(CleanupModel& slot, const std::string& transcript) {
  ProFacts facts;
  facts.files_complete =
      models_file_complete(CLEANUP_MODEL_WEIGHTS) && models_file_complete(CLEANUP_MODEL_TOKENIZER);
  if (!facts.files_complete) {
    facts.files_unreadable = models_file_unreadable(CLEANUP_MODEL_WEIGHTS.file_name);
    if (!facts.files_unreadable) {
      facts.files_unreadable = models_file_unreadable(CLEANUP_MODEL_TOKENIZER.file_name);
    }
  }
  facts.tokens = count_tokens(slot, transcript);
  if (auto calibration = load_calibration()) {
    facts.rates = calibration->rates;
  }
  facts.model_loaded = model_loaded(slot);
  return facts;
}

asio::awaitable<std::optional<std::string>> clean_up_with_model(Settings snapshot,
                                                                std::string transcript,
                                                                CleanupTier live_mode) {
  const ProFacts facts = gather_pro_facts(*cleanup_model(), transcript);
  auto plan = plan_pro_cleanup(facts);
  if (auto* reason = std::get_if<std::string>(&plan)) {
    log_cleanup_skip(*reason);
    co_return std::nullopt;
  }
  if (live_mode != CleanupTier::pro) {
    log_cleanup_line(
        "cleanup was switched off while this dictation ran — delivering the raw transcript");
    co_return std::nullopt;
  }
  const ProPlan& p = std::get<ProPlan>(plan);
  co_return co_await run_timed_cleanup(transcript, snapshot.cleanupStyling, p.ceiling, p.budget,
                                       model_cleanup_job());
}

}  // namespace quillet
