/*
 * Runs the speech engine's setup on a thread of its own and keeps the state in Core, the lines of
 * "setup.log" and the "ql-setup" events in step. Starting a run takes the setup lock, announces
 * the run and moves the lock into the thread, where run_setup fetches a missing model and gives
 * the lock back. Progress passes through set_setup_step and the end through close_run, which also
 * ends a run whose thread was refused.
 */
#include "core/background_setup.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/status.h"
#include "diag/setup_log.h"
#include "engine/download_failure.h"
#include "engine/download_model.h"
#include "engine/models_dir.h"
#include "platform/log.h"
#include "runtime/detached_thread.h"

namespace quillet {

using nlohmann::json;

namespace {

void announce(Core& core, const json& payload) {
  // A page that is gone or rebuilding misses the event; the state is kept all the same.
  try {
    core.app->emit_all("ql-setup", payload);
  } catch (...) {
  }
}

}  // namespace

void set_setup_step(Core& core, const std::string& step) {
  core.update_setup([&](SetupState& state) {
    state.running = true;
    state.step = step;
    state.error.reset();
  });
  append_setup_log(step);
  announce(core, {{"running", true}, {"step", step}});
}

namespace {

// Ends the run: the final state, its line in "setup.log" and the last "ql-setup" event. A
// failure is shown as `shown` when given; the log keeps the failure's own text.
void close_run(Core& core, const Status& outcome, const std::string& closing,
               const std::optional<std::string>& shown = std::nullopt) {
  // The payload is built in the callback from the state just written, and sent only after the
  // update returns. A failed fetch leaves its readable sentence in `error` and the raw text in
  // `detail`; without `shown`, as for a refused thread, both hold the same text.
  const json payload = core.update_setup([&](SetupState& state) {
    state.running = false;
    state.model.reset();
    if (outcome) {
      state.step = "ready";
      state.error.reset();
      state.detail.reset();
      append_setup_log(closing);
    } else {
      state.step = "failed";
      state.error = shown.value_or(outcome.error());
      state.detail = outcome.error();
      append_setup_log(fmt::format("FAILED: {}", outcome.error()));
    }
    return json{{"error", state.error ? json(*state.error) : json(nullptr)},
                {"running", false},
                {"step", state.step}};
  });
  announce(core, payload);
}

}  // namespace

SetupStart start_background_setup(const CoreHandle& core) {
  auto lock = acquire_setup_lock();
  if (!lock) {
    return SetupStart::lock_held;
  }
  std::string id = core->read_settings([](const Settings& s) { return s.model; });
  core->update_setup([&](SetupState& state) { state.model = id; });
  // Announced before the thread exists: a fast run could otherwise reach a later step, or its end,
  // and then be set back to "starting" and running.
  set_setup_step(*core, "starting");
  // A thread the system refuses releases the lock with it; the run that was announced ends
  // here as failed, or it would show as running for the rest of the process.
  Status started =
      runtime::start_detached_thread([lock = std::move(*lock), id = std::move(id), core]() mutable {
        run_setup(std::move(lock), std::move(id), std::move(core));
      });
  if (!started) {
    close_run(*core, started, {});
    return SetupStart::thread_refused;
  }
  return SetupStart::started;
}

void background_setup_thread(CoreHandle core) {
  std::this_thread::sleep_for(core->timings.setup_delay);
  switch (start_background_setup(core)) {
    case SetupStart::started:
      platform::log_line("finishing speech engine setup in the background");
      break;
    case SetupStart::thread_refused:
      // close_run left the refusal's text in the state's error, so it is read back from there.
      platform::log_line(fmt::format("the speech engine setup could not start: {}",
                                     setup_snapshot(*core).error.value_or("")));
      break;
    case SetupStart::lock_held:
      break;
  }
}

void run_setup(SetupLock lock, std::string model_id, CoreHandle core) {
  set_setup_step(*core, "speech engine is built in — no interpreter to install");
  // A default Status counts as success, so a model that is already there takes the same path to
  // "ready" as a finished download.
  Status outcome;
  if (model_installed(model_id)) {
    set_setup_step(*core, fmt::format("model '{}' already downloaded", model_id));
  } else {
    set_setup_step(*core,
                   fmt::format("downloading the '{}' model (this is the slow part)", model_id));
    outcome = fetch_model(model_id);
  }
  std::string closing;
  std::optional<std::string> shown;
  if (outcome) {
    // Still recorded as running; close_run then writes the same step with running false, so two
    // "ready" events are sent.
    set_setup_step(*core, "ready");
    auto path = model_path(model_id);
    closing = fmt::format("speech engine ready: {}", path ? path->string() : model_id);
  } else {
    shown = download_failure_sentence(outcome.error(), models_dir());
  }
  close_run(*core, outcome, closing, shown);
  if (outcome) {
    core->read_settings([&](const Settings& s) { core->services.preload(s.model); });
  }
  // Released last, after the preload request. Until then the state already says not running, but a
  // new start still gets lock_held.
  release_setup_lock(std::move(lock));
}

void settle_setup_failure(Core& core) {
  const std::string model = core.read_settings([](const Settings& s) { return s.model; });
  const SetupState now = setup_snapshot(core);
  if (now.running || !now.error || !model_installed(model)) {
    return;
  }
  const json payload = core.update_setup([&](SetupState& state) {
    // A run may have started since the look above; it reports for itself.
    if (state.running) {
      return json();
    }
    state.step = "ready";
    state.error.reset();
    state.detail.reset();
    return json{{"error", nullptr}, {"running", false}, {"step", state.step}};
  });
  // A null payload means the callback found a run under way and changed nothing, so neither a log
  // line nor an event may follow.
  if (!payload.is_null()) {
    append_setup_log(fmt::format("speech engine ready: model '{}' is in place", model));
    announce(core, payload);
  }
}

json setup_stt(const CoreHandle& core) {
  // Only a quick answer: two calls can both pass it, and the lock then decides. lock_held can also
  // come from the cleanup model's download, which takes the same lock.
  if (setup_snapshot(*core).running) {
    return {{"note", "already running"}, {"started", false}};
  }
  switch (start_background_setup(core)) {
    case SetupStart::started:
      return {{"started", true}};
    case SetupStart::thread_refused:
      return {{"note", setup_snapshot(*core).error.value_or("")}, {"started", false}};
    case SetupStart::lock_held:
      break;
  }
  return {{"note", "another setup is already running"}, {"started", false}};
}

}  // namespace quillet
