#pragma once
// Where the voice-activity model file is. The setup step records the path it resolved in the
// application's resources once; development builds also find the model their build generated.

#include <filesystem>
#include <optional>

namespace quillet {

inline constexpr const char* VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";

// Records the resolved path (or that there is none). Only the first call counts.
void set_vad_model_path(std::optional<std::filesystem::path> path);

// The recorded path while its file can be seen, else the development build's model when it
// exists, else nothing.
std::optional<std::filesystem::path> vad_model_path();

}  // namespace quillet
