#pragma once
// The recognition context of the last loaded speech model, kept in one process-wide slot so
// that a dictation finds its model already in memory.
//
// Loading a model takes seconds and hundreds of megabytes, so only one is kept: asking for
// another id replaces it. Jobs hold shared handles, so a replacement while a job runs frees the
// old context only when that job lets go of it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct whisper_context;

namespace quillet {

using WhisperContextHandle = std::shared_ptr<whisper_context>;

// Whether models are loaded with flash attention (the benchmarks match it on their peers).
inline constexpr bool ENGINE_FLASH_ATTENTION = false;

// The context for `model_id` (compared byte for byte with the cached id), loading the model's
// file when another model or none is cached. Blocks for the load, and while another caller
// loads. Fails with "loading the model failed: {}" (the slot keeps what it held) or "engine
// lock poisoned".
Result<WhisperContextHandle> cached_whisper_context(std::string_view model_id);

// The context for `model_id` if that model is the one loaded now; nothing otherwise. Never
// loads (it waits for a load in progress, as cached_whisper_context does).
std::optional<WhisperContextHandle> loaded_whisper_context(std::string_view model_id);

// Loads `model_id` into the slot in the background, so that the next dictation does not wait
// for it. Returns at once, from any thread. Does nothing for a model that is not installed;
// without AVX2 it notes in "setup.log" why it did nothing.
void preload_engine(std::string_view model_id);

// The background job of preload_engine: loads and reports the outcome on standard error.
void preload_task(const std::string& model_id);

}  // namespace quillet
