/*
 * Brings the app back to idle when a dictation is stuck, and brings its windows back. force_reset
 * waits for a pending start, stops the recorder, drops the prepared state and marks the active
 * dictation's history entry as failed; only then does it set the phase to idle and announce it. A
 * stop that fails does not end the reset, and the reply reports it. reopen_all_windows works on
 * its own and sorts the windows it handles into failed, rebuilt or shown.
 */
#include "core/recovery.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/dictation.h"
#include "core/recorder_jobs.h"
#include "core/state_events.h"
#include "engine/engine_counters.h"
#include "history/history_store.h"
#include "platform/log.h"
#include "runtime/runtime.h"

namespace quillet {

namespace {

using nlohmann::json;

// Marks the dictation's entry, if it is still in flight; runs with the active dictation locked.
void mark_interrupted(const std::string& id) {
  // The caller already holds the active dictation, so the order is that lock first, then
  // HISTORY_LOCK; taking them the other way round elsewhere could deadlock.
  std::lock_guard lock(HISTORY_LOCK);
  auto read = read_history();
  if (!read) {
    platform::log_line(read.error());
    return;
  }
  std::vector<Entry>& entries = *read;
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries.end()) {
    return;
  }
  // An entry in another state keeps its status and error: the dictation may have finished before
  // the reset reached it.
  if (it->status == HistoryStatus::recording || it->status == HistoryStatus::transcribing) {
    it->status = HistoryStatus::failed;
    it->error = std::string(INTERRUPTED_BY_RESET);
  }
  (void)save_history(entries);
}

}  // namespace

asio::awaitable<json> force_reset(CoreHandle core) {
  // A start half-way through would store its dictation after we took it, leaving the entry
  // "recording" and the widget showing a recording that no longer runs.
  auto settling = wait_for_pending_start(core);
  co_await std::move(settling);

  // Both are read before the steps below clear them, since the log line and the reply describe the
  // state that was found.
  const Phase was = core->phase();
  const std::optional<std::uint64_t> stuck = busy_elapsed(*core);
  raise_engine_abort_watermark();

  auto stopping = stop_recorder(core->recorder);
  const Result<Recording> stopped = co_await std::move(stopping);
  const bool released = stopped.ok();
  // Freeing the state returns the C library's free memory to the system: a blocking job.
  auto drop = [core] { core->services.drop_prepared(); };
  co_await runtime::blocking(std::move(drop));

  // The entry is marked and the dictation dropped under one lock, so no other dictation can take
  // its place in between.
  core->with_active([&](std::optional<ActiveDictation>& active) {
    if (active) {
      mark_interrupted(active->id);
      active.reset();
    }
    core->set_in_flight(std::nullopt);
  });
  core->reset_gen.fetch_add(1);
  core->set_phase(Phase::idle);
  core->set_busy_since(std::nullopt);
  core->started_ms.store(0);
  emit_state(*core, {{"phase", "idle"}});
  if (core->shell.show_widget) {
    (void)core->shell.show_widget(*core, true);
  }
  platform::log_line(
      fmt::format("recovered from '{}' (mic released: {})", phase_name(was), released));

  json reply = {{"microphoneReleased", released},
                {"ok", true},
                {"stuckForSeconds", nullptr},
                {"wasPhase", phase_name(was)}};
  if (stuck) {
    reply["stuckForSeconds"] = *stuck;
  }
  co_return reply;
}

asio::awaitable<json> recover_now(CoreHandle core) {
  auto reset = force_reset(std::move(core));
  co_return co_await std::move(reset);
}

json reopen_all_windows(Core& core) {
  json failed = json::array();
  json rebuilt = json::array();
  json shown = json::array();
  for (const std::string label : {"widget", "settings", "history"}) {
    // Settings and history windows that exist are skipped and appear in no list; the widget goes
    // to ensure_window even when it exists.
    if (label != "widget" && core.app->window_exists(label)) {
      continue;
    }
    const Result<bool> ensured =
        core.shell.ensure_window
            ? core.shell.ensure_window(*core.app, label)
            : Result<bool>(make_error(fmt::format("unknown window: {}", label)));
    if (!ensured) {
      failed.push_back(fmt::format("{}: {}", label, ensured.error()));
    } else if (*ensured) {
      rebuilt.push_back(label);
    } else {
      shown.push_back(label);
    }
  }
  // Taken before the return, which moves the list into the reply.
  const bool ok = failed.empty();
  return {{"failed", std::move(failed)},
          {"ok", ok},
          {"rebuilt", std::move(rebuilt)},
          {"shown", std::move(shown)}};
}

}  // namespace quillet
