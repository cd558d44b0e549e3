/*
 * Finds single entries by scanning the loaded list, and changes them by rewriting the whole list.
 * The two named edits only build a function; update_history_entry runs it between reading and
 * saving.
 */
#include "history/history_edits.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "history/history_audio.h"
#include "history/history_store.h"

namespace quillet {

std::optional<Entry> find_history_entry(std::string_view id) {
  auto entries = load_history();
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries.end()) {
    return std::nullopt;
  }
  // Moving out is fine, since the list is a local that is dropped on return.
  Entry entry = std::move(*it);
  entry.hasAudio = entry.audio && entry_audio_exists(*entry.audio);
  return entry;
}

Status update_history_entry(std::string_view id, const std::function<void(Entry&)>& edit) {
  // Held from the read through the save; otherwise a change saved by another holder in between
  // would be overwritten by this older list.
  std::lock_guard lock(HISTORY_LOCK);
  auto read = read_history();
  if (!read) {
    return make_error(read.error());
  }
  std::vector<Entry>& entries = *read;
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries.end()) {
    return make_error(fmt::format("no such entry: {}", id));
  }
  // Runs with the lock held and changes the entry in place, so the save below writes it with the
  // rest.
  edit(*it);
  return save_history(entries);
}

std::function<void(Entry&)> transcript_edit(std::string text) {
  return [text = std::move(text)](Entry& entry) {
    entry.status = HistoryStatus::done;
    // Copied, not moved: the function may be called more than once, and its captured text is const
    // here.
    entry.text = text;
  };
}

std::function<void(Entry&)> nothing_heard_edit() {
  return [](Entry& entry) {
    entry.status = HistoryStatus::done;
    entry.delivered = "nothing";
  };
}

Status history_set_transcript(std::string_view id, std::string text) {
  return update_history_entry(id, transcript_edit(std::move(text)));
}

Status history_mark_nothing(std::string_view id) {
  return update_history_entry(id, nothing_heard_edit());
}

}  // namespace quillet
