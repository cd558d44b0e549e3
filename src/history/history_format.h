#pragma once
// The text of "history.json": one JSON array of entries, oldest first. The reader is strict on
// purpose: anything it does not fully understand makes the whole text unreadable.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/history_entry.h"
#include "platform/result.h"

namespace quillet {

// The entries of a history text. Fails on text that is not UTF-8, is not one array (with nothing
// but white space after it), or holds an entry that breaks a rule: a missing `id`, `atMs` or
// `status`, a key given twice in one entry, a value of the wrong type, an unknown status word.
// Keys that name no field are skipped whatever they hold.
Result<std::vector<Entry>> parse_history(std::string_view text);

// One entry as a record in field order; absent optional fields are left out, never null.
nlohmann::ordered_json entry_to_json(const Entry& entry);

// The whole list as the file holds it: two-space indentation, non-ASCII written as it is, no
// line break at the end; an empty list is "[]".
std::string history_file_text(const std::vector<Entry>& entries);

}  // namespace quillet
