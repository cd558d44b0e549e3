#pragma once
// How much history is kept: at most 100 entries, and of those the recordings that a retry may
// still need.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "history/history_audio.h"
#include "history/history_entry.h"

namespace quillet {

inline constexpr std::size_t MAX_HISTORY_ENTRIES = 100;

// The `keepAudioCount` setting as pruning uses it: raised to 10, lowered to 100.
std::uint32_t clamp_keep_audio_count(std::uint32_t keep_audio_count);

// On the list as loaded (oldest first): drops every entry in front of the newest 100, with its
// recording; then a "done" entry with a non-empty text outside the newest `keep` loses its
// recording (`audio` absent, file deleted). Every other entry keeps its recording. The recording
// in use is never deleted and its entries keep naming it; an entry dropped from the list still
// goes. Callers hold HISTORY_LOCK and save afterwards.
void prune_history(std::vector<Entry>& entries, std::size_t keep,
                   const InUseRecording& in_use = std::nullopt);

}  // namespace quillet
