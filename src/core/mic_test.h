#pragma once
// The settings page's microphone test: records a moment through the recorder thread with the
// configured microphone, exactly as a dictation would, throws the recording away and answers a
// level verdict. It holds the dictation phase meanwhile, so it cannot overlap a dictation.

#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "recorder/recorder.h"

namespace quillet {

inline constexpr std::string_view MIC_TEST_BUSY =
    "dictation is in progress — try again when it is idle";

// "silent", "low", "good" or "clipping".
std::string_view mic_test_level(const Recording& recording);

// {"ok":true,"level","note","peak","problem","rms"} or {"ok":false,"error"}; never fails.
asio::awaitable<nlohmann::json> mic_test(CoreHandle core);

}  // namespace quillet
