#include "shell/set_settings.h"

#include <fmt/format.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/background_setup.h"
#include "engine/models_dir.h"
#include "engine/whisper_context_cache.h"
#include "history/history_prune.h"
#include "history/history_store.h"
#include "normalize/cleanup_model_slot.h"
#include "shortcut/hotkey_status.h"
#include "shortcut/hotkeys.h"
#include "shortcut/shortcut_text.h"
#include "text/unicode_text.h"
#include "widget/widget_visibility.h"

namespace quillet {

namespace {

using nlohmann::json;

constexpr std::string_view SAME_COMBO_TEXT =
    "The show/hide widget shortcut is the same as the dictation shortcut — one combo cannot do "
    "both. Pick a different one.";

// Held for a whole call: the unregister/register steps of two calls must not interleave.
std::mutex SET_SETTINGS_MUTEX;

std::string accelerator_of(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  return trimmed.empty() ? std::string() : to_accelerator(trimmed);
}

bool blank(std::string_view text) {
  return trim_white_space(text).empty();
}

struct HotkeyOutcome {
  bool ok = true;
  std::string note;
};

// Whether the save binds the hotkeys again: when either combination changed, or the dictation
// hotkey is not held now (a save is how the user tries again). Binding the same keys again is
// no harm on X11, but a desktop that binds them for us (the portal) lets go of them until it
// answers, and may ask its user again.
bool hotkeys_need_binding(const Settings& next, const Settings& previous) {
  if (accelerator_of(next.shortcut) != accelerator_of(previous.shortcut) ||
      accelerator_of(next.widgetShortcut) != accelerator_of(previous.widgetShortcut)) {
    return true;
  }
  // Held: the status says this very combination is registered (in the shortcut's own words, or
  // as the accelerator the desktop reported it bound).
  const std::string accelerator = accelerator_of(next.shortcut);
  const auto status = hotkey_status();
  const auto names = [&](const std::string& words) {
    return status->dictation.rfind("registered (" + words + ")", 0) == 0 ||
           status->dictation.rfind("registered (" + words + ", ", 0) == 0;
  };
  return accelerator.empty() || !status || !(names(next.shortcut) || names(accelerator));
}

// Registers the new pair afresh; when either is refused, registers the previous pair again and
// puts the previous texts back into the record.
HotkeyOutcome register_hotkeys(platform::AppBridge& app, Settings& next, const Settings& previous) {
  const std::string new_dictation = accelerator_of(next.shortcut);
  const std::string new_widget = accelerator_of(next.widgetShortcut);
  const std::string old_dictation = accelerator_of(previous.shortcut);
  const std::string old_widget = accelerator_of(previous.widgetShortcut);

  (void)app.unregister_all_hotkeys();
  std::string failed_accelerator;
  Status registered = register_accelerator(app, new_dictation);
  if (!registered) {
    failed_accelerator = new_dictation;
  } else if (!new_widget.empty()) {
    registered = register_accelerator(app, new_widget);
    if (!registered) {
      failed_accelerator = new_widget;
    }
  }
  if (registered) {
    return {};
  }

  (void)app.unregister_all_hotkeys();
  bool restored = static_cast<bool>(register_accelerator(app, old_dictation));
  if (!old_widget.empty()) {
    restored = static_cast<bool>(register_accelerator(app, old_widget)) && restored;
  }
  const std::string_view closing =
      restored ? "Kept the previous shortcuts."
               : "The previous shortcuts could not be restored either; pick different ones.";
  next.shortcut = previous.shortcut;
  next.widgetShortcut = previous.widgetShortcut;
  return {false,
          fmt::format("{} — another application may already have it. {}",
                      fmt::format("{}: {}", failed_accelerator, registered.error()), closing)};
}

void store_hotkey_texts(const Settings& saved, const HotkeyOutcome& outcome) {
  const bool widget_off = blank(saved.widgetShortcut);
  if (outcome.ok) {
    // In the form the start-up binding writes (Control+Space), so the status reads the same
    // before and after a save.
    store_shortcut_state(
        fmt::format("registered ({})", accelerator_of(saved.shortcut)),
        widget_off ? std::string("off")
                   : fmt::format("registered ({})", accelerator_of(saved.widgetShortcut)));
  } else {
    const std::string failed = fmt::format("failed: {}", outcome.note);
    store_shortcut_state(failed, widget_off ? std::string("off") : failed);
  }
}

// After a failed save the file and the live copy keep the previous record, so the hotkeys in
// force and their status texts go back to it as well: keys grabbed for shortcuts that were
// never saved would answer to combinations that the settings page does not show.
void restore_previous_hotkeys(platform::AppBridge& app, const Settings& previous) {
  const std::string dictation = accelerator_of(previous.shortcut);
  const std::string widget = accelerator_of(previous.widgetShortcut);
  (void)app.unregister_all_hotkeys();
  Status restored = register_accelerator(app, dictation);
  std::string failed_accelerator = dictation;
  if (!widget.empty()) {
    Status widget_restored = register_accelerator(app, widget);
    if (restored && !widget_restored) {
      restored = std::move(widget_restored);
      failed_accelerator = widget;
    }
  }
  if (restored) {
    store_hotkey_texts(previous, {});
    return;
  }
  store_hotkey_texts(
      previous,
      {false, fmt::format("{}: {} — another application may already have it. The previous "
                          "shortcuts could not be restored either; pick different ones.",
                          failed_accelerator, restored.error())});
}

std::size_t count_with_audio(const std::vector<Entry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) {
    n += e.audio.has_value() ? 1 : 0;
  }
  return n;
}

// Prunes with the count read back from the file, as every later prune will.
std::size_t prune_again(const Core& core) {
  std::lock_guard lock(HISTORY_LOCK);
  std::vector<Entry> entries = load_history();
  const std::size_t before_audio = count_with_audio(entries);
  const std::size_t before_entries = entries.size();
  const std::uint32_t keep = clamp_keep_audio_count(load_settings().keepAudioCount);
  prune_history(entries, keep, core.recording_in_use());
  const std::size_t after_audio = count_with_audio(entries);
  if (after_audio != before_audio || entries.size() != before_entries) {
    (void)save_history(entries);
  }
  return before_audio - after_audio;
}

void apply_changes(platform::AppBridge& app, Core& core, const Settings& next,
                   const Settings& previous) {
  if (previous.cleanup == CleanupTier::pro && next.cleanup != CleanupTier::pro) {
    spawn_cleanup_unload("cleanup is no longer set to Pro");
  }
  apply_widget_layout(app, next, &core);
  try {
    app.emit_record_to("widget", "ql-settings", settings_to_json(next));
  } catch (...) {
    // The widget reads the settings again when it next draws; a lost event costs nothing more.
  }
  if (next.widgetHidden != previous.widgetHidden) {
    if (next.widgetHidden) {
      hide_widget(core);
    } else {
      (void)show_widget(core, false);
    }
  }
  if (next.model != previous.model) {
    preload_engine(next.model);
  }
  // A model file put in place by hand and picked here ends a failed setup's "Setup failed".
  settle_setup_failure(core);
}

}  // namespace

