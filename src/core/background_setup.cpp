#include "core/background_setup.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/status.h"
#include "diag/setup_log.h"
#include "engine/download_model.h"
#include "engine/models_dir.h"
#include "platform/log.h"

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

bool start_background_setup(const CoreHandle& core) {
  auto lock = acquire_setup_lock();
  if (!lock) {
    return false;
  }
  std::string id = core->read_settings([](const Settings& s) { return s.model; });
  core->update_setup([&](SetupState& state) { state.model = id; });
  set_setup_step(*core, "starting");
  std::thread(run_setup, std::move(*lock), std::move(id), core).detach();
  return true;
}

void background_setup_thread(CoreHandle core) {
  std::this_thread::sleep_for(core->timings.setup_delay);
  if (start_background_setup(core)) {
    platform::log_line("finishing speech engine setup in the background");
  }
}

void run_setup(SetupLock lock, std::string model_id, CoreHandle core) {
  set_setup_step(*core, "speech engine is built in — no interpreter to install");
  Status outcome;
  if (model_installed(model_id)) {
    set_setup_step(*core, fmt::format("model '{}' already downloaded", model_id));
  } else {
    set_setup_step(*core,
                   fmt::format("downloading the '{}' model (this is the slow part)", model_id));
    outcome = fetch_model(model_id);
  }
  std::string closing;
  if (outcome) {
    set_setup_step(*core, "ready");
    auto path = model_path(model_id);
    closing = fmt::format("speech engine ready: {}", path ? path->string() : model_id);
  }
  const json payload = core->update_setup([&](SetupState& state) {
    state.running = false;
    state.model.reset();
    if (outcome) {
      state.step = "ready";
      state.error.reset();
      append_setup_log(closing);
    } else {
      state.step = "failed";
      state.error = outcome.error();
      append_setup_log(fmt::format("FAILED: {}", outcome.error()));
    }
    return json{{"error", state.error ? json(*state.error) : json(nullptr)},
                {"running", false},
                {"step", state.step}};
  });
  announce(*core, payload);
  if (outcome) {
    core->read_settings([&](const Settings& s) { core->services.preload(s.model); });
  }
  release_setup_lock(std::move(lock));
}

json setup_stt(const CoreHandle& core) {
  if (setup_snapshot(*core).running) {
    return {{"note", "already running"}, {"started", false}};
  }
  if (start_background_setup(core)) {
    return {{"started", true}};
  }
  return {{"note", "another setup is already running"}, {"started", false}};
}

}  // namespace quillet
