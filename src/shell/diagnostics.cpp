/*
 * Builds two JSON answers about the running program, using small helpers that turn each unknown
 * into a null or a readable phrase, so the keys stay in place whatever could not be read. The
 * snapshot needs the window bridge and the Core, and gathers its parts one after another, so they
 * may date from slightly different moments. The report needs neither: it works from a Settings
 * copy and process-wide status functions, which lets the page commands run it on the blocking
 * pool.
 */
#include "shell/diagnostics.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/state_events.h"
#include "core/status.h"
#include "diag/tray_status.h"
#include "engine/models_dir.h"
#include "engine/processor_code.h"
#include "engine/vad_model_path.h"
#include "history/history_list.h"
#include "platform/key_injector.h"
#include "platform/local_data_dir.h"
#include "platform/session.h"
#include "platform/system_info.h"
#include "recorder/microphone_notes.h"
#include "server/endpoint_status.h"
#include "shortcut/hotkey_status.h"

namespace quillet {

namespace {

using nlohmann::json;

// Shown for the hotkeys and the tray while their status functions still return nothing.
constexpr const char* NOT_ATTEMPTED = "not attempted yet";
// Integer division by this rounds down: 8589934592 bytes become 8192.
constexpr std::uint64_t MIB = 1024 * 1024;

// Only an absent text becomes null; a present but empty one stays "".
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// "visible" stays null when the window does not exist or the query fails. The inner test asks
// whether the query succeeded, not what it said, so a hidden window still reports false.
json window_entry(platform::AppBridge& app, const char* label) {
  json entry = {{"label", label}, {"exists", false}, {"visible", nullptr}};
  if (app.window_exists(label)) {
    entry["exists"] = true;
    if (const Result<bool> visible = app.window_visible(label)) {
      entry["visible"] = *visible;
    }
  }
  return entry;
}

// "bound" has three values: null while the endpoint is neither bound nor failed, true once bound,
// false with the error text after a failure. The port is the one in the settings.
json loopback(const Settings& settings) {
  json out = {{"port", settings.port}, {"bound", nullptr}, {"error", nullptr}};
  const EndpointStatus endpoint = endpoint_status();
  if (endpoint.state == EndpointStatus::State::bound) {
    out["bound"] = true;
  } else if (endpoint.state == EndpointStatus::State::failed) {
    out["bound"] = false;
    out["error"] = endpoint.error;
  }
  return out;
}

// The label wins over the id, and an empty string counts as unset: label "" with id "mic-2" gives
// "mic-2".
json input_device(const Settings& settings) {
  std::string configured = "system default";
  if (settings.inputDeviceLabel && !settings.inputDeviceLabel->empty()) {
    configured = *settings.inputDeviceLabel;
  } else if (settings.inputDeviceId && !settings.inputDeviceId->empty()) {
    configured = *settings.inputDeviceId;
  }
  return {{"configured", configured},
          {"resolved", resolved_microphone().value_or("system default")},
          {"fallbackNote", optional_text(microphone_fallback_note())},
          {"captureNote", optional_text(capture_note())}};
}

// The desktop session: the display server, the audio server and whether it lets this program
// record.
json session(const platform::SessionFacts& facts) {
  json out = {{"displayServer", platform::display_server_name(facts.display)},
              {"audioServer", optional_text(facts.audio.server)},
              {"captureAllowed", nullptr},
              {"note", facts.audio.note.empty() ? json(nullptr) : json(facts.audio.note)}};
  // Tests whether an answer exists, not whether it is yes: a known refusal must come out as false,
  // an unknown as null.
  if (facts.audio.capture_allowed) {
    out["captureAllowed"] = *facts.audio.capture_allowed;
  }
  return out;
}

// The error text takes the code's place, so the field holds a string either way.
std::string processor_code_text() {
  auto code = processor_code();
  return code ? *code : code.error();
}

}  // namespace

json diagnostics(platform::AppBridge& app, const Core& core) {
  json windows = json::array();
  for (const char* label : {"widget", "settings", "history"}) {
    windows.push_back(window_entry(app, label));
  }
  // Only these four values are copied inside the callback; the object it returns is filled further
  // once the lock is released.
  json out = core.read_settings([](const Settings& s) {
    return json{{"hotkey", s.shortcut},
                {"widgetHotkey", s.widgetShortcut},
                {"widgetHidden", s.widgetHidden},
                {"autoPaste", s.autoPaste}};
  });
  out["windows"] = std::move(windows);
  // status_json takes the settings lock itself: it must not be held here.
  out["status"] = status_json(core);
  const auto busy = busy_elapsed(core);
  out["busySeconds"] = busy ? json(*busy) : json(nullptr);
  out["pid"] = platform::process_id();
  out["wayland"] = platform::wayland_session();
  out["historyEntries"] = list_history().size();
  out["logPath"] = (local_data_dir() / "setup.log").string();
  // The last setup failure as the downloaders reported it; the status says it in one sentence.
  const SetupState setup = setup_snapshot(core);
  out["setupFailure"] = setup.detail ? json(*setup.detail) : json(nullptr);
  return out;
}

// In these nested braces, nlohmann makes an object only of a list whose elements are all pairs
// starting with a string. A section with one key, like "paste", therefore needs its extra braces;
// without them it would become a two-element array.
json diagnostics_report(const Settings& settings) {
  const auto hotkeys = hotkey_status();
  json report = {
      {"appVersion", QUILLET_APP_VERSION},
      {"os", fmt::format("{} ({})", platform::os_family(), platform::cpu_architecture())},
      {"cpu",
       {{"physicalCores", platform::physical_cores()},
        {"ramMb", platform::total_memory_bytes() / MIB},
        {"avx2", platform::cpu_has_avx2()},
        // The tensor library's code the engines run on this processor ("zen4"), or why none.
        {"processorCode", processor_code_text()}}},
      {"activeModel",
       {{"id", settings.model},
        {"fileOk", model_installed(settings.model)},
        {"vadModelOk", vad_model_path().has_value()}}},
      {"hotkeys",
       {{"dictation", hotkeys ? hotkeys->dictation : NOT_ATTEMPTED},
        {"widget", hotkeys ? hotkeys->widget : NOT_ATTEMPTED}}},
      {"loopback", loopback(settings)},
      // The path the paste keys take now: the Wayland compositor's virtual keyboard, XTest
      // while an X11 window has the focus, or none when no path reaches the focused app.
      {"paste", {{"backend", platform::paste_key_path()}}},
      {"inputDevice", input_device(settings)},
      {"modelsDir", models_dir().string()},
      {"settingsDir", config_dir().string()},
      {"tray", tray_status().value_or(NOT_ATTEMPTED)},
      {"session", session(platform::session_facts())},
  };
  return report;
}

}  // namespace quillet
