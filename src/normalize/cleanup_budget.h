#pragma once
// The arithmetic of the "pro" path's gates: from what is known about the model and this machine
// (files complete, the transcript's token count, the measured rates, whether the model is
// loaded) to either a skip reason or a plan: the answer's output ceiling C, the run's estimate
// and its time budget B.
//
//   prompt = n + 78, C = ⌈1.3 n⌉ + 32, estimate = prompt / prefill + C / decode,
//   B = min(45, max(5, 2 × estimate + 2)), plus 5 when the model is not loaded.
//
// The gates in their order: files, n > 1000, estimate > 20 s. The live tier's gate comes after
// these and is the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "normalize/calibration.h"

namespace quillet {

struct ProFacts {
  bool files_complete = false;
  std::uint64_t tokens = 0;
  Rates rates{DEFAULT_PREFILL_TPS, DEFAULT_DECODE_TPS};
  bool model_loaded = false;
  // Why a file of the model that is there cannot be read (a folder or a FIFO in its place).
  std::optional<std::string> files_unreadable;
};

struct ProPlan {
  std::uint64_t ceiling = 0;
  double estimate = 0;
  double budget = 0;
};

// The skip reason (without "cleanup skipped — "), or the plan.
std::variant<std::string, ProPlan> plan_pro_cleanup(const ProFacts& facts);

// ⌈characters / 4⌉: the token count when the tokenizer is not at hand.
std::uint64_t estimate_tokens(std::string_view transcript);

}  // namespace quillet
