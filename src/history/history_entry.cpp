/*
 * Translates statuses to words and back through a single table, so both directions agree.
 */
#include "history/history_entry.h"

#include <array>

namespace quillet {

namespace {

// Indexed by the enum's value, so the order must match HistoryStatus: "done" is at 2, as is
// HistoryStatus::done.
constexpr std::array<std::string_view, 5> STATUS_WORDS = {"recording", "transcribing", "done",
                                                          "failed", "interrupted"};

}  // namespace

std::string_view to_word(HistoryStatus status) {
  return STATUS_WORDS[static_cast<std::size_t>(status)];
}

std::optional<HistoryStatus> history_status_from_word(std::string_view word) {
  for (std::size_t i = 0; i < STATUS_WORDS.size(); ++i) {
    if (STATUS_WORDS[i] == word) {
      return static_cast<HistoryStatus>(i);
    }
  }
  return std::nullopt;
}

}  // namespace quillet
