#pragma once
// The history as the pages and the control endpoint show it.

#include <vector>

#include "history/history_entry.h"

namespace quillet {

// Every entry, newest first, with `hasAudio` true exactly when its recording is on disk. Takes no
// lock and never fails: an unreadable history lists as empty.
std::vector<Entry> list_history();

}  // namespace quillet
