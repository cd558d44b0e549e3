#pragma once
// Voice activity: keeping only the stretches of a recording that hold speech, so that the speech
// engine spends no time on silence and does not make up words in it.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace quillet {

// The speech-only audio of `samples` (16 kHz, at least one), or nothing when no speech was
// found or the detection failed, each with its log line. The model is loaded for this call only.
std::optional<std::vector<float>> apply_vad(std::span<const float> samples,
                                            const std::filesystem::path& model);

// The shell's setup step calls this once, after the models folder: resolves the model beside the
// running executable and records the answer for vad_model_path (engine/vad_model_path.h). When
// the file is not there (a copy of the program moved without its "resources/" folder), a note
// says which file is missing and what that costs.
void store_vad_model_path_at_start();

}  // namespace quillet
