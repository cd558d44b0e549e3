// Exporting one past dictation into the Downloads folder: a copy of its recording and its
// transcripts, under a name made from when the dictation started. An export never replaces a
// file the user already has: the name is chosen so that none of the three files exists yet, and
// each file is created exclusively, so a file that appeared in between makes the export fail
// rather than be overwritten.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/history_commands.h"
#include "history/history_audio.h"
#include "history/history_edits.h"
#include "history/history_store.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "recorder/wav_header_repair.h"
#include "runtime/runtime.h"

namespace quillet {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* EXPORT_SUFFIXES[] = {".wav", ".txt", ".cleaned.txt"};
constexpr int NUMBERED_NAMES = 999;

std::optional<std::tm> local_time(std::uint64_t unix_ms) {
  const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  // The time zone as it is now, not as it was at the first conversion of the process.
  ::tzset();
  if (static_cast<std::uint64_t>(seconds) != unix_ms / 1000 || !::localtime_r(&seconds, &local)) {
    return std::nullopt;
  }
  return local;
}

// "quillet-%Y-%m-%d-%H%M" of the dictation's start in local time, with anything that does not
// belong in a file name replaced.
std::string export_stem(std::uint64_t at_ms) {
  std::optional<std::tm> when = local_time(at_ms);
  if (!when) {
    when = local_time(platform::now_unix_ms());
  }
  char text[64] = "quillet";
  if (when) {
    std::strftime(text, sizeof text, "quillet-%Y-%m-%d-%H%M", &*when);
  }
  std::string stem = text;
  for (char& c : stem) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '-' || c == '.' || c == '_';
    if (!kept) {
      c = '_';
    }
  }
  return stem;
}

// Whether any of the files of this name is already there (a folder or a dangling link counts).
bool name_taken(const fs::path& dir, const std::string& base) {
  for (const char* suffix : EXPORT_SUFFIXES) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / (base + suffix), ec))) {
      return true;
    }
  }
  return false;
}

std::string free_name(const fs::path& dir, const std::string& stem) {
  if (!name_taken(dir, stem)) {
    return stem;
  }
  for (int n = 1; n <= NUMBERED_NAMES; ++n) {
    std::string numbered = fmt::format("{}-{}", stem, n);
    if (!name_taken(dir, numbered)) {
      return numbered;
    }
  }
  for (std::uint64_t ms = platform::now_unix_ms();; ++ms) {
    std::string timed = fmt::format("{}-{}", stem, ms);
    if (!name_taken(dir, timed)) {
      return timed;
    }
  }
}

// Creates the file, failing when anything already has its name.
std::error_code write_new_file(const fs::path& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (!file) {
    return {errno, std::generic_category()};
  }
  std::error_code failure;
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
    failure = {errno, std::generic_category()};
  }
  if (std::fclose(file) != 0 && !failure) {
    failure = {errno, std::generic_category()};
  }
  return failure;
}

}  // namespace

Result<EntryAudioFile> entry_audio_file(std::string_view id, const InUseRecording& in_use) {
  std::optional<Entry> entry = find_history_entry(id);
  if (!entry) {
    return make_error(fmt::format("no such history entry: {}", id));
  }
  // A name that is not a recording's is no recording at all (see is_recording_name).
  const std::optional<fs::path> path =
      entry->audio ? history_audio_path(*entry->audio) : std::nullopt;
  if (!path) {
    return make_error(std::string(AUDIO_CLEANED_UP));
  }
  // The recorder is still writing the recording in use; its header is the recorder's business.
  if (!in_use || *in_use != *entry->audio) {
    (void)repair_wav_header(*path);
  }
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec) {
    return make_error(std::string(AUDIO_NOT_ON_DISK));
  }
  return EntryAudioFile{std::move(*entry), *path};
}

Result<std::string> export_history_entry(std::string_view id, const fs::path& downloads,
                                         const InUseRecording& in_use) {
  Result<EntryAudioFile> found = entry_audio_file(id, in_use);
  if (!found) {
    return make_error(found.error());
  }
  const Entry& entry = found->entry;
  // A copy taken now would be a recording cut short with a header that says it is empty.
  if (in_use && entry.audio && *in_use == *entry.audio) {
    return make_error(std::string(EXPORT_IN_FLIGHT));
  }
  if (downloads.empty()) {
    return make_error(std::string(NO_DOWNLOADS_FOLDER));
  }
  // The user's download folder may simply never have been made (no desktop login ran the
  // folder set-up): it is made here, where the user expects downloads, and the answer names it.
  std::error_code ec;
  if (!fs::is_directory(downloads, ec)) {
    fs::create_directories(downloads, ec);
    if (ec || !fs::is_directory(downloads)) {
      return make_error(fmt::format(
          "the Downloads folder {} could not be made ({}) — nothing was exported",
          downloads.string(), ec ? platform::error_text(ec) : "something else is there"));
    }
  }

  const std::string name = free_name(downloads, export_stem(entry.atMs));
  const fs::path wav = downloads / (name + ".wav");
  // Without overwrite the copy creates its target exclusively.
  if (!fs::copy_file(found->path, wav, fs::copy_options::none, ec)) {
    return make_error(fmt::format("copy recording: {}", platform::error_text(ec)));
  }
  if (entry.text.empty()) {
    return fmt::format("Saved {}", wav.string());
  }
  if (const std::error_code failed = write_new_file(downloads / (name + ".txt"), entry.text)) {
    return make_error(fmt::format("write transcript: {}", platform::error_text(failed)));
  }
  if (!entry.textNormalized || *entry.textNormalized == entry.text) {
    return fmt::format("Saved {} + .txt", wav.string());
  }
  if (const std::error_code failed =
          write_new_file(downloads / (name + ".cleaned.txt"), *entry.textNormalized)) {
    return make_error(fmt::format("write cleaned transcript: {}", platform::error_text(failed)));
  }
  return fmt::format("Saved {} + .txt + .cleaned.txt", wav.string());
}

Result<std::string> export_history_entry(std::string_view id, const InUseRecording& in_use) {
  // Only the folder's path here: whether it exists is checked after the recording is mended.
  const std::optional<fs::path> downloads = platform::downloads_dir();
  return export_history_entry(id, downloads.value_or(fs::path()), in_use);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<json>> history_export(CoreHandle core, std::string id) {
  auto job = [core, id]() -> Result<json> {
    InUseRecording in_use;
    {
      std::lock_guard lock(HISTORY_LOCK);
      in_use = core->recording_in_use();
    }
    Result<std::string> answer = export_history_entry(id, in_use);
    if (!answer) {
      return make_error(answer.error());
    }
    return json(*answer);
  };
  try {
    co_return co_await runtime::blocking(std::move(job));
  } catch (const std::exception& failure) {
    co_return make_error(failure.what());
  }
}
#pragma GCC diagnostic pop

}  // namespace quillet
