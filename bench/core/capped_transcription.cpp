#include "capped_transcription.h"

#include <whisper.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "engine/full_params.h"
#include "engine/job_threads.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "platform/huge_pages.h"
#include "text/unicode_text.h"

namespace quillet::bench {

namespace fs = std::filesystem;

// The app's transcription job with the decode budget: the same steps and parameters, but one
// window of at most DECODE_BUDGET tokens and no fall-back temperatures. The budget is per
// segment in the engine, and random weights emit timestamps that move the next window only a
// little ahead, so with timestamps on a 10 s recording would be encoded and decoded several
// times over; without them the window ends at the end of the audio, as a real 10 s utterance's
// does.
Result<std::string> capped_transcription(const fs::path& wav, const std::string& model,
                                         whisper_state* given) {
  auto recording = read_recording(wav);
  if (!recording) {
    return make_error(recording.error());
  }
  const auto audio = resample_to_16k(recording->samples, recording->sample_rate);
  auto context = cached_whisper_context(model);
  if (!context) {
    return make_error(context.error());
  }
  whisper_state* state = given != nullptr ? given : whisper_init_state(context->get());
  const FullParams params = full_params(model, "en", "", UINT64_MAX);
  whisper_full_params capped = params.get();
  capped.max_tokens = DECODE_BUDGET;
  capped.temperature_inc = 0.0f;
  capped.no_timestamps = true;
  last_threads = forced_threads > 0 ? forced_threads : job_threads();
  capped.n_threads = static_cast<int>(last_threads);
  const int code = whisper_full_with_state(context->get(), state, capped, audio.data(),
                                           static_cast<int>(audio.size()));
  std::string text;
  for (int i = 0; code == 0 && i < whisper_full_n_segments_from_state(state); ++i) {
    if (const char* segment = whisper_full_get_segment_text_from_state(state, i)) {
      text += utf8_lossy(segment);
    }
  }
  if (given == nullptr) {
    whisper_free_state(state);
  }
  if (given == nullptr && release_heap_after_job) {
    const auto trim_began = std::chrono::steady_clock::now();
    platform::release_free_heap();
    last_heap_release_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trim_began)
            .count();
  }
  if (code != 0) {
    return make_error(fmt::format("transcription failed: {}", code));
  }
  // The text as the engine hands it to the dictation: without blank markers, trimmed.
  return std::string(trim_white_space(strip_blank_audio(text)));
}

double recorded_ms(const fs::path& wav) {
  auto recording = read_recording(wav);
  if (!recording || recording->sample_rate == 0) {
    return 0.0;
  }
  return 1000.0 * static_cast<double>(recording->samples.size()) / recording->sample_rate;
}

}  // namespace quillet::bench
