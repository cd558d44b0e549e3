#pragma once
// The page commands of the clean-up model "S1-mini": its overview for the settings page, the
// fetch of its four files into the models folder, and their deletion.
//
// The fetch holds "setup.lock" on a thread of its own and fetches only what is missing: the
// weights (exact size and the GGUF magic: no digest is published for them), the tokenizer (exact
// size and SHA-256), then the licence and notice (small text files; a failure there is logged
// and does not fail the model). The outcome goes to "setup.log", the download registry and a
// "ql-models" event. The deletion refuses while "pro" is chosen or the fetch runs, unloads the
// model first and removes each file with its partial sibling.

#include <string>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "engine/setup_lock.h"
#include "platform/app_bridge.h"
#include "platform/result.h"

namespace quillet {

nlohmann::json cleanup_overview(const Core& core);

// "already downloaded", "already downloading" or "download started"; the rejection is
// DOWNLOAD_BUSY (model_commands.h), the same as a speech model's.
Result<std::string> cleanup_model_download(platform::AppHandle app);

// The body of the fetch's thread; releases `lock` as its last step.
void cleanup_model_download_thread(SetupLock lock, platform::AppHandle app);

// "deleted S1-mini", or the refusal.
Result<std::string> cleanup_model_delete(const Core& core);

// "Measured on this machine: {:.0} tokens/s reading, {:.0} tokens/s writing (from {} run{})."
std::string calibration_sentence(double prefill_tps, double decode_tps, std::uint32_t runs);

}  // namespace quillet
