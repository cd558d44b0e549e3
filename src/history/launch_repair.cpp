#include "history/launch_repair.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "history/history_audio.h"
#include "history/history_store.h"
#include "recorder/wav_header_repair.h"

namespace quillet {

std::size_t repair_history_at_launch(const RecordingCheck& has_audio_after_repair) {
  std::lock_guard lock(HISTORY_LOCK);
  auto read = read_history();
  if (!read) {
    std::fputs(fmt::format("[quillet] {}\n", read.error()).c_str(), stderr);
    return 0;
  }
  std::vector<Entry>& entries = *read;
  std::size_t changed = 0;
  for (auto& entry : entries) {
    if (!is_in_flight(entry.status))
      continue;
    auto path = entry.audio ? history_audio_path(*entry.audio) : std::nullopt;
    const bool recovered = path && has_audio_after_repair(*path);
    entry.status = HistoryStatus::interrupted;
    entry.error = std::string(recovered ? RECOVERED_RECORDING_ERROR : STOPPED_BEFORE_FINISH_ERROR);
    ++changed;
  }
  if (changed > 0) {
    (void)save_history(entries);
    std::fputs(
        fmt::format("[quillet] {} interrupted recording(s) kept for retry\n", changed).c_str(),
        stderr);
  }
  return changed;
}

std::size_t repair_history_at_launch() {
  return repair_history_at_launch(repair_wav_header);
}

}  // namespace quillet
