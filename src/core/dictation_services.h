#pragma once
// What a dictation calls on to do its work, besides the recorder (reached through its command
// channel): the cue sounds, the speech engine, the clean-up and the text delivery. The defaults
// are the real ones; a test puts its own in place of the one it wants to steer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/prepared_state.h"
#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "normalize/cleanup_driver.h"
#include "paste/deliver_text.h"
#include "platform/result.h"
#include "settings/settings.h"
#include "sound/cue.h"

namespace quillet {

using PlayCueFn = std::function<void(const Cue&)>;
using TranscribeFn = std::function<asio::awaitable<Result<std::string>>(TranscribeRequest)>;
using CleanUpFn = std::function<asio::awaitable<std::optional<std::string>>(
    Settings snapshot, std::string raw, CleanupTier live_mode)>;
// Asks the engine to load a model in the background; returns at once.
using PreloadFn = std::function<void(std::string_view model_id)>;
using DeliverFn = std::function<asio::awaitable<Result<std::string>>(DeliveryRequest)>;
// Makes the decoding state of the coming transcription while the user speaks; returns at once.
using PrepareFn = std::function<void(std::string model_id)>;

// The one place where a settings snapshot becomes the engine's request for a recording.
TranscribeRequest transcribe_request(const Settings& snapshot, std::filesystem::path wav);
// The one place where a settings snapshot becomes the delivery of a text: pasted or only copied
// as "autoPaste" says, the clipboard restored as "restoreClipboard" says, with the paste
// combination of "pasteCombo".
DeliveryRequest delivery_request(const Settings& snapshot, std::string text,
                                 DeliveryOptions options = {});

struct DictationServices {
  // Returns at once; the sound plays on a thread of its own, which the last copy of these
  // services (the Core's) waits for as it goes.
  PlayCueFn play_cue = [cues = std::make_shared<CuePlayer>()](const Cue& cue) { cues->play(cue); };
  TranscribeFn transcribe = quillet::transcribe;
  CleanUpFn clean_up = clean_up_transcript;
  DeliverFn deliver = deliver_text;
  PreloadFn preload = preload_engine;
  // Called once the recorder runs, and once the recording's road has ended (or was reset).
  PrepareFn prepare = prepare_decoding_state;
  std::function<void()> drop_prepared = drop_prepared_state;
};

}  // namespace quillet
