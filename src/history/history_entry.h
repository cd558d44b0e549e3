#pragma once
// One dictation as the history keeps it. The field names are the keys of "history.json", and the
// declaration order is the order in which they are written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// How far a dictation got. The order matters: everything below `done` is still in flight.
enum class HistoryStatus : std::uint8_t { recording, transcribing, done, failed, interrupted };

// The lower-case words of the file; matching is exact.
std::string_view to_word(HistoryStatus status);
std::optional<HistoryStatus> history_status_from_word(std::string_view word);

// An entry below "done" belongs to a dictation that has not finished (or a run that ended while
// it was under way).
inline bool is_in_flight(HistoryStatus status) {
  return status < HistoryStatus::done;
}

struct Entry {
  std::string id;  // the start in Unix milliseconds, as decimal digits
  std::uint64_t atMs = 0;
  HistoryStatus status = HistoryStatus::recording;
  std::uint64_t seconds = 0;
  std::string text;
  std::optional<std::string> textNormalized;
  std::optional<std::string> error;
  std::optional<std::string> delivered;  // "pasted", "copied" or "nothing"
  std::optional<std::string> audio;      // file name inside the "audio" folder
  bool hasAudio = false;                 // filled from the disk by the listings only
  std::optional<std::string> note;

  bool operator==(const Entry&) const = default;
};

}  // namespace quillet
