#include "shortcut/hotkeys.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/dictation.h"
#include "core/managed_core.h"
#include "platform/accelerator.h"
#include "platform/env.h"
#include "platform/log.h"
#include "runtime/runtime.h"
#include "shortcut/hotkey_status.h"
#include "shortcut/shortcut_text.h"
#include "text/unicode_text.h"
#include "widget/widget_visibility.h"

namespace quillet {

namespace {

struct Binding {
  std::string text;  // the status text
  bool ok = false;
};

// One registration, logged either way; the two hotkeys word their log lines differently.
Binding bind_one(platform::AppBridge& app, const std::string& accelerator, const char* bound_line,
                 const char* failed_line) {
  const Status registered = register_accelerator(app, accelerator);
  if (registered && app.hotkeys_answer_later()) {
    // Nothing is bound until the desktop answers: its report (waiting, then bound or failed)
    // logs the outcome and takes the slot over.
    return {fmt::format("waiting ({}): {}", accelerator, "the desktop has not answered yet"), true};
  }
  if (registered) {
    platform::log_line(fmt::format(fmt::runtime(bound_line), accelerator));
    return {fmt::format("registered ({})", accelerator), true};
  }
  platform::log_line(fmt::format(fmt::runtime(failed_line), accelerator, registered.error()));
  return {fmt::format("failed ({}): {}", accelerator, registered.error()), false};
}

}  // namespace

bool hotkeys_skipped() {
  return platform::env_var("QUILLET_SKIP_HOTKEY") == std::optional<std::string>("1");
}

void bind_startup_hotkeys(platform::AppBridge& app, const Settings& settings) {
  if (hotkeys_skipped()) {
    platform::log_line("QUILLET_SKIP_HOTKEY=1 — no hotkeys, no gsettings writes");
    store_shortcut_state(fmt::format("off ({})", "sandboxed run: QUILLET_SKIP_HOTKEY=1"),
                         fmt::format("off ({})", "sandboxed run"));
    return;
  }
  // The dictation shortcut as stored: a text with stray blanks still registers what it names.
  const Binding dictation =
      bind_one(app, to_accelerator(settings.shortcut), "global hotkey bound: {}", "hotkey {}: {}");
  std::string widget_text = "off";
  const std::string_view widget = trim_white_space(settings.widgetShortcut);
  if (!widget.empty()) {
    widget_text =
        bind_one(app, to_accelerator(widget), "widget hotkey bound: {}", "widget hotkey {}: {}")
            .text;
  }
  store_shortcut_state(dictation.text, std::move(widget_text));
}

namespace {

// Whether the accelerator is the live widget hotkey's.
bool is_widget_hotkey(Core& core, const std::string& accelerator) {
  auto [widget, dictation] = core.read_settings([](const Settings& s) {
    return std::pair{std::string(trim_white_space(s.widgetShortcut)),
                     std::string(trim_white_space(s.shortcut))};
  });
  // A widget shortcut that is the dictation's combination (a hand-edited file) never acts: every
  // press then toggles dictation.
  if (widget.empty() || same_combo(widget, dictation)) {
    return false;
  }
  const auto wanted = platform::parse_accelerator(to_accelerator(widget));
  const auto got = platform::parse_accelerator(accelerator);
  return wanted && got && *wanted == *got;
}

}  // namespace

void on_global_shortcut(const std::string& accelerator, bool pressed) {
  // The grabber reports a held key once, so acting on presses alone toggles once per press.
  if (!pressed) {
    return;
  }
  CoreHandle core = managed_core();
  if (!core) {
    return;
  }
  if (is_widget_hotkey(*core, accelerator)) {
    (void)widget_toggle_visibility(*core);
    return;
  }
  spawn_toggle_from_hotkey(std::move(core));
}

void on_hotkey_report(const platform::HotkeyReport& report) {
  CoreHandle core = managed_core();
  if (!core) {
    return;
  }
  const bool widget = is_widget_hotkey(*core, report.accelerator);
  const std::string& a = report.accelerator;
  std::string text;
  if (report.kind == platform::HotkeyReport::Kind::registered_again) {
    platform::log_line(fmt::format(
        fmt::runtime(widget ? "widget hotkey bound: {}" : "global hotkey bound: {}"), a));
    // Where the desktop names the key it bound, the status says it too: the user may have
    // given it another one in the desktop's settings.
    text = report.trigger.empty()
               ? fmt::format("registered ({})", a)
               : fmt::format("registered ({}, the desktop's key: {})", a, report.trigger);
  } else {
    platform::log_line(fmt::format(fmt::runtime(widget ? "widget hotkey {}: {}" : "hotkey {}: {}"),
                                   a, report.reason));
    // Not registered yet, and not failed either: the status says neither.
    const bool waiting = report.kind == platform::HotkeyReport::Kind::waiting;
    text = fmt::format(fmt::runtime(waiting ? "waiting ({}): {}" : "failed ({}): {}"), a,
                       report.reason);
  }
  store_one_shortcut_state(widget ? HotkeySlot::widget : HotkeySlot::dictation, std::move(text));
}

platform::HotkeyReportHandler hotkey_report_handler() {
  return [](const platform::HotkeyReport& report) { on_hotkey_report(report); };
}

platform::HotkeyHandler global_shortcut_handler() {
  return [](const std::string& accelerator, bool pressed) {
    on_global_shortcut(accelerator, pressed);
  };
}

void spawn_toggle_from_hotkey(CoreHandle core) {
  runtime::spawn([core = std::move(core)]() -> asio::awaitable<void> {
    auto toggle = toggle_dictation(core);
    (void)co_await std::move(toggle);
  });
}

}  // namespace quillet
