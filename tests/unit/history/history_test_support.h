#pragma once
// What the history tests share: entries built in one line, and the folders of an isolated run.

#include <filesystem>
#include <optional>
#include <string>

#include "history/history_entry.h"
#include "testkit.h"

namespace quillet::history_test {

inline Entry make_entry(std::string id, HistoryStatus status, std::string text = {},
                        std::optional<std::string> audio = std::nullopt) {
  Entry e;
  e.atMs = std::stoull(id);
  e.id = std::move(id);
  e.status = status;
  e.text = std::move(text);
  e.audio = std::move(audio);
  return e;
}

// The local data folder of the isolated run, without creating it.
inline std::filesystem::path data_dir(const testkit::IsolatedUserDirs& dirs) {
  return dirs.local() / "quillet";
}

inline std::filesystem::path audio_dir(const testkit::IsolatedUserDirs& dirs) {
  return data_dir(dirs) / "audio";
}

// A stand-in recording: the store never looks inside, only at the name.
inline void put_recording(const testkit::IsolatedUserDirs& dirs, const std::string& name) {
  std::filesystem::create_directories(audio_dir(dirs));
  testkit::write_file(audio_dir(dirs) / name, "RIFF");
}

}  // namespace quillet::history_test
