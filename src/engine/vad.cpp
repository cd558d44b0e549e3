/*
 * Turns a recording into its speech-only audio: load the weights, compute a probability per
 * window, derive segments from those, splice the segments together. A step that yields nothing
 * ends the call with one log line and no value. The start-up function separately records where the
 * model should be, and says so when it is absent.
 */
#include "engine/vad.h"

#include <string>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/speech_splice.h"
#include "engine/vad_model_file.h"
#include "engine/vad_model_path.h"
#include "engine/vad_probabilities.h"
#include "engine/vad_segments.h"
#include "platform/folders.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

// The texts the transcription's log has always given for a model that does not load and for
// a detection that fails; the reasons themselves are in the failures of the steps below.
constexpr const char* NULL_POINTER = "Whisper returned a null pointer.";

constexpr int VAD_THREADS = 4;

void log_failed(std::string_view why) {
  log_note(fmt::format("VAD failed ({}) — transcribing without it", why));
}

void log_nothing_heard() {
  log_note("VAD heard no speech — transcribing the raw audio instead");
}

}  // namespace

void store_vad_model_path_at_start() {
  const fs::path dir = platform::executable_dir();
  const auto model = resolve_vad_model_resource(dir);
  // Recorded even when the file is missing, since vad_model_path checks existence again on each
  // lookup; a second call here would not replace the first answer.
  set_vad_model_path(model);
  std::error_code ec;
  // The error-code overload does not throw, so a folder that cannot be examined counts as a
  // missing model.
  if (!model || !fs::exists(*model, ec)) {
    log_note(fmt::format(
        "voice-activity model missing: {} is not there — dictations are transcribed whole, "
        "silences included; reinstall Quillet or put its \"resources/\" folder back beside {}",
        model.value_or(fs::path(VAD_MODEL_FILE)).string(), dir.string()));
  }
}

std::optional<std::vector<float>> apply_vad(std::span<const float> samples, const fs::path& model) {
  auto weights = VadModel::load(model);
  if (!weights) {
    log_failed(fmt::format("VAD init: {}", NULL_POINTER));
    return std::nullopt;
  }
  auto probabilities = speech_probabilities(*weights, samples, VAD_THREADS);
  if (!probabilities) {
    log_failed(fmt::format("VAD segmentation: {}", NULL_POINTER));
    return std::nullopt;
  }
  const std::vector<SpeechSegment> segments = speech_segments_from_probabilities(*probabilities);
  std::vector<float> speech = splice_speech(samples, segments);
  // An empty splice becomes no value, so a caller that gets a vector has at least one sample in
  // it.
  if (speech.empty()) {
    log_nothing_heard();
    return std::nullopt;
  }
  return speech;
}

}  // namespace quillet
