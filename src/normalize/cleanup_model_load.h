#pragma once
// Loading the clean-up model into its empty slot: "s1-mini-q4_k_m.gguf" read by our GGUF reader
// and checked, the weights built on the processor, "s1-mini-tokenizer.json" loaded and its two
// stop tokens found; then the load line "loaded S1-mini by Brannoc in {:.2}s" and the idle
// watchdog. The caller holds the slot's lock and found the slot empty. A failure leaves the slot
// empty and says where it failed ("open …", "read GGUF: …", "load S1-mini: …", "load the
// tokenizer: …", or a missing stop token); nothing is logged for it here and nothing about it is
// remembered, so the next run loads again.

#include "normalize/cleanup_model_slot.h"
#include "platform/result.h"

namespace quillet {

inline constexpr std::string_view CLEANUP_WEIGHTS_FILE = "s1-mini-q4_k_m.gguf";
inline constexpr std::string_view CLEANUP_TOKENIZER_FILE = "s1-mini-tokenizer.json";

Status load_cleanup_model(const CleanupModelHandle& slot);

}  // namespace quillet
