#pragma once
// What the history window (and the control endpoint's history routes) can do with past
// dictations: list them, copy or paste an entry's text again, transcribe its recording again,
// show the recording in the file manager, export it to the Downloads folder, delete one entry or
// clear them all.
//
// Commands that always resolve answer a JSON object that also carries their failures
// ({"error":…,"ok":false}); commands that may reject answer a Result whose error text is the
// rejection. Nothing here blocks the calling thread for long: the file work of reveal and export
// runs on the blocking pool, delete and clear are one short load-edit-save each.
//
// The entry of the dictation in flight, and its recording, are left alone: deleting it, or
// transcribing or exporting it again, is refused until the dictation has finished, and clearing
// the history keeps it.

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "history/history_entry.h"
#include "platform/result.h"

namespace quillet {

inline constexpr std::string_view NO_SUCH_HISTORY_ENTRY = "no such history entry";
inline constexpr std::string_view NO_TRANSCRIPT_YET = "this entry has no transcript yet";
inline constexpr std::string_view AUDIO_NOT_ON_DISK =
    "the audio for this entry is no longer on disk";
inline constexpr std::string_view AUDIO_CLEANED_UP = "this entry's audio has been cleaned up";
inline constexpr std::string_view STILL_HEARD_NOTHING = "still heard nothing in this recording";
inline constexpr std::string_view NO_DOWNLOADS_FOLDER =
    "no Downloads folder exists on this machine — nothing was exported";
inline constexpr std::string_view DELETE_IN_FLIGHT =
    "this dictation is still in progress — delete it once it has finished";
inline constexpr std::string_view RETRY_IN_FLIGHT =
    "this dictation is still in progress — transcribe it again once it has finished";
inline constexpr std::string_view EXPORT_IN_FLIGHT =
    "this dictation is still in progress — export it once it has finished";

// Whether `id` names the entry of the dictation in flight. Read under HISTORY_LOCK, so that the
// entry a starting dictation has just saved already counts.
bool is_in_flight_entry(const Core& core, std::string_view id);

// ---- listing -------------------------------------------------------------------------------

// `get_history`: every entry, newest first, in the field order of "history.json", `hasAudio`
// filled from the disk. Never fails. (Converting it to a plain nlohmann::json sorts the keys.)
nlohmann::ordered_json get_history();

// ---- copy / paste again --------------------------------------------------------------------

// The entry's text (the cleaned one unless `raw` or there is none) delivered with the live
// `restoreClipboard` and `pasteCombo`; `paste` decides whether the paste keys are sent. Answers
// {"delivered":"pasted"|"copied","ok":true} or {"error":…,"ok":false}. The history is not changed.
// The control endpoint's copy route calls it with paste and raw false.
asio::awaitable<nlohmann::json> deliver_history_entry(CoreHandle core, std::string id, bool paste,
                                                      bool raw);
// `history_deliver`: the same; the page layer maps a missing or null `raw` to false.
asio::awaitable<nlohmann::json> history_deliver(CoreHandle core, std::string id, bool paste,
                                                bool raw);

// ---- transcribe again ----------------------------------------------------------------------

// Transcribes the entry's recording again with the live model, language, vocabulary and clean-up
// and writes the outcome into the entry. Never pastes, never touches the dictation state. Answers
// {"ok":true,"text":…} (the cleaned text when there is one) or {"error":…,"ok":false}.
asio::awaitable<nlohmann::json> retry_history_entry(CoreHandle core, std::string id);
// `history_retry`: the same.
asio::awaitable<nlohmann::json> history_retry(CoreHandle core, std::string id);

// ---- the recording on disk -----------------------------------------------------------------

struct EntryAudioFile {
  Entry entry;
  std::filesystem::path path;  // the recording's full path in the audio folder
};

// The entry and its recording, whose header is mended first (except for the recording in use,
// which the recorder is still writing). Errors: "no such history entry: {}", AUDIO_CLEANED_UP
// (no recording named, or a name that is not a recording's), AUDIO_NOT_ON_DISK. Blocks briefly.
Result<EntryAudioFile> entry_audio_file(std::string_view id, const InUseRecording& in_use = {});

// `history_reveal`: shows the recording in the file manager. Null, or the rejection text
// (entry_audio_file's, or "could not open Explorer: {}").
asio::awaitable<Result<nlohmann::json>> history_reveal(CoreHandle core, std::string id);

// ---- export --------------------------------------------------------------------------------

// Writes the recording, and the transcripts when there are any, into `downloads` under a name
// made from the dictation's start ("quillet-%Y-%m-%d-%H%M", then "-1", "-2", …) that none of the
// three files takes yet; never overwrites. The recording in use is refused (EXPORT_IN_FLIGHT).
// Answers "Saved {} + .txt + .cleaned.txt" and its shorter forms, or the error text. Blocks: run it
// on the blocking pool.
Result<std::string> export_history_entry(std::string_view id,
                                         const std::filesystem::path& downloads,
                                         const InUseRecording& in_use = {});
// The same into the user's Downloads folder (NO_DOWNLOADS_FOLDER when there is none).
Result<std::string> export_history_entry(std::string_view id, const InUseRecording& in_use = {});

// `history_export`: export_history_entry on the blocking pool. The answer text as a JSON string,
// or the rejection text; the entry of the dictation in flight is refused (EXPORT_IN_FLIGHT).
asio::awaitable<Result<nlohmann::json>> history_export(CoreHandle core, std::string id);

// ---- delete / clear ------------------------------------------------------------------------

// `history_delete`: removes the first entry with this id and its recording (and "raw" sibling),
// then saves, also when no entry matched. Null, the save's error text, or DELETE_IN_FLIGHT.
Result<nlohmann::json> history_delete(const Core& core, std::string_view id);

// `history_clear`: deletes every entry's recording (not the "raw" siblings) and empties the
// history, except for the entry of the dictation in flight, which stays with its recording.
// Null, or the save's error text.
Result<nlohmann::json> history_clear(const Core& core);

}  // namespace quillet
