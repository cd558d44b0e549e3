// Transcribing a kept recording again. Unlike a dictation this never pastes and never touches
// the shared dictation state or the widget: it only rewrites the entry, in short load-edit-save
// steps around the engine and the clean-up, each finding the entry again by id (it may have been
// deleted meanwhile, and then the later steps change nothing).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/history_commands.h"
#include "core/replies.h"
#include "engine/transcribe.h"
#include "history/history_audio.h"
#include "history/history_edits.h"
#include "recorder/wav_header_repair.h"
#include "runtime/runtime.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The recording to transcribe again, or why there is none.
std::variant<fs::path, std::string> recording_to_retry(const Core& core, const std::string& id) {
  const std::optional<Entry> entry = find_history_entry(id);
  if (!entry) {
    return std::string(NO_SUCH_HISTORY_ENTRY);
  }
  // Its recording is still being written, and its entry belongs to the dictation.
  if (is_in_flight_entry(core, id)) {
    return std::string(RETRY_IN_FLIGHT);
  }
  const std::optional<fs::path> path =
      entry->audio ? history_audio_path(*entry->audio) : std::nullopt;
  if (!path) {
    return std::string(AUDIO_NOT_ON_DISK);
  }
  (void)repair_wav_header(*path);
  // The WAV file itself: a "raw" sibling alone cannot be transcribed.
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec) {
    return std::string(AUDIO_NOT_ON_DISK);
  }
  return *path;
}

// One load-edit-save on the blocking pool; a vanished entry or a failed save is not reported.
asio::awaitable<void> edit_entry(std::string id, std::function<void(Entry&)> edit) {
  auto job = [id = std::move(id), edit = std::move(edit)] { (void)update_history_entry(id, edit); };
  co_await runtime::blocking(std::move(job));
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<json> retry_history_entry(CoreHandle core, std::string id) {
  auto lookup = [core, id] { return recording_to_retry(*core, id); };
  std::variant<fs::path, std::string> found = co_await runtime::blocking(std::move(lookup));
  if (auto* reason = std::get_if<std::string>(&found)) {
    co_return refusal(*reason);
  }
  const fs::path wav = std::get<fs::path>(std::move(found));

  auto marking = edit_entry(id, [](Entry& entry) {
    entry.status = HistoryStatus::transcribing;
    entry.error.reset();
  });
  co_await std::move(marking);

  const Settings snapshot = core->settings();
  auto transcription = core->services.transcribe(transcribe_request(snapshot, wav));
  const Result<std::string> heard = co_await std::move(transcription);
  if (!heard) {
    const std::string error = heard.error();
    auto failing = edit_entry(id, [error](Entry& entry) {
      entry.status = HistoryStatus::failed;
      entry.error = error;
    });
    co_await std::move(failing);
    co_return refusal(error);
  }
  // The engine's text has been through one pass of the blank-marker strip and trimmed
  // (engine/transcribe.h). The emptiness test strips once more, as the heard-nothing rule is
  // written: a marker that the first pass joined together from two pieces still means silence.
  const std::string transcript = *heard;
  if (trim_white_space(strip_blank_audio(transcript)).empty()) {
    auto failing = edit_entry(id, [](Entry& entry) {
      entry.status = HistoryStatus::failed;
      entry.error = std::string(STILL_HEARD_NOTHING);
    });
    co_await std::move(failing);
    co_return refusal(STILL_HEARD_NOTHING);
  }
  auto finishing = edit_entry(id, [transcript](Entry& entry) {
    entry.status = HistoryStatus::done;
    entry.text = transcript;
    entry.textNormalized.reset();
  });
  co_await std::move(finishing);

  const CleanupTier live_mode = core->read_settings([](const Settings& s) { return s.cleanup; });
  auto cleaning = core->services.clean_up(snapshot, transcript, live_mode);
  const std::optional<std::string> cleaned = co_await std::move(cleaning);
  if (!cleaned) {
    co_return json{{"ok", true}, {"text", transcript}};
  }
  auto keeping = edit_entry(id, [cleaned](Entry& entry) { entry.textNormalized = *cleaned; });
  co_await std::move(keeping);
  co_return json{{"ok", true}, {"text", *cleaned}};
}
#pragma GCC diagnostic pop

}  // namespace quillet
