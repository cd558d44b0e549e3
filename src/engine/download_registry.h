#pragma once
// DOWNLOADS: which model downloads of this process are in flight and which failed, by id (a
// speech-model id, or "s1-mini" for the clean-up model). Behind its own mutex, held only inside
// these calls. Not persisted: a restart forgets both.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet {

// The id has an entry without an error.
bool is_downloading(std::string_view id);
// The last failure of the id's download, when it has one.
std::optional<std::string> download_error(std::string_view id);
// In flight, replacing an earlier failure.
void mark_download_started(std::string_view id);
// A failure is kept with its text; a success removes the entry.
void record_download_result(std::string_view id, const Status& result);
// Removes the entry, in flight or failed alike.
void forget_download(std::string_view id);
// Removes the entry only when it holds a failure.
void forget_download_error(std::string_view id);

}  // namespace quillet
