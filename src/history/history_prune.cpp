#include "history/history_prune.h"

#include <algorithm>

namespace quillet {

std::uint32_t clamp_keep_audio_count(std::uint32_t keep_audio_count) {
  return std::clamp<std::uint32_t>(keep_audio_count, 10, 100);
}

void prune_history(std::vector<Entry>& entries, std::size_t keep, const InUseRecording& in_use) {
  if (entries.size() > MAX_HISTORY_ENTRIES) {
    const auto dropped = static_cast<std::ptrdiff_t>(entries.size() - MAX_HISTORY_ENTRIES);
    for (auto it = entries.begin(); it != entries.begin() + dropped; ++it) {
      if (it->audio) {
        remove_entry_audio(*it->audio, in_use);
      }
    }
    entries.erase(entries.begin(), entries.begin() + dropped);
  }

  // Failed and interrupted recordings, and done ones that heard nothing, are what a retry
  // needs, so only a finished transcript lets its recording go.
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    Entry& entry = entries[i];
    const std::size_t position = n - i;  // the newest entry is position 1
    if (entry.status != HistoryStatus::done || position <= keep || entry.text.empty() ||
        !entry.audio) {
      continue;
    }
    if (in_use && *entry.audio == *in_use) {
      continue;
    }
    remove_entry_audio(*entry.audio);
    entry.audio.reset();
  }
}

}  // namespace quillet
