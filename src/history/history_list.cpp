/*
 * Turns the stored history into the list that is shown: `hasAudio` is worked out again from the
 * disk, whatever the file said, then the order is reversed.
 */
#include "history/history_list.h"

#include <algorithm>

#include "history/history_audio.h"
#include "history/history_store.h"

namespace quillet {

Result<std::vector<Entry>> read_history_list() {
  auto entries = read_history();
  if (!entries) {
    return make_error(entries.error());
  }
  for (auto& entry : *entries) {
    entry.hasAudio = entry.audio && entry_audio_exists(*entry.audio);
  }
  std::reverse(entries->begin(), entries->end());
  return entries;
}

std::vector<Entry> list_history() {
  return read_history_list().value_or({});
}

}  // namespace quillet
