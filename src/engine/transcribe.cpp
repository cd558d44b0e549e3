#include "engine/transcribe.h"

#include <whisper.h>

#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/cpu_gate.h"
#include "engine/engine_counters.h"
#include "engine/full_params.h"
#include "engine/job_threads.h"
#include "engine/models_dir.h"
#include "engine/prepared_state.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/vad.h"
#include "engine/vad_model_path.h"
#include "engine/whisper_context_cache.h"
#include "platform/env.h"
#include "platform/huge_pages.h"
#include "runtime/compute_thread.h"
#include "runtime/runtime.h"
#include "text/unicode_text.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using WhisperState = std::unique_ptr<whisper_state, StateFree>;

int run_engine(whisper_context* context, whisper_state* state, const FullParams& params,
               unsigned threads, const std::vector<float>& audio) {
  whisper_full_params run = params.get();
  run.n_threads = static_cast<int>(threads);
  return whisper_full_with_state(context, state, run, audio.data(), static_cast<int>(audio.size()));
}

}  // namespace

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

Result<std::string> transcribe_blocking(const TranscribeRequest& request) {
  const std::string& model_id = request.model_id;
  if (auto reason = cpu_block_reason()) {
    return make_error(std::move(*reason));
  }
  auto installed = check_model_installed(model_id);
  if (!installed) {
    return make_error(fmt::format("the speech model could not be read: {}", installed.error()));
  }
  if (!*installed) {
    return make_error(
        "the speech model is still being set up — open Settings to see how far it has got");
  }

  auto recording = read_recording(request.wav);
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
  whisper_state* prepared =
      request.prepared_state ? take_prepared_state(model_id, *context) : nullptr;
  WhisperState state(prepared != nullptr ? prepared : whisper_init_state(context->get()));
  if (!state) {
    return make_error("whisper state: Failed to create a new whisper context.");
  }

  std::optional<std::vector<float>> speech;
  if (request.vad) {
    const auto model = vad_model_path();
    if (!model || !platform::is_valid_utf8(model->native())) {
      log_note("VAD is on but its model file is missing — transcribing without it");
    } else {
      speech = apply_vad(audio, *model);
    }
  }

  // Chosen as late as can be, just before the engine computes, for the machine as it is now.
  const unsigned threads = job_threads();
  EngineRun run;
  int code = 0;
  {
    const FullParams params =
        full_params(model_id, request.language, request.vocabulary, run.ticket());
    code = run_engine(context->get(), state.get(), params, threads, speech ? *speech : audio);
  }
  if (code != 0 && speech) {
    log_note(
        fmt::format("transcribing the VAD-filtered audio failed ({}) — retrying on the raw audio",
                    describe_whisper_error(code)));
    // The same ticket: a run stopped by a recovery stays stopped on the retry.
    const FullParams params =
        full_params(model_id, request.language, request.vocabulary, run.ticket());
    code = run_engine(context->get(), state.get(), params, threads, audio);
  }
  run.finish();
  if (code != 0) {
    state.reset();
    platform::release_free_heap();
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
  // The state's memory goes back to the system with the job: its large blocks are unmapped as
  // they are freed (engine/tensor_memory.h), the many small ones stay with the C library unless
  // it is told to return them.
  state.reset();
  platform::release_free_heap();
  return std::string(trim_white_space(strip_blank_audio(joined)));
}

asio::awaitable<Result<std::string>> transcribe(TranscribeRequest request) {
  // A named job: g++ 12 mishandles a lambda temporary inside a co_await expression. The pool
  // thread only waits; the compute thread computes (see runtime/compute_thread.h).
  auto job = [request = std::move(request)] {
    return runtime::run_on_compute_thread([&] { return transcribe_blocking(request); });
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
