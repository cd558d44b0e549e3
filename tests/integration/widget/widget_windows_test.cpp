// The windows and the widget on a real X server with a window manager: the widget's layout as
// the X server maps it, the close button that only hides, and windows built again after they
// were lost.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "core/core.h"
#include "qt_app_harness.h"
#include "runtime/channel.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet::platform::qt::test {
namespace {

// Runs the app's windows on the harness's X server and checks them from outside, through what
// xwininfo and xprop report, as well as through Qt's own state. The tests share one harness, and
// with it the app and its windows, so a window hidden, rebuilt or given a new handler in one test
// stays that way for the next. Each expected rectangle is worked out from the monitor's work area
// and the scale factor, then polled for while the event loop runs.
Harness& h() {
  return Harness::get();
}

// A Core over the harness's app, with the given live settings.
class CoreOverApp {
 public:
  // The channel's receiving end is kept as a member so that it lives on after the constructor;
  // nothing here reads the commands sent to it.
  explicit CoreOverApp(Settings settings) {
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    receiver_.emplace(std::move(receiver));
    core = make_core(h().handle(), std::move(sender), std::move(settings));
  }
  CoreHandle core;

 private:
  std::optional<runtime::Receiver<RecorderCommand>> receiver_;
};

// The window's place and size as the X server has them (xwininfo), physical pixels.
std::optional<PhysicalRect> mapped_geometry(WebWindow& window) {
  // Empty when the tool fails, when the window is not viewable or when a field is missing, so
  // callers can poll this while a window is still being mapped.
  const auto info = h().rig->run_tool("xwininfo", {"-id", std::to_string(window.winId())});
  if (!info || info->find("IsViewable") == std::string::npos) {
    return std::nullopt;
  }
  const auto field = [&](const std::string& name) -> std::optional<int> {
    const auto at = info->find(name);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    // atoi skips the blanks after the label and stops at the first character that is not a digit,
    // so the rest of the output does no harm.
    return std::atoi(info->c_str() + at + name.size());
  };
  const auto x = field("Absolute upper-left X:");
  const auto y = field("Absolute upper-left Y:");
  const auto w = field("Width:");
  const auto ht = field("Height:");
  if (!x || !y || !w || !ht) {
    return std::nullopt;
  }
  return PhysicalRect{*x, *y, *w, *ht};
}

std::string describe(const std::optional<PhysicalRect>& r) {
  if (!r) {
    return "not mapped";
  }
  std::ostringstream out;
  out << r->x << "," << r->y << " " << r->width << "x" << r->height;
  return out.str();
}

// Mapping and moving go through the window manager and take time, so the geometry is polled until
// it matches exactly. The last reading is kept for the failure message.
bool mapped_at(WebWindow& window, const PhysicalRect& expected) {
  std::optional<PhysicalRect> last;
  const bool ok = pump_until(
      [&] {
        last = mapped_geometry(window);
        return last == expected;
      },
      15s);
  EXPECT_TRUE(ok) << "mapped " << describe(last) << ", expected " << describe(expected);
  return ok;
}

// Without a monitor this records a failure and returns an empty rectangle, so the caller's test
// goes on but is already marked as failed.
PhysicalRect work_area() {
  const auto monitor = h().handle()->primary_monitor();
  EXPECT_TRUE(monitor) << monitor.error();
  return monitor ? monitor->work_area : PhysicalRect{};
}

TEST(WidgetWindows, TheLayoutMapsTheWidgetAtItsCornerAndASavedPositionInsideTheWorkArea) {
  const auto handle = h().handle();
  const double f = expected_scale();
  const PhysicalRect a = work_area();
  Settings settings;  // circle, bottom-right, margin 24
  CoreOverApp c(settings);
  auto& widget = h().window("widget");

  apply_widget_layout(*handle, settings, c.core.get());
  ASSERT_TRUE(handle->show_window("widget"));
  const int side = static_cast<int>(64 * f);
  const int margin = static_cast<int>(24 * f);
  // At scale 1 in a 1920x1080 work area at 0,0, the circle's left edge is 1920 - 64 - 24 = 1832
  // and its top 1080 - 64 - 24 = 992.
  mapped_at(widget, {a.x + a.width - side - margin, a.y + a.height - side - margin, side, side});

  // A pill saved far off the screen comes back inside the work area, at its own size.
  settings.widgetStyle = WidgetStyle::pill;
  settings.widgetX = 5000;
  settings.widgetY = -300;
  apply_widget_layout(*handle, settings, c.core.get());
  const int width = static_cast<int>(340 * f);
  const int height = static_cast<int>(84 * f);
  // 5000 is past the right edge and -300 above the top, so each axis is pulled to its nearest
  // edge: in that same work area, 1920 - 340 = 1580 and 0.
  mapped_at(widget, {a.x + a.width - width, a.y, width, height});
}

TEST(WidgetWindows, TheCloseButtonOnlyHidesTheWindowAndKeepsItsPage) {
  const auto handle = h().handle();
  auto& settings = h().window("settings");
  ASSERT_TRUE(wait_for_page(settings));
  // A global lives only as long as its document, so finding it again later proves that the page
  // was not reloaded. It is set after the page has loaded, since a load still under way would wipe
  // it.
  ASSERT_TRUE(evaluate(settings, "window.__kept = 'still here'"));
  install_hide_on_close(*handle, "settings");
  auto opened = open_settings(*handle);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(pump_until([&] { return mapped_geometry(settings).has_value(); }));

  request_close(settings);
  ASSERT_TRUE(pump_until([&] { return !settings.isVisible(); })) << "the close was not handled";
  // Leaves time for a removal that comes after the hiding, which the checks below would otherwise
  // miss.
  pump_for(300ms);
  ASSERT_TRUE(handle->window_exists("settings"));
  EXPECT_EQ(&h().window("settings"), &settings) << "the window was closed and built again";

  ASSERT_TRUE(open_settings(*handle));
  ASSERT_TRUE(pump_until([&] { return mapped_geometry(settings).has_value(); }));
  const auto kept = evaluate(settings, "window.__kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["value"], "still here") << "the page was reloaded";
}

TEST(WidgetWindows, LostWindowsAreBuiltAgainShownAtTheirSizeAndPlace) {
  const auto handle = h().handle();
  const double f = expected_scale();
  const PhysicalRect a = work_area();
  Settings settings;
  settings.widgetCorner = WidgetCorner::top_left;
  settings.widgetMargin = 10;
  CoreOverApp c(settings);

  h().app->core().destroy_window("widget");
  // A close that the window's handler lets pass loses the window too.
  ASSERT_TRUE(handle->set_window_event_handler("history", [](const std::string&, WindowEvent&) {}));
  // The window must be mapped before it is asked to close. The handler just installed leaves the
  // event untouched, so the close goes through.
  ASSERT_TRUE(handle->show_window("history"));
  ASSERT_TRUE(pump_until([&] { return mapped_geometry(h().window("history")).has_value(); }));
  request_close(h().window("history"));
  ASSERT_TRUE(pump_until([&] { return !handle->window_exists("history"); }));
  pump_for(200ms);
  ASSERT_FALSE(handle->window_exists("widget"));

  auto widget_rebuilt = ensure_window(*handle, "widget", c.core.get());
  ASSERT_TRUE(widget_rebuilt) << widget_rebuilt.error();
  // True means the window was built by this call; the last call in this test finds it there and
  // gives false.
  EXPECT_TRUE(*widget_rebuilt);
  auto& widget = h().window("widget");
  EXPECT_TRUE(widget.isVisible());
  const int side = static_cast<int>(64 * f);
  const int margin = static_cast<int>(10 * f);
  // The corner and margin come from the Core's settings. At scale 1.25 the side is 80 and the
  // margin 12, as the cast drops the half.
  mapped_at(widget, {a.x + margin, a.y + margin, side, side});
  EXPECT_NE(xprop(widget, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
  // Four zero extents mean the window manager drew no frame around the widget.
  EXPECT_NE(xprop(widget, "_NET_FRAME_EXTENTS").find("0, 0, 0, 0"), std::string::npos);
  EXPECT_FALSE(widget.isActiveWindow()) << "the widget took the focus";

  auto history_rebuilt = ensure_window(*handle, "history", c.core.get());
  ASSERT_TRUE(history_rebuilt) << history_rebuilt.error();
  EXPECT_TRUE(*history_rebuilt);
  auto& history = h().window("history");
  expect_defined_size_within_work_area(history, QSize(680, 640));
  EXPECT_EQ(history.windowTitle().toStdString(), "Quillet History");
  ASSERT_TRUE(pump_until([&] { return mapped_geometry(history).has_value(); }));
  // Unlike the widget, a rebuilt history window is expected to take the focus.
  EXPECT_TRUE(pump_until([&] { return history.isActiveWindow(); }, 10s)) << "not focused";
  EXPECT_EQ(xprop(history, "WM_NORMAL_HINTS").find("program specified maximum size"),
            std::string::npos)
      << "the history window can be resized";

  // The rebuilt window hides on close too.
  request_close(history);
  ASSERT_TRUE(pump_until([&] { return !history.isVisible(); }));
  pump_for(300ms);
  // The same address after the close shows that the rebuild also installed the handler that hides,
  // replacing the one above that let the close pass.
  EXPECT_EQ(&h().window("history"), &history);

  // Asked again, the existing windows are only brought forward.
  auto again = ensure_window(*handle, "history", c.core.get());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(history.isVisible());
}

}  // namespace
}  // namespace quillet::platform::qt::test
