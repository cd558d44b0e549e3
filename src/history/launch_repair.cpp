/*
 * Turns entries left in flight by an earlier run into interrupted ones. Load, edit and save happen
 * under one hold of HISTORY_LOCK, and the overload without arguments only supplies the header
 * repair as the check.
 */
#include "history/launch_repair.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "history/history_audio.h"
#include "history/history_store.h"
#include "platform/log.h"
#include "recorder/wav_header_repair.h"

namespace quillet {

std::size_t repair_history_at_launch(const RecordingCheck& has_audio_after_repair) {
  std::size_t changed = 0;
  {
    std::lock_guard lock(HISTORY_LOCK);
    auto read = read_history();
    // A failed read also answers 0, the same as a history with nothing in flight.
    if (!read) {
      platform::log_line(read.error());
      return 0;
    }
    std::vector<Entry>& entries = *read;
    for (auto& entry : entries) {
      if (!is_in_flight(entry.status)) {
        continue;
      }
      // Without a path the check is not called and the entry gets the stopped text.
      auto path = entry.audio ? history_audio_path(*entry.audio) : std::nullopt;
      const bool recovered = path && has_audio_after_repair(*path);
      entry.status = HistoryStatus::interrupted;
      entry.error =
          std::string(recovered ? RECOVERED_RECORDING_ERROR : STOPPED_BEFORE_FINISH_ERROR);
      ++changed;
    }
    if (changed > 0) {
      (void)save_history(entries);
    }
  }
  // Written once the lock is free: a slow standard error must not hold up history readers.
  if (changed > 0) {
    platform::log_line(fmt::format("{} interrupted recording(s) kept for retry", changed));
  }
  return changed;
}

std::size_t repair_history_at_launch() {
  return repair_history_at_launch(repair_wav_header);
}

}  // namespace quillet
