#pragma once
// "history.json" in the local data folder is the only store of the history: nothing is kept in
// memory between operations. A change is one unit under HISTORY_LOCK: load, edit, save.

#include <filesystem>
#include <mutex>
#include <vector>

#include "history/history_entry.h"
#include "platform/result.h"

namespace quillet {

// Guards no data: it makes every load-edit-save of the history run one at a time, so that no
// change is lost between a load and a save. Never held across a wait for the recorder, the
// speech engine or the clean-up. Plain readers do not take it.
extern std::mutex HISTORY_LOCK;

std::filesystem::path history_file_path();

// The entries, oldest first. A missing or unreadable file is an empty history. Takes no lock.
std::vector<Entry> load_history();

// Writes the whole list through "history.json.tmp" and a rename, so that readers see the old or
// the new file whole, then sends "ql-history" to every window. Failures: the bare file-system
// text when the folder cannot be made, "write history: {}", "commit history: {}".
// A file that could not be read is moved aside as "history.json.bad-{unix ms}" first.
// Callers hold HISTORY_LOCK.
Status save_history(const std::vector<Entry>& entries);

}  // namespace quillet
