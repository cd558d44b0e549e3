#pragma once
// The download step every speech-model download uses (the page commands, prefetching): a note
// on standard error and lines in "setup.log" around `download_file`. The caller holds
// "setup.lock" and runs it on a worker thread.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet {

// The model's file fetched from its source into the models folder and verified: the download
// with no lines around it (the setup runs write their own).
Status fetch_model(std::string_view id);

// "model '{}' cached" (also "model '{}' already cached" when nothing had to be fetched), or the
// bare failure text of the download.
Result<std::string> download_model(std::string_view id);

}  // namespace quillet
