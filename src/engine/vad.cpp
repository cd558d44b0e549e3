#include "engine/vad.h"

#include <whisper.h>

#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/speech_splice.h"
#include "engine/vad_model_path.h"
#include "platform/folders.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr const char* NULL_POINTER = "Whisper returned a null pointer.";

struct VadFree {
  void operator()(whisper_vad_context* context) const { whisper_vad_free(context); }
};

void log_failed(std::string_view why) {
  log_note(fmt::format("VAD failed ({}) — transcribing without it", why));
}

void log_nothing_heard() {
  log_note("VAD heard no speech — transcribing the raw audio instead");
}

}  // namespace

std::optional<fs::path> resolve_vad_model_resource(const fs::path& resource_root) {
  if (resource_root.empty()) {
    return std::nullopt;
  }
  return resource_root / "resources" / VAD_MODEL_FILE;
}

void store_vad_model_path_at_start() {
  set_vad_model_path(resolve_vad_model_resource(platform::executable_dir()));
}

std::optional<std::vector<float>> apply_vad(std::span<const float> samples, const fs::path& model) {
  whisper_vad_context_params context_params = whisper_vad_default_context_params();
  context_params.n_threads = 4;
  context_params.use_gpu = false;
  context_params.gpu_device = 0;
  std::unique_ptr<whisper_vad_context, VadFree> context(
      whisper_vad_init_from_file_with_params(model.c_str(), context_params));
  if (!context) {
    log_failed(fmt::format("VAD init: {}", NULL_POINTER));
    return std::nullopt;
  }

  whisper_vad_params params = whisper_vad_default_params();
  params.threshold = 0.5f;
  params.min_speech_duration_ms = 250;
  params.min_silence_duration_ms = 100;
  params.max_speech_duration_s = std::numeric_limits<float>::max();
  params.speech_pad_ms = 30;
  params.samples_overlap = 0.1f;
  whisper_vad_segments* found = whisper_vad_segments_from_samples(
      context.get(), params, samples.data(), static_cast<int>(samples.size()));
  if (found == nullptr) {
    log_failed(fmt::format("VAD segmentation: {}", NULL_POINTER));
    return std::nullopt;
  }
  std::vector<SpeechSegment> segments;
  const int count = whisper_vad_segments_n_segments(found);
  for (int i = 0; i < count; ++i) {
    segments.push_back({whisper_vad_segments_get_segment_t0(found, i),
                        whisper_vad_segments_get_segment_t1(found, i)});
  }
  whisper_vad_free_segments(found);

  std::vector<float> speech = splice_speech(samples, segments);
  if (speech.empty()) {
    log_nothing_heard();
    return std::nullopt;
  }
  return speech;
}

}  // namespace quillet
