#pragma once
// Requests to the recorder thread, run as blocking jobs so that no task holds a worker while the
// recorder serves earlier requests. There is no time limit: the recorder answers every request
// in turn, and a recording that cannot be stopped is the watchdog's business, not ours.

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/result.h"
#include "recorder/device_choice.h"
#include "recorder/recorder.h"

namespace quillet {

// A job that does not finish normally answers the runtime's description of what went wrong.
asio::awaitable<Status> start_recorder(RecorderSender recorder, std::filesystem::path wav,
                                       std::optional<MicrophoneChoice> mic);
asio::awaitable<Result<Recording>> stop_recorder(RecorderSender recorder);

}  // namespace quillet
