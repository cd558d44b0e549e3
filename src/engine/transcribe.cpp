#include "engine/transcribe.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/cpu_gate.h"
#include "engine/engine_counters.h"
#include "engine/models_dir.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/vad.h"
#include "engine/vad_model_path.h"
#include "engine/whisper_context_cache.h"
#include "platform/env.h"
#include "runtime/compute_thread.h"
#include "runtime/runtime.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using WhisperState = std::unique_ptr<whisper_state, StateFree>;

// The progress percentage does not matter: any call is a sign that the run is alive.
void on_progress(whisper_context*, whisper_state*, int, void*) {
  touch_engine_progress();
}

bool on_abort(void* ticket) {
  return engine_should_abort(*static_cast<const std::uint64_t*>(ticket));
}

int run_engine(whisper_context* context, whisper_state* state, const FullParams& params,
               const std::vector<float>& audio) {
  return whisper_full_with_state(context, state, params.get(), audio.data(),
                                 static_cast<int>(audio.size()));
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

std::string strip_blank_audio(std::string_view text) {
  constexpr std::string_view marker = "[BLANK_AUDIO]";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(marker, at)) != std::string_view::npos;) {
    out.append(text.substr(at, found - at));
    at = found + marker.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string describe_whisper_error(int code) {
  // The codes of the library's full run. An abort makes the encoder or a decoder step fail,
  // so a stopped run reads as one of those.
  switch (code) {
    case -2:
      return "failed to compute the log mel spectrogram (error code -2)";
    case -3:
      return "failed to detect the spoken language (error code -3)";
    case -4:
      return "too many decoders requested (error code -4)";
    case -5:
      return "the audio context is larger than the model's (error code -5)";
    case -6:
      return "the encoder failed or was stopped (error code -6)";
    case -7:
      return "the decoder's cache could not be set up (error code -7)";
    case -8:
    case -9:
      return fmt::format("the decoder failed or was stopped (error code {})", code);
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}",
                         code);
  }
}

Result<std::string> transcribe_blocking(const fs::path& wav, std::string_view model_id,
                                        std::string_view language, std::string_view vocabulary,
                                        bool vad) {
  if (auto reason = cpu_block_reason()) {
    return make_error(std::move(*reason));
  }
  if (!model_installed(model_id)) {
    return make_error(
        "the speech model is still being set up — open Settings to see how far it has got");
  }

  auto recording = read_recording(wav);
  if (!recording) {
    return make_error(recording.error());
  }
  const std::vector<float> audio = resample_to_16k(recording->samples, recording->sample_rate);
  // Nothing to hear: not worth loading a model, and not an engine run.
  if (audio.empty()) {
    return std::string();
  }

  auto context = cached_whisper_context(model_id);
  if (!context) {
    return make_error(context.error());
  }
  WhisperState state(whisper_init_state(context->get()));
  if (!state) {
    return make_error("whisper state: Failed to create a new whisper context.");
  }

  std::optional<std::vector<float>> speech;
  if (vad) {
    const auto model = vad_model_path();
    if (!model || !platform::is_valid_utf8(model->native())) {
      log_note("VAD is on but its model file is missing — transcribing without it");
    } else {
      speech = apply_vad(audio, *model);
    }
  }

  EngineRun run;
  int code = 0;
  {
    const FullParams params = full_params(model_id, language, vocabulary, run.ticket());
    code = run_engine(context->get(), state.get(), params, speech ? *speech : audio);
  }
  if (code != 0 && speech) {
    log_note(
        fmt::format("transcribing the VAD-filtered audio failed ({}) — retrying on the raw audio",
                    describe_whisper_error(code)));
    // The same ticket: a run stopped by a recovery stays stopped on the retry.
    const FullParams params = full_params(model_id, language, vocabulary, run.ticket());
    code = run_engine(context->get(), state.get(), params, audio);
  }
  run.finish();
  if (code != 0) {
    return make_error(fmt::format("transcription failed: {}", describe_whisper_error(code)));
  }

  std::string joined;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    if (text != nullptr) {
      joined += utf8_lossy(text);
    }
  }
  return std::string(trim_white_space(strip_blank_audio(joined)));
}

asio::awaitable<Result<std::string>> transcribe(fs::path wav, std::string model_id,
                                                std::string language, std::string vocabulary,
                                                bool vad) {
  // A named job: g++ 12 mishandles a lambda temporary inside a co_await expression. The pool
  // thread only waits; the compute thread computes (see runtime/compute_thread.h).
  auto job = [wav = std::move(wav), model_id = std::move(model_id), language = std::move(language),
              vocabulary = std::move(vocabulary), vad] {
    return runtime::run_on_compute_thread(
        [&] { return transcribe_blocking(wav, model_id, language, vocabulary, vad); });
  };
  try {
    co_return co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return make_error(fmt::format("transcriber task: {}", e.what()));
  } catch (...) {
    co_return make_error("transcriber task: the job ended with an unknown exception");
  }
}

}  // namespace quillet
