#include "core/history_trail.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "history/history_store.h"

namespace quillet {

namespace {

struct Unsaved {
  std::filesystem::path file;     // the history the edits belong to
  std::optional<Entry> creation;  // the entry itself, when even its first save failed
  std::vector<std::function<void(Entry&)>> edits;
  std::string failure;
};

// Guarded by HISTORY_LOCK.
std::map<std::string, Unsaved>& unsaved() {
  static std::map<std::string, Unsaved> pending;
  return pending;
}

// Records of another history file (the local data folder changed) have nothing to edit here.
void forget_other_files() {
  const std::filesystem::path file = history_file_path();
  std::erase_if(unsaved(), [&](const auto& item) { return item.second.file != file; });
}

Unsaved& record_of(const std::string& id) {
  Unsaved& record = unsaved()[id];
  record.file = history_file_path();
  return record;
}

}  // namespace

void replay_unsaved(std::vector<Entry>& entries) {
  forget_other_files();
  for (auto it = unsaved().begin(); it != unsaved().end();) {
    auto& [id, record] = *it;
    auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (found == entries.end() && record.creation) {
      // In its place by time, oldest first as the file keeps them: pruning counts the newest by
      // position, so an older entry put at the end would count as the newest.
      const auto later =
          std::upper_bound(entries.begin(), entries.end(), record.creation->atMs,
                           [](std::uint64_t at, const Entry& e) { return at < e.atMs; });
      found = entries.insert(later, *record.creation);
    }
    if (found == entries.end()) {
      it = unsaved().erase(it);  // deleted meanwhile: nothing to edit any more
      continue;
    }
    for (const auto& edit : record.edits) {
      edit(*found);
    }
    ++it;
  }
}

void settle_unsaved(const Status& saved, const std::optional<Entry>& created) {
  if (saved) {
    unsaved().clear();
    return;
  }
  for (auto& [id, record] : unsaved()) {
    record.failure = saved.error();
  }
  if (created) {
    Unsaved& record = record_of(created->id);
    record.creation = *created;
    record.failure = saved.error();
  }
}

void edit_dictation_entry(const std::string& id, const std::function<void(Entry&)>& edit) {
  std::lock_guard lock(HISTORY_LOCK);
  auto read = read_history();
  if (!read) {
    forget_other_files();
    Unsaved& record = record_of(id);
    record.edits.push_back(edit);
    record.failure = read.error();
    return;
  }
  std::vector<Entry>& entries = *read;
  replay_unsaved(entries);
  auto found =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (found == entries.end()) {
    return;  // no such entry: the edit goes nowhere
  }
  edit(*found);
  const Status saved = save_history(entries);
  if (!saved) {
    record_of(id).edits.push_back(edit);
  }
  settle_unsaved(saved);
}

std::optional<std::string> unsaved_history(const std::string& id) {
  std::lock_guard lock(HISTORY_LOCK);
  forget_other_files();
  auto it = unsaved().find(id);
  if (it == unsaved().end()) {
    return std::nullopt;
  }
  return it->second.failure;
}

}  // namespace quillet
