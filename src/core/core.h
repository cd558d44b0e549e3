#pragma once
// The one shared dictation state of the process. Start-up builds it once, before any trigger can
// fire, and everything that touches a dictation (page commands, the control endpoint, hotkeys,
// the watchdog, background work) reaches the same object through a shared pointer.
//
// Each part has a lock of its own, held only to copy a value out or to make one update, never
// across a wait. Two places nest one lock inside another, always in this order: the active
// dictation before HISTORY_LOCK (a recovery marking the entry), and the settings before the last
// outcome, the setup state and the shell's hotkey texts (the status object). The phase is never
// held together with any other lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/core_timings.h"
#include "core/dictation_services.h"
#include "core/setup_state.h"
#include "core/shell_hooks.h"
#include "core/widget_expansion.h"
#include "history/history_audio.h"
#include "platform/app_bridge.h"
#include "platform/clock.h"
#include "recorder/recorder.h"
#include "settings/settings.h"

namespace quillet {

enum class Phase : std::uint8_t { idle = 0, recording = 1, transcribing = 2 };

// "idle", "recording", "transcribing": the phase as a recovery reports what it found.
std::string_view phase_name(Phase phase);
// "idle", "recording", "busy": the phase as the pages see it.
std::string_view phase_page_word(Phase phase);

// The dictation whose recording is in progress or being transcribed.
struct ActiveDictation {
  std::string id;             // its history entry's id
  std::filesystem::path wav;  // the recording, "<id>.wav" in the history's audio folder
  bool operator==(const ActiveDictation&) const = default;
};

// The history entry and the recording that a dictation is using, from the moment its entry is
// written until it no longer needs them. Deleting, clearing or transcribing entries again must
// leave these alone.
struct InFlightEntry {
  std::string id;
  std::string audio;  // the recording's file name in the audio folder
  bool operator==(const InFlightEntry&) const = default;
};

// Everything a Core can be given besides its three essentials.
struct CoreOptions {
  CoreTimings timings;
  CoreClocks clocks;
  DictationServices services;
  ShellHooks shell;
};

// What a stop finds when it claims the recording.
enum class StopClaim { claimed, not_recording, start_pending };

class Core {
 public:
  Core(platform::AppHandle app, RecorderSender recorder, Settings settings,
       CoreOptions options = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Set at construction and never changed.
  const platform::AppHandle app;
  const RecorderSender recorder;  // copied for each request
  const CoreTimings timings;
  const CoreClocks clocks;
  const DictationServices services;
  const ShellHooks shell;

  // Whole seconds of the recording being transcribed.
  std::atomic<std::uint64_t> recorded_secs{0};
  // One more for every "ql-state" event sent.
  std::atomic<std::uint64_t> state_seq{0};
  // One more for every recovery; a dictation that sees it change yields.
  std::atomic<std::uint64_t> reset_gen{0};
  // Unix milliseconds of the recording's start; 0 while there is none.
  std::atomic<std::uint64_t> started_ms{0};

  // ---- the dictation phase ---------------------------------------------------------------
  Phase phase() const;
  void set_phase(Phase phase);
  // Moves from `expected` to `next`; false, changing nothing, in any other phase.
  bool set_phase_if(Phase expected, Phase next);

  // A start claims the phase (idle to recording, storing `started` as `started_ms`) and keeps it
  // marked pending until it has either announced the recording or failed. A stop or a recovery
  // that comes in between waits for that (wait_for_start), so that the entry cannot be left
  // "recording" and the widget cannot be shown the recording after it was told it is busy.
  bool claim_start(std::uint64_t started);
  // The start is over: confirmed, or failed, which puts the phase back to idle.
  void settle_start(bool failed);
  bool start_pending() const;
  // Blocks until no start is pending. For a blocking job, never a task.
  void wait_for_start() const;
  // How many callers are blocked in wait_for_start right now: what a test waits on to know that
  // a stop or a recovery has reached its wait before it lets the start go on.
  std::size_t start_waiters() const;
  // A stop's claim: recording with no start pending becomes transcribing.
  StopClaim claim_stop();

  // ---- the transcription phase's start -----------------------------------------------------
  std::optional<platform::Instant> busy_since() const;
  void set_busy_since(std::optional<platform::Instant> since);

  // ---- the last outcome: the last done or error payload, with "atMs"; null before any ----------
  nlohmann::json last_outcome() const;
  void set_last_outcome(nlohmann::json outcome);

  // ---- the active dictation ------------------------------------------------------------------
  std::optional<ActiveDictation> active() const;
  void set_active(ActiveDictation dictation);
  std::optional<ActiveDictation> take_active();
  // Runs `f` on the slot with its lock held (a recovery edits the history meanwhile).
  template <class F>
  decltype(auto) with_active(F&& f) {
    std::lock_guard lock(active_mutex_);
    return std::forward<F>(f)(active_);
  }

  // ---- the entry in flight -------------------------------------------------------------------
  // Set while HISTORY_LOCK is held for the save that writes the entry, and cleared once the
  // dictation no longer needs it. Read it while holding HISTORY_LOCK: then no entry of the loaded
  // list can be in use without this saying so.
  std::optional<InFlightEntry> in_flight() const;
  // The recording in use, in the form pruning and deleting take it.
  InUseRecording recording_in_use() const;
  void set_in_flight(std::optional<InFlightEntry> entry);

  // ---- the widget's expansion (the shell's) -------------------------------------------------
  std::optional<WidgetExpansion> widget_expansion() const;
  void set_widget_expansion(std::optional<WidgetExpansion> expansion);
  // Empties the slot, answering what it held.
  std::optional<WidgetExpansion> take_widget_expansion();

  // ---- the live settings -------------------------------------------------------------------
  Settings settings() const;
  template <class F>
  decltype(auto) read_settings(F&& f) const {
    std::shared_lock lock(settings_mutex_);
    return std::forward<F>(f)(static_cast<const Settings&>(settings_));
  }
  template <class F>
  decltype(auto) write_settings(F&& f) {
    std::unique_lock lock(settings_mutex_);
    return std::forward<F>(f)(settings_);
  }

  // ---- the background setup's state ---------------------------------------------------------
  SetupState setup() const;
  template <class F>
  decltype(auto) update_setup(F&& f) {
    std::lock_guard lock(setup_mutex_);
    return std::forward<F>(f)(setup_);
  }

  // Unix milliseconds now, on the core's wall clock (0 before 1970).
  std::uint64_t unix_now_ms() const;

 private:
  mutable std::mutex phase_mutex_;
  mutable std::condition_variable start_settled_;
  Phase phase_ = Phase::idle;
  bool start_pending_ = false;             // with the phase, under its lock
  mutable std::size_t start_waiters_ = 0;  // under the phase lock

  mutable std::mutex busy_mutex_;
  std::optional<platform::Instant> busy_since_;

  mutable std::mutex outcome_mutex_;
  nlohmann::json last_outcome_;

  mutable std::mutex active_mutex_;
  std::optional<ActiveDictation> active_;

  mutable std::mutex in_flight_mutex_;
  std::optional<InFlightEntry> in_flight_;

  mutable std::mutex expansion_mutex_;
  std::optional<WidgetExpansion> widget_expansion_;

  mutable std::shared_mutex settings_mutex_;
  Settings settings_;

  mutable std::mutex setup_mutex_;
  SetupState setup_;
};

using CoreHandle = std::shared_ptr<Core>;

// The one Core of the process, from the application handle, the recorder's sending end and the
// loaded settings.
CoreHandle make_core(platform::AppHandle app, RecorderSender recorder, Settings settings,
                     CoreOptions options = {});

}  // namespace quillet
