#include "engine/whisper_context_cache.h"

#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/cpu_gate.h"
#include "engine/models_dir.h"
#include "engine/poisonable_mutex.h"
#include "engine/processor_code.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/log.h"
#include "runtime/compute_thread.h"

namespace quillet {

namespace {

struct CachedContext {
  std::string model_id;
  WhisperContextHandle context;
};

struct EngineContextSlot {
  PoisonableMutex mutex;
  std::optional<CachedContext> cached;  // guarded by mutex
};

// ENGINE_CONTEXT. Never destroyed: freeing a context while the process exits would run into
// the inference library's own statics, which may already be gone by then.
EngineContextSlot& engine_context() {
  static auto* slot = new EngineContextSlot;
  return *slot;
}

constexpr const char* NO_CONTEXT = "Failed to create a new whisper context.";

whisper_context_params context_options() {
  whisper_context_params options = whisper_context_default_params();
  options.use_gpu = false;
  options.flash_attn = ENGINE_FLASH_ATTENTION;
  options.gpu_device = 0;
  options.dtw_token_timestamps = false;
  options.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  options.dtw_n_top = -1;
  options.dtw_aheads = whisper_aheads{0, nullptr};
  options.dtw_mem_size = 128u * 1024u * 1024u;
  return options;
}

Result<WhisperContextHandle> load_context(std::string_view model_id) {
  auto path = model_path(model_id);
  if (!path) {
    return make_error(fmt::format("loading the model failed: {}", path.error()));
  }
  // The library takes a narrow, NUL-terminated path.
  const std::string& native = path->native();
  if (native.find('\0') != std::string::npos) {
    return make_error("loading the model failed: the model's path contains a NUL character");
  }
  if (!platform::is_valid_utf8(native)) {
    return make_error("loading the model failed: the model's path is not valid Unicode text");
  }

  if (auto code = load_processor_code(); !code) {
    return make_error(fmt::format("loading the model failed: {}", code.error()));
  }
  whisper_context* context =
      whisper_init_from_file_with_params_no_state(native.c_str(), context_options());
  if (context == nullptr) {
    return make_error(fmt::format("loading the model failed: {}", NO_CONTEXT));
  }
  return WhisperContextHandle(context, whisper_free);
}

}  // namespace

Result<WhisperContextHandle> cached_whisper_context(std::string_view model_id) {
  EngineContextSlot& slot = engine_context();
  auto lock = slot.mutex.lock();
  if (!lock) {
    return make_error("engine lock poisoned");
  }
  if (slot.cached && slot.cached->model_id == model_id) {
    return slot.cached->context;
  }

  // Loaded under the lock: a second caller for the same model waits and then finds it cached
  // instead of loading it a second time.
  auto loaded = load_context(model_id);
  if (!loaded) {
    return loaded;
  }
  slot.cached = CachedContext{std::string(model_id), *loaded};
  return loaded;
}

std::optional<WhisperContextHandle> loaded_whisper_context(std::string_view model_id) {
  EngineContextSlot& slot = engine_context();
  auto lock = slot.mutex.lock();
  if (!lock || !slot.cached || slot.cached->model_id != model_id) {
    return std::nullopt;
  }
  return slot.cached->context;
}

void preload_engine(std::string_view model_id) {
  if (auto reason = cpu_block_reason()) {
    append_setup_log(fmt::format("preload skipped: {}", *reason));
    return;
  }
  if (!model_installed(model_id)) {
    return;
  }
  // Nobody waits for the outcome: preload_task reports it itself. On the compute thread, where
  // the transcriptions run, so that a dictation asked for meanwhile waits for the load in order.
  runtime::post_to_compute_thread([id = std::string(model_id)] { preload_task(id); });
}

void preload_task(const std::string& model_id) {
  const platform::Instant start = platform::monotonic_now();
  auto context = cached_whisper_context(model_id);
  if (!context) {
    platform::log_line(fmt::format("preloading '{}' failed: {}", model_id, context.error()));
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::monotonic_now() - start);
  platform::log_line(fmt::format("model '{}' preloaded in {} ms", model_id, elapsed.count()));
}

}  // namespace quillet
