/*
 * Gathers the status object from the core, the settings and, where there is one, the shell. The
 * phase is read once, so the phase word and the choice to fill `startedMs` agree.
 */
#include "core/status.h"

#include "engine/models_dir.h"
#include "platform/session.h"

namespace quillet {

using nlohmann::json;

// Cuts at the first colon, space or parenthesis: "failed (x): y" gives "failed", and a text with
// none of them is compared whole. The answer views a literal, so it outlives `status_text`.
std::string_view hotkey_state_word(std::string_view status_text) {
  const std::string_view word = status_text.substr(0, status_text.find_first_of(": ("));
  for (std::string_view known : {"registered", "failed", "off"}) {
    if (word == known) {
      return known;
    }
  }
  return "unknown";
}

SetupState setup_snapshot(const Core& core) {
  return core.setup();
}

json status_json(const Core& core) {
  const Phase phase = core.phase();
  json status = {{"phase", phase_page_word(phase)},
                 {"wayland", platform::wayland_session()},
                 {"startedMs", nullptr}};
  if (phase == Phase::recording) {
    status["startedMs"] = core.started_ms.load();
  }
  core.read_settings([&](const Settings& settings) {
    status["last"] = core.last_outcome();
    status["engine"] = {{"model", settings.model}, {"modelReady", model_installed(settings.model)}};
    const SetupState setup = setup_snapshot(core);
    status["setup"] = json(setup_state_json(setup));
    json hotkey = {{"state", "unknown"}, {"note", nullptr}};
    // Without a shell, or before it has stored its texts, the state stays "unknown" and the note
    // null.
    if (core.shell.hotkey_status) {
      if (const auto texts = core.shell.hotkey_status()) {
        hotkey["state"] = hotkey_state_word(texts->dictation);
      }
      if (const auto texts = core.shell.hotkey_status()) {
        hotkey["note"] = texts->dictation;
      }
    }
    status["hotkey"] = std::move(hotkey);
    status["port"] = settings.port;
  });
  return status;
}

}  // namespace quillet
