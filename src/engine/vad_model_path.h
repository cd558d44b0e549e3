#pragma once
// Where the voice-activity model file is: "resources/ggml-silero-v6.2.0.bin" beside the running
// executable, in a build tree and in an installed copy alike. The setup step records the path it
// resolved once; processes that never ran it (the command-line tool, tests) look beside their
// own executable.

#include <filesystem>
#include <optional>

namespace quillet {

inline constexpr const char* VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";

// "resources/ggml-silero-v6.2.0.bin" resolved against the folder of the files shipped beside the
// executable; nothing when that folder is unknown (empty). Whether the file exists is not
// checked here.
std::optional<std::filesystem::path> resolve_vad_model_resource(
    const std::filesystem::path& resource_root);

// Records the resolved path (or that there is none). Only the first call counts.
void set_vad_model_path(std::optional<std::filesystem::path> path);

// The recorded path while its file can be seen, else the model beside the running executable
// when it exists, else nothing.
std::optional<std::filesystem::path> vad_model_path();

}  // namespace quillet