json settings_rejected_reply(std::string message, const std::string& previous_shortcut,
                             const std::string& previous_widget_shortcut) {
  return json{{"ok", false},
              {"hotkeyOk", false},
              {"hotkeyNote", std::move(message)},
              {"shortcut", previous_shortcut},
              {"widgetShortcut", previous_widget_shortcut}};
}

Result<json> set_settings(platform::AppBridge& app, Core& core, Settings next) {
  std::lock_guard serialised(SET_SETTINGS_MUTEX);
  const Settings previous = core.settings();

  const auto refuse = [&previous](std::string message) {
    return settings_rejected_reply(std::move(message), previous.shortcut, previous.widgetShortcut);
  };
  if (trim_white_space(next.shortcut) != trim_white_space(previous.shortcut)) {
    if (Status valid = validate_shortcut(next.shortcut); !valid) {
      return refuse(valid.error());
    }
  }
  const std::string_view widget = trim_white_space(next.widgetShortcut);
  if (widget != trim_white_space(previous.widgetShortcut) && !widget.empty()) {
    if (Status valid = validate_shortcut(next.widgetShortcut); !valid) {
      return refuse(valid.error());
    }
  }
  if (!widget.empty() && same_combo(widget, trim_white_space(next.shortcut))) {
    return refuse(std::string(SAME_COMBO_TEXT));
  }
  // Saved, these would not come back at the next start: the model commands refuse such an id,
  // and the file past the reader's cap is read as the defaults.
  if (Status id = validate_model_id(next.model); !id) {
    return refuse(fmt::format("model: {}", id.error()));
  }
  if (auto unreadable = settings_refusal(next)) {
    return refuse(std::move(*unreadable));
  }

  HotkeyOutcome hotkeys;
  const bool rebind = !hotkeys_skipped() && hotkeys_need_binding(next, previous);
  if (rebind) {
    hotkeys = register_hotkeys(app, next, previous);
    store_hotkey_texts(next, hotkeys);
  }

  const Status saved = core.write_settings([&](Settings& live) -> Status {
    next.widgetX = live.widgetX;
    next.widgetY = live.widgetY;
    if (next.widgetHidden == previous.widgetHidden) {
      next.widgetHidden = live.widgetHidden;
    }
    Status written = save_settings(next);
    if (written) {
      live = next;
    }
    return written;
  });
  if (!saved) {
    if (rebind && hotkeys.ok) {
      restore_previous_hotkeys(app, previous);
    }
    return make_error(saved.error());
  }

  apply_changes(app, core, next, previous);
  const std::size_t dropped =
      next.keepAudioCount != previous.keepAudioCount ? prune_again(core) : 0;
  return json{{"ok", true},
              {"hotkeyOk", hotkeys.ok},
              {"hotkeyNote", hotkeys.note},
              {"audioDropped", dropped},
              {"shortcut", next.shortcut},
              {"widgetShortcut", next.widgetShortcut}};
}

}  // namespace quillet
