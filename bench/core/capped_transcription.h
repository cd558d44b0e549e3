#pragma once
// The app's transcription job with a decode budget, for the benchmark: random weights never stop
// decoding on their own. Apart from the engine's own header, nothing of the dictation core is
// included here (its recorder's Recording and the audio reader's share a name).

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace quillet::bench {

inline constexpr int DECODE_BUDGET = 30;

Result<std::string> capped_transcription(const std::filesystem::path& wav,
                                         const std::string& model);

}  // namespace quillet::bench
