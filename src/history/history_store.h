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

// The entries, oldest first. A missing file, or one that was read whole and does not parse, is
// an empty history. A file that is there but could not be read fails with
// "history.json could not be read: {reason} — nothing was changed; try again": a load-edit-save
// must then stop, or its save would replace every past entry. Takes no lock.
Result<std::vector<Entry>> read_history();

// For plain readers: read_history, with a failed read shown as an empty history.
std::vector<Entry> load_history();

// Writes the whole list through "history.json.tmp" and a rename, so that readers see the old or
// the new file whole, then sends "ql-history" to every window. Failures: the bare file-system
// text when the folder cannot be made, "write history: {}", "commit history: {}".
// A file that was read whole but does not parse is moved aside as "history.json.bad-{unix ms}"
// first; a file that cannot be read at all is left as it is and the save fails with the text of
// read_history. Callers hold HISTORY_LOCK.
Status save_history(const std::vector<Entry>& entries);

}  // namespace quillet
