#pragma once
// The history as the pages and the control endpoint show it.

#include <vector>

#include "history/history_entry.h"
#include "platform/result.h"

namespace quillet {

// Every entry, newest first, with `hasAudio` true exactly when its recording is on disk. Takes no
// lock. A history that could not be read fails with read_history's text.
Result<std::vector<Entry>> read_history_list();

// For plain readers: read_history_list, with a failed read listed as empty.
std::vector<Entry> list_history();

}  // namespace quillet
