#pragma once
// The app's transcription job with a decode budget, for the benchmark: random weights never stop
// decoding on their own. Apart from the engine's own header, nothing of the dictation core is
// included here (its recorder's Recording and the audio reader's share a name).

#include <filesystem>
#include <string>

#include "platform/result.h"

struct whisper_state;

namespace quillet::bench {

inline constexpr int DECODE_BUDGET = 30;
// Whether the job gives the free heap back at its end, as the app's does; off to measure the
// job as it was before.
inline bool release_heap_after_job = true;
inline double last_heap_release_ms = 0.0;
// The threads of the job: 0 for the app's choice when it starts (engine/job_threads.h), else
// that many (the physical core count is what the app used before it chose); last_threads says
// what the last job ran on.
inline unsigned forced_threads = 0;
inline unsigned last_threads = 0;

// On a decoding state of its own, made and freed inside (then the free heap given back, as the
// app's job does; last_heap_release_ms says how long that took), or on `state` when one is given
// (left to the caller).
Result<std::string> capped_transcription(const std::filesystem::path& wav, const std::string& model,
                                         whisper_state* state = nullptr);

// How much audio the recording holds, in milliseconds (0 if it cannot be read).
double recorded_ms(const std::filesystem::path& wav);

}  // namespace quillet::bench
