#pragma once
// The history edits of a dictation that could not be saved, kept so that they are not lost.
//
// A dictation records itself in the history up to five times (its start, the transcribing step,
// the transcript, the clean-up text, the delivery or the failure). When a save fails (no file
// handles left, a full disk, a folder in the file's place), the edit is kept here with the
// failure, and made again before the next save of the dictation road: the dictation's own next
// edit, or a later dictation's start. So an entry does not stay "recording" for the rest of the
// run once the history can be saved again, and an entry whose first save failed is still
// created. A dictation that ends with edits still unsaved says so (`unsaved_history`).
//
// Every function takes HISTORY_LOCK itself, except `replay_unsaved` and `settle_unsaved`, which
// run inside a save its caller holds the lock for.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/history_entry.h"
#include "platform/result.h"

namespace quillet {

// A load-edit-save of the entry `id`, with every unsaved edit made first. A failed load or save
// keeps the edit; an entry that is gone (deleted by the user) takes no edits.
void edit_dictation_entry(const std::string& id, const std::function<void(Entry&)>& edit);

// With HISTORY_LOCK held, before a save of `entries`: every unsaved creation and edit is made.
void replay_unsaved(std::vector<Entry>& entries);

// With HISTORY_LOCK held, after that save: success forgets what was replayed; a failure keeps it
// with the new text. `created` is the entry the save was to create, if it made one.
void settle_unsaved(const Status& saved, const std::optional<Entry>& created = std::nullopt);

// The failure that still keeps this dictation's entry from the history, if any.
std::optional<std::string> unsaved_history(const std::string& id);

}  // namespace quillet
