/*
 * Shows, hides and places the widget's window and keeps its hidden flag and saved position in the
 * settings. For placement, widget_screen gathers what the windowing layer reports and
 * widget_position turns it into a corner. Settings are edited in a copy under the Core's write
 * lock and go live only after the save, so a failed save leaves the live ones as they were. The
 * expansion record in the Core matters throughout: while it is set, the window stands somewhere
 * other than the orb's place.
 */
#include "widget/widget_visibility.h"

#include <fmt/format.h>

#include "core/core.h"
#include "core/managed_core.h"
#include "platform/log.h"
#include "settings/settings.h"
#include "widget/widget_expand.h"
#include "widget/windows.h"

namespace quillet {

namespace {

using nlohmann::json;
using platform::PhysicalPoint;

// Copies the live settings, lets `edit` change the copy and saves it, all under the write lock
// so that no other writer can slip in between; the copy becomes live only once it is on disk.
template <class Edit>
Result<Settings> save_edited_settings(Core& core, Edit&& edit) {
  return core.write_settings([&](Settings& live) -> Result<Settings> {
    Settings next = live;
    edit(next);
    if (auto saved = save_settings(next); !saved) {
      return make_error(saved.error());
    }
    // A copy and not a move, because next is also returned: reset_widget_position places the
    // widget by exactly what was saved.
    live = next;
    return next;
  });
}

}  // namespace

// widget_expand asks here too, so the grown and the collapsed widget are fitted into the same
// area.
std::optional<platform::PhysicalRect> widget_monitor(platform::AppBridge& app) {
  if (auto current = app.window_monitor(WIDGET_WINDOW)) {
    return current->work_area;
  }
  if (auto primary = app.primary_monitor()) {
    return primary->work_area;
  }
  return std::nullopt;
}

WidgetScreen widget_screen(platform::AppBridge& app) {
  WidgetScreen screen;
  // An unreadable scale counts as 1.0, so the widget can still be placed, with logical sizes taken
  // as physical ones.
  screen.scale_factor = app.window_scale_factor(WIDGET_WINDOW).value_or(1.0);
  // On failure the list stays empty, and widget_position falls back to work_area even for a saved
  // position.
  if (auto monitors = app.available_monitors()) {
    screen.monitors = std::move(*monitors);
  }
  screen.work_area = widget_monitor(app);
  return screen;
}

std::optional<PhysicalPoint> widget_geometry(platform::AppBridge& app, const Settings& settings) {
  return widget_position(settings, widget_screen(app));
}

void place_widget(platform::AppBridge& app, const Settings& settings) {
  if (!app.window_exists(WIDGET_WINDOW)) {
    return;
  }
  if (const auto position = widget_geometry(app, settings)) {
    (void)app.set_window_position(WIDGET_WINDOW, *position);
  }
}

// The size is logical, the position physical. Without a position the window is only resized;
// failures of either call are ignored.
void size_and_place_widget(platform::AppBridge& app, LogicalSize size,
                           std::optional<PhysicalPoint> position) {
  (void)app.set_window_size(WIDGET_WINDOW, size.width, size.height);
  if (position) {
    (void)app.set_window_position(WIDGET_WINDOW, *position);
  }
}

void apply_widget_layout(platform::AppBridge& app, const Settings& settings) {
  const CoreHandle core = managed_core();
  apply_widget_layout(app, settings, core.get());
}

void apply_widget_layout(platform::AppBridge& app, const Settings& settings, Core* core) {
  if (core != nullptr) {
    // Dropped even when there is no window: a record left behind would make widget_expand and
    // collapsed_widget_position add an old offset to the new layout's position.
    core->set_widget_expansion(std::nullopt);
  }
  if (!app.window_exists(WIDGET_WINDOW)) {
    return;
  }
  // An open preview lets the mouse through, and the collapsed widget must take it again.
  set_click_through(app, false);
  size_and_place_widget(app, collapsed_size(settings.widgetStyle), widget_geometry(app, settings));
}

json show_widget(Core& core, bool quiet) {
  const bool was_hidden = core.read_settings([](const Settings& s) { return s.widgetHidden; });
  const Result<bool> ensured = ensure_window(*core.app, WIDGET_WINDOW, &core);
  // An expanded widget stays where the expansion put it.
  if (ensured && !core.widget_expansion()) {
    place_widget(*core.app, core.settings());
  }
  // Runs before the check of ensured, so the wish to see the widget is stored even if its window
  // could not be made. A quiet call leaves the stored flag alone.
  if (!quiet && was_hidden) {
    if (auto stored = set_widget_hidden(core, false); !stored) {
      platform::log_line(
          fmt::format("could not persist widget_hidden={}: {}", false, stored.error()));
    }
  }
  if (!ensured) {
    return {{"error", ensured.error()}, {"ok", false}};
  }
  return {{"ok", true}, {"rebuilt", *ensured}, {"visible", true}};
}

void hide_widget(Core& core) {
  // A widget shown again must come back as the orb that takes the mouse.
  (void)widget_collapse(core);
  platform::AppBridge& app = *core.app;
  if (app.window_exists(WIDGET_WINDOW)) {
    (void)app.hide_window(WIDGET_WINDOW);
  }
  app.emit_to(WIDGET_WINDOW, "ql-widget-reset", nullptr);
}

json widget_hide(Core& core) {
  hide_widget(core);
  // The window is hidden by now, so an error here means only that the choice was not saved.
  if (auto stored = set_widget_hidden(core, true); !stored) {
    return {{"error", stored.error()}, {"ok", false}};
  }
  return {{"ok", true}, {"visible", false}};
}

json widget_toggle_visibility(Core& core) {
  platform::AppBridge& app = *core.app;
  if (app.window_exists(WIDGET_WINDOW)) {
    // Visibility that cannot be read counts as not visible here, so the toggle shows the widget;
    // widget_expand assumes the opposite.
    if (const auto visible = app.window_visible(WIDGET_WINDOW); visible && *visible) {
      return widget_hide(core);
    }
  }
  return show_widget(core, false);
}

Status set_widget_hidden(Core& core, bool hidden) {
  return core.write_settings([&](Settings& live) -> Status {
    // An unchanged flag returns without writing the settings to disk.
    if (live.widgetHidden == hidden) {
      return {};
    }
    Settings next = live;
    next.widgetHidden = hidden;
    if (auto saved = save_settings(next); !saved) {
      return saved;
    }
    live = std::move(next);
    return {};
  });
}

Status save_widget_position(Core& core, std::int32_t x, std::int32_t y) {
  platform::AppBridge& app = *core.app;
  // The page's numbers are only the fallback: the window knows where it really is.
  PhysicalPoint position{x, y};
  if (app.window_exists(WIDGET_WINDOW)) {
    if (auto actual = app.window_position(WIDGET_WINDOW)) {
      position = *actual;
    }
  }
  // What is saved is the orb's place, even while a surface is open: a window at x 1444 with offset
  // 356 is saved as 1800.
  position = collapsed_widget_position(core, position);
  auto saved = save_edited_settings(core, [&](Settings& s) {
    s.widgetX = position.x;
    s.widgetY = position.y;
  });
  if (!saved) {
    return make_error(saved.error());
  }
  return {};
}

Status reset_widget_position(Core& core) {
  // With both coordinates gone, widget_position falls through to the chosen corner.
  auto saved = save_edited_settings(core, [](Settings& s) {
    s.widgetX.reset();
    s.widgetY.reset();
  });
  if (!saved) {
    return make_error(saved.error());
  }
  place_widget(*core.app, *saved);
  return {};
}

// Expects the window's position, not the orb's: passing a result back in would add the offset a
// second time.
PhysicalPoint collapsed_widget_position(Core& core, PhysicalPoint position) {
  const auto expansion = core.widget_expansion();
  if (!expansion) {
    return position;
  }
  return {saturate_px(std::int64_t{position.x} + expansion->offset_x),
          saturate_px(std::int64_t{position.y} + expansion->offset_y)};
}

}  // namespace quillet
