/*
 * Builds the engine's and the delivery's requests purely from the settings passed in, without
 * consulting the live ones.
 */
#include "core/dictation_services.h"

#include <utility>

namespace quillet {

// The snapshot is only read, so a retry hands the same one to the clean-up afterwards.
TranscribeRequest transcribe_request(const Settings& snapshot, std::filesystem::path wav) {
  return TranscribeRequest{.wav = std::move(wav),
                           .model_id = snapshot.model,
                           .language = snapshot.language,
                           .vocabulary = snapshot.vocabulary,
                           .vad = snapshot.vad};
}

DeliveryRequest delivery_request(const Settings& snapshot, std::string text,
                                 DeliveryOptions options) {
  // Only the exact text "ctrl-shift-v" sets shift; any other value leaves it false. History
  // delivery overwrites paste afterwards.
  return DeliveryRequest{.text = std::move(text),
                         .paste = snapshot.autoPaste,
                         .restore = snapshot.restoreClipboard,
                         .shift = snapshot.pasteCombo == "ctrl-shift-v",
                         .options = std::move(options)};
}

}  // namespace quillet
