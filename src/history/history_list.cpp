#include "history/history_list.h"

#include <algorithm>

#include "history/history_audio.h"
#include "history/history_store.h"

namespace quillet {

std::vector<Entry> list_history() {
  auto entries = load_history();
  for (auto& entry : entries) {
    entry.hasAudio = entry.audio && entry_audio_exists(*entry.audio);
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace quillet
