#pragma once
// The recordings kept beside the history: one WAV file per entry in the "audio" folder of the
// local data folder, named by the entry's `audio`. A "raw" file of the same name counts as part
// of the recording: it is seen by `entry_audio_exists` and deleted with it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The recording of a dictation in flight, or of an entry being transcribed again. Deleting and
// pruning take it so they can leave that file alone whatever the list says about it.
using InUseRecording = std::optional<std::string>;

// True for the only names the recorder gives: decimal digits followed by ".wav". The names come
// from "history.json", which anyone can edit; any other name is treated as no recording, so that
// a name like "../settings.json" is never opened or deleted.
bool is_recording_name(std::string_view name);

// The path of a recording in the "audio" folder, which is created first (a failure is ignored).
// Nothing for a name that is not a recording name.
std::optional<std::filesystem::path> history_audio_path(std::string_view name);

// Whether the file system can report on the recording or, failing that, on its "raw" sibling.
bool entry_audio_exists(std::string_view name);

// Deletes the "raw" sibling, then the recording; failures (usually: no such file) are ignored.
// The recording in use is left alone.
void remove_entry_audio(std::string_view name, const InUseRecording& in_use = std::nullopt);

}  // namespace quillet
