#include "engine/full_params.h"

#include <algorithm>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/cpu_gate.h"
#include "engine/engine_counters.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

// The progress percentage does not matter: any call is a sign that the run is alive.
void on_progress(whisper_context*, whisper_state*, int, void*) {
  touch_engine_progress();
}

bool on_abort(void* ticket) {
  return engine_should_abort(*static_cast<const std::uint64_t*>(ticket));
}

}  // namespace

FullParams::FullParams(std::string_view model_id, std::string_view language,
                       std::string_view vocabulary, std::uint64_t ticket)
    : ticket_(ticket), params_(whisper_full_default_params(WHISPER_SAMPLING_GREEDY)) {
  params_.greedy.best_of = 1;
  // Every core computes; the library's own default stops at four.
  params_.n_threads = static_cast<int>(std::max(1u, physical_core_count()));
  params_.translate = false;
  params_.print_special = false;
  params_.print_progress = false;
  params_.print_realtime = false;
  params_.print_timestamps = false;

  // English-only models know no other language, whatever the setting says.
  params_.language = nullptr;
  if (model_id.ends_with(".en")) {
    language_ = "en";
    params_.language = language_.c_str();
  } else {
    const std::string_view wanted = trim_white_space(language);
    if (!wanted.empty() && wanted != "auto") {
      language_ = std::string(wanted);
      if (language_.find('\0') != std::string::npos || whisper_lang_id(language_.c_str()) == -1) {
        log_note(fmt::format("unknown language '{}' — using auto-detection",
                             escape_for_display(wanted, true)));
      } else {
        params_.language = language_.c_str();
      }
    }
  }

  // The settings page holds no more than this; a longer hand-edited text would only make the
  // engine tokenize a prompt that it then cuts to its own capacity anyway, which for megabytes
  // keeps a dictation "transcribing" for seconds or for good.
  const std::string_view terms =
      trim_white_space(first_code_points(trim_white_space(vocabulary), VOCABULARY_LIMIT));
  if (!terms.empty()) {
    prompt_ = std::string(terms);
    std::replace(prompt_.begin(), prompt_.end(), '\0', ' ');
    params_.initial_prompt = prompt_.c_str();
  }

  params_.progress_callback = on_progress;
  params_.progress_callback_user_data = nullptr;
  params_.abort_callback = on_abort;
  params_.abort_callback_user_data = &ticket_;
}

FullParams full_params(std::string_view model_id, std::string_view language,
                       std::string_view vocabulary, std::uint64_t ticket) {
  return FullParams(model_id, language, vocabulary, ticket);
}

}  // namespace quillet
