#pragma once
// The settings page's model commands: download a model (its end announced with "ql-models"),
// delete a downloaded one, and prefetch one (answering only when it is there). Each download
// takes "setup.lock", so at most one download or setup runs at a time on the machine, and none
// changes the configured model. Ids are text from a page: an id that `model_path` refuses never
// reaches a path or an address.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/core.h"
#include "core/dictation_services.h"
#include "engine/setup_lock.h"
#include "platform/app_bridge.h"
#include "platform/result.h"

namespace quillet {

inline constexpr char DOWNLOAD_BUSY[] =
    "another download or setup is already running — let it finish first";

// "download started", or why nothing was started ("'{}' is already downloaded", "'{}' is already
// downloading"); fails with DOWNLOAD_BUSY. The download runs on a thread of its own, which
// preloads the model with `preload` when it is the configured one (read from the settings file).
Result<std::string> model_download(platform::AppHandle app, std::string_view id,
                                   PreloadFn preload = preload_engine);

// The thread body: downloads, records the outcome, preloads, emits "ql-models", releases.
void model_download_thread(platform::AppHandle app, SetupLock lock, std::string id,
                           PreloadFn preload);

// Deletes the model's file and its partial file; refuses the configured model, one being
// downloaded, and one with neither file.
Status model_delete(const Core& core, std::string_view id);

// Downloads the model on the blocking pool and answers when it is done; no event, no preload.
asio::awaitable<Result<std::string>> prefetch_model(std::string model);

}  // namespace quillet
