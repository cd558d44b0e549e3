#pragma once
// Looking up one entry, and the small edits of one entry. Lookups compare the id as an exact
// text, and the first entry with it wins.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_entry.h"
#include "platform/result.h"

namespace quillet {

// A copy of the first entry with this id, `hasAudio` filled from the disk. Takes no lock; the
// copy is never saved back.
std::optional<Entry> find_history_entry(std::string_view id);

// One load-edit-save under HISTORY_LOCK on the first entry with this id; the save's result is
// the answer. No such entry: "no such entry: {}", and nothing is saved.
Status update_history_entry(std::string_view id, const std::function<void(Entry&)>& edit);

// The transcript exists: status "done" and `text` replaced.
Status history_set_transcript(std::string_view id, std::string text);
std::function<void(Entry&)> transcript_edit(std::string text);

// The recording had sound but nothing was heard: status "done" and `delivered` "nothing".
Status history_mark_nothing(std::string_view id);
std::function<void(Entry&)> nothing_heard_edit();

}  // namespace quillet
