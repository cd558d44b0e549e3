#pragma once
// The background speech-engine setup: when the configured model's file is missing at launch, or
// when the settings page asks (`setup_stt`), a run fetches it under "setup.lock" on a thread of
// its own and tells the pages how far it got ("ql-setup"). `SetupState` in Core is what the
// status object and `setup_state` show; only this module changes it.
//
// A run keeps the model id it started with, even when the settings change meanwhile; the
// engine preload at its end asks for the model configured then.

#include <string>

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "engine/setup_lock.h"

namespace quillet {

enum class SetupStart {
  started,
  lock_held,       // nothing was touched
  thread_refused,  // the system refused the run's thread: the run ended as failed, with why
};

// Takes "setup.lock" and starts a run for the configured model on a new thread.
SetupStart start_background_setup(const CoreHandle& core);

// The launch thread: waits the core's setup delay, then starts a run; a held lock means no run,
// no state change, no line and no retry.
void background_setup_thread(CoreHandle core);

// The run itself; owns the lock until it ends.
void run_setup(SetupLock lock, std::string model_id, CoreHandle core);

// Records one step (running, the step, no error), appends it to "setup.log" and announces it.
void set_setup_step(Core& core, const std::string& step);

// A failed run stops counting once the configured model is in place by other means (a file put
// in the models folder by hand and picked, a download from the model list): the state becomes
// "ready" without an error, with its line in "setup.log" and a "ql-setup" event, so that the
// widget and the settings page leave "Setup failed". Does nothing while a run is under way or
// when the model is still missing.
void settle_setup_failure(Core& core);

// Page command: {"started":true}, or {"note":…,"started":false}; never fails.
nlohmann::json setup_stt(const CoreHandle& core);

}  // namespace quillet
