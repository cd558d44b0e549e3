/*
 * Implements the state object that the dictation coroutines share: each accessor takes the mutex
 * of its own part and copies a value out or replaces it. The phase and the pending-start flag
 * share one mutex, because a start and a stop must each test and change them as one step. A
 * dictation goes through claim_start, settle_start and claim_stop, and whoever finishes it puts
 * the phase back to idle.
 */
#include "core/core.h"

#include <cstdio>

namespace quillet {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return "idle";
    case Phase::recording:
      return "recording";
    case Phase::transcribing:
      return "transcribing";
  }
  // Reached only by a value outside the three enumerators.
  return "idle";
}

std::string_view phase_page_word(Phase phase) {
  return phase == Phase::transcribing ? "busy" : phase_name(phase);
}

Core::Core(platform::AppHandle app_handle, RecorderSender recorder_sender, Settings settings,
           CoreOptions options)
    : app(std::move(app_handle)),
      recorder(std::move(recorder_sender)),
      timings(std::move(options.timings)),
      clocks(std::move(options.clocks)),
      services(std::move(options.services)),
      shell(std::move(options.shell)),
      settings_(std::move(settings)) {}

Phase Core::phase() const {
  std::lock_guard lock(phase_mutex_);
  return phase_;
}

void Core::set_phase(Phase phase) {
  std::lock_guard lock(phase_mutex_);
  phase_ = phase;
}

// Test and write happen under one lock, so no other thread can change the phase between them.
bool Core::set_phase_if(Phase expected, Phase next) {
  std::lock_guard lock(phase_mutex_);
  if (phase_ != expected) {
    return false;
  }
  phase_ = next;
  return true;
}

// A refused claim leaves started_ms alone, so it still holds the running recording's start.
bool Core::claim_start(std::uint64_t started) {
  std::lock_guard lock(phase_mutex_);
  if (phase_ != Phase::idle) {
    return false;
  }
  phase_ = Phase::recording;
  started_ms.store(started);
  // Set under the same lock as the phase; otherwise a stop could see recording with no start
  // pending and claim it too early.
  start_pending_ = true;
  return true;
}

void Core::settle_start(bool failed) {
  {
    std::lock_guard lock(phase_mutex_);
    // Makes a second settlement harmless: a late failed one would otherwise force a phase that has
    // moved on back to idle.
    if (!start_pending_) {
      return;
    }
    start_pending_ = false;
    if (failed) {
      phase_ = Phase::idle;
    }
  }
  start_settled_.notify_all();
}

bool Core::start_pending() const {
  std::lock_guard lock(phase_mutex_);
  return start_pending_;
}

void Core::wait_for_start() const {
  std::unique_lock lock(phase_mutex_);
  ++start_waiters_;
  // The wait releases the mutex while blocked, which lets settle_start take it. The predicate
  // absorbs spurious wake-ups and returns at once when no start is pending.
  start_settled_.wait(lock, [&] { return !start_pending_; });
  --start_waiters_;
}

std::size_t Core::start_waiters() const {
  std::lock_guard lock(phase_mutex_);
  return start_waiters_;
}

StopClaim Core::claim_stop() {
  std::lock_guard lock(phase_mutex_);
  if (phase_ != Phase::recording) {
    return StopClaim::not_recording;
  }
  // The phase stays recording here, so stop_and_deliver can wait for the start and claim again.
  if (start_pending_) {
    return StopClaim::start_pending;
  }
  phase_ = Phase::transcribing;
  return StopClaim::claimed;
}

std::optional<platform::Instant> Core::busy_since() const {
  std::lock_guard lock(busy_mutex_);
  return busy_since_;
}

void Core::set_busy_since(std::optional<platform::Instant> since) {
  std::lock_guard lock(busy_mutex_);
  busy_since_ = since;
}

nlohmann::json Core::last_outcome() const {
  std::lock_guard lock(outcome_mutex_);
  return last_outcome_;
}

void Core::set_last_outcome(nlohmann::json outcome) {
  std::lock_guard lock(outcome_mutex_);
  last_outcome_ = std::move(outcome);
}

std::optional<ActiveDictation> Core::active() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

void Core::set_active(ActiveDictation dictation) {
  std::lock_guard lock(active_mutex_);
  active_ = std::move(dictation);
}

std::optional<ActiveDictation> Core::take_active() {
  std::lock_guard lock(active_mutex_);
  // Reading and emptying are one step, so of two callers only one gets the dictation; a plain move
  // would leave the optional engaged.
  return std::exchange(active_, std::nullopt);
}

std::optional<InFlightEntry> Core::in_flight() const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_;
}

InUseRecording Core::recording_in_use() const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_ ? InUseRecording(in_flight_->audio) : std::nullopt;
}

void Core::set_in_flight(std::optional<InFlightEntry> entry) {
  std::lock_guard lock(in_flight_mutex_);
  in_flight_ = std::move(entry);
}

std::optional<WidgetExpansion> Core::widget_expansion() const {
  std::lock_guard lock(expansion_mutex_);
  return widget_expansion_;
}

void Core::set_widget_expansion(std::optional<WidgetExpansion> expansion) {
  std::lock_guard lock(expansion_mutex_);
  widget_expansion_ = expansion;
}

std::optional<WidgetExpansion> Core::take_widget_expansion() {
  std::lock_guard lock(expansion_mutex_);
  return std::exchange(widget_expansion_, std::nullopt);
}

Settings Core::settings() const {
  // Readers share this lock; the copy keeps its values when write_settings later changes the live
  // ones.
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

SetupState Core::setup() const {
  std::lock_guard lock(setup_mutex_);
  return setup_;
}

std::uint64_t Core::unix_now_ms() const {
  return platform::unix_ms(clocks.wall());
}

CoreHandle make_core(platform::AppHandle app, RecorderSender recorder, Settings settings,
                     CoreOptions options) {
  return std::make_shared<Core>(std::move(app), std::move(recorder), std::move(settings),
                                std::move(options));
}

}  // namespace quillet
