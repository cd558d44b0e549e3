/*
 * Maps a recording's name to its place on disk, and checks for or deletes the files there. Both
 * operations get their path from history_audio_path, so the name check runs before the disk is
 * touched.
 */
#include "history/history_audio.h"

#include <algorithm>

#include "platform/local_data_dir.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

// Takes the path by value, so the caller's stays unchanged: "17.wav" gives "17.raw".
fs::path raw_sibling(fs::path path) {
  return path.replace_extension("raw");
}

}  // namespace

bool is_recording_name(std::string_view name) {
  constexpr std::string_view suffix = ".wav";
  if (!name.ends_with(suffix)) {
    return false;
  }
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  // The empty check is needed because all_of is true for an empty range, which would let a bare
  // ".wav" pass.
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<fs::path> history_audio_path(std::string_view name) {
  if (!is_recording_name(name)) {
    return std::nullopt;
  }
  fs::path dir = local_data_dir() / "audio";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / name;
}

bool entry_audio_exists(std::string_view name) {
  auto path = history_audio_path(name);
  if (!path) {
    return false;
  }
  std::error_code ec;
  return fs::exists(*path, ec) || fs::exists(raw_sibling(*path), ec);
}

void remove_entry_audio(std::string_view name, const InUseRecording& in_use) {
  // Compared before anything is removed, so the "raw" sibling of the recording in use survives
  // too.
  if (in_use && *in_use == name) {
    return;
  }
  auto path = history_audio_path(name);
  if (!path) {
    return;
  }
  std::error_code ec;
  fs::remove(raw_sibling(*path), ec);
  fs::remove(*path, ec);
}

}  // namespace quillet
