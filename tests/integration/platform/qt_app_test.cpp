// The framework as the shell will use it, on a real X server with a window manager: the three
// windows, what the window manager is told about them, their pages from the embedded table, the
// page bridge in both directions, the permission check and physical geometry.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCursor>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/qt/x11_shape.h"
#include "qt_app_harness.h"

namespace quillet::platform::qt::test {
namespace {

using nlohmann::json;

// Shorthand for the one Harness all tests of this binary go through. In a run of the whole binary
// the windows keep what an earlier test did to them, so a test must set up the state it relies on
// and put back what others count on.
Harness& h() {
  return Harness::get();
}

// The outcome of a page's call, as the page sees it.
json call(WebWindow& window, const std::string& command, const json& args = json::object()) {
  // Name and arguments go in as JSON text, which is also a valid script literal, so quotes and
  // non-ASCII characters need no escaping of their own.
  const auto r = evaluate(
      window, "window.__QUILLET__.invoke(" + json(command).dump() + ", " + args.dump() + ")");
  // Silence takes the shape of a failed call, so callers can read "ok" or "error" without checking
  // an optional first.
  return r ? *r : json{{"ok", false}, {"error", "the page did not answer"}};
}

// Shows the window and returns once the window manager has taken it on. It returns void because an
// ASSERT_ macro can only leave such a function; a failure ends this helper, not the test that
// called it.
void show_and_wait(const std::string& label) {
  ASSERT_TRUE(h().handle()->show_window(label));
  auto& w = h().window(label);
  // WM_STATE is written by the window manager, not by Qt, so "Normal" shows that the window is
  // managed and mapped, which isVisible() alone would not.
  ASSERT_TRUE(pump_until([&] { return xprop(w, "WM_STATE").find("Normal") != std::string::npos; }))
      << label << " was not mapped";
}

TEST(Windows, TheThreeWindowsExistHiddenAfterStartUp) {
  const auto handle = h().handle();
  // The comparison includes the order: widget, settings, history.
  EXPECT_EQ(h().app->core().window_labels(),
            (std::vector<std::string>{"widget", "settings", "history"}));
  for (const char* label : {"widget", "settings", "history"}) {
    EXPECT_TRUE(handle->window_exists(label)) << label;
    // Checked before the at() below, which throws for a label that is missing.
    ASSERT_TRUE(h().at_start.contains(label)) << label;
    // Hidden, and never mapped: the window manager has not seen it yet.
    EXPECT_EQ(h().at_start.at(label), std::make_pair(false, false)) << label;
  }
  EXPECT_FALSE(handle->window_exists("main"));
  EXPECT_EQ(h().window("settings").windowTitle().toStdString(), "Quillet Settings");
  EXPECT_EQ(h().window("widget").size(), QSize(64, 64));
  // create_window turns down a label without a definition as well as one whose window still
  // exists. The rebuilding test further down covers the case where it succeeds.
  EXPECT_FALSE(handle->create_window("main"));
  EXPECT_FALSE(handle->create_window("widget")) << "a second widget";
}

TEST(Windows, TheWindowManagerKeepsTheWidgetAboveOnEveryDesktopWithoutTaskbarFocusOrFrame) {
  auto& widget = h().window("widget");
  // Twice: the window manager forgets a window's states when it is hidden.
  for (int round = 0; round < 2; ++round) {
    show_and_wait("widget");
    // The states are a property apart from WM_STATE and may turn up later than the mapping, so
    // they get a wait of their own before they are read.
    ASSERT_TRUE(pump_until([&] {
      return xprop(widget, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
    })) << xprop(widget, "_NET_WM_STATE");
    const auto state = xprop(widget, "_NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    // 4294967295 is 0xFFFFFFFF, the desktop number by which the window manager hints mean all
    // desktops.
    EXPECT_NE(xprop(widget, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos)
        << "not on every desktop: " << xprop(widget, "_NET_WM_DESKTOP");
    // Focus can reach an X window in two ways: by the input hint, or by a WM_TAKE_FOCUS message
    // the window has signed up for. Both must be off, so this check and the next one belong
    // together.
    EXPECT_NE(xprop(widget, "WM_HINTS").find("accepts input or input focus: False"),
              std::string::npos)
        << xprop(widget, "WM_HINTS");
    EXPECT_EQ(xprop(widget, "WM_PROTOCOLS").find("WM_TAKE_FOCUS"), std::string::npos);
    EXPECT_NE(xprop(widget, "_NET_FRAME_EXTENTS").find("0, 0, 0, 0"), std::string::npos)
        << xprop(widget, "_NET_FRAME_EXTENTS");
    // The wait below is for the window manager to let go of the window. Without it the next
    // round's show_and_wait could be satisfied by the "Normal" left over from this one.
    ASSERT_TRUE(h().handle()->hide_window("widget"));
    ASSERT_TRUE(
        pump_until([&] { return xprop(widget, "WM_STATE").find("Normal") == std::string::npos; }));
  }
  // The settings window is an ordinary one.
  show_and_wait("settings");
  auto& settings = h().window("settings");
  // xprop prints "=" only when the property has a value. Without this wait the frame check below
  // would also pass on a property that is not there yet, since that text holds no "0, 0, 0, 0"
  // either.
  ASSERT_TRUE(pump_until(
      [&] { return xprop(settings, "_NET_FRAME_EXTENTS").find("=") != std::string::npos; }));
  EXPECT_EQ(xprop(settings, "_NET_WM_STATE").find("SKIP_TASKBAR"), std::string::npos);
  EXPECT_EQ(xprop(settings, "_NET_FRAME_EXTENTS").find("0, 0, 0, 0"), std::string::npos)
      << "the settings window has a frame";
}

TEST(Windows, TheSettingsWindowCannotBeResizedAndTheHistoryWindowCan) {
  const auto hints = [](const char* label) { return xprop(h().window(label), "WM_NORMAL_HINTS"); };
  // The hints are in physical pixels while windows are defined in logical ones, so the expected
  // text is scaled: at 1.5 a size of 560 x 600 reads "840 by 900".
  const double f = expected_scale();
  const auto size_text = [&](int w, int ht) {
    return std::to_string(static_cast<int>(std::lround(w * f))) + " by " +
           std::to_string(static_cast<int>(std::lround(ht * f)));
  };
  // On X11 a fixed size is told to the window manager as a minimum and a maximum that are equal,
  // so both are compared with the same size.
  EXPECT_NE(hints("settings").find("program specified minimum size: " + size_text(560, 600)),
            std::string::npos)
      << hints("settings");
  EXPECT_NE(hints("settings").find("program specified maximum size: " + size_text(560, 600)),
            std::string::npos)
      << hints("settings");
  EXPECT_EQ(hints("history").find("program specified maximum size"), std::string::npos)
      << hints("history");
}

TEST(Windows, ACloseRequestOnlyHidesTheWindowAndKeepsItsPage) {
  auto& settings = h().window("settings");
  ASSERT_TRUE(wait_for_page(settings));
  // The marker lives in the page's global object and lasts only as long as the document: a reload
  // or a new page would come back without it. The assertion itself says only that the page
  // answered.
  ASSERT_TRUE(evaluate(settings, "window.__kept = 'still here'"));
  show_and_wait("settings");
  request_close(settings);
  ASSERT_TRUE(pump_until([&] { return !settings.isVisible(); })) << "the close was not handled";
  EXPECT_TRUE(h().handle()->window_exists("settings"));
  // Compares addresses: the label must still lead to the same object, not to a replacement with
  // the same title.
  EXPECT_EQ(&h().window("settings"), &settings);
  show_and_wait("settings");
  const auto kept = evaluate(settings, "window.__kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["value"], "still here") << "the page was reloaded";
}

TEST(Windows, ADecoratedWindowShrunkIntoTheWorkAreaGrowsBackWhenThereIsRoomAgain) {
  auto& settings = h().window("settings");
  QScreen* screen = settings.screen();
  // Qt reports this height in logical pixels, whereas the strut below is set in physical ones, so
  // the test compares heights before and after and never subtracts the 400.
  const int full = screen->availableGeometry().height();
  // A panel of 400 physical pixels along the bottom of the screen.
  QWidget panel;
  panel.setWindowFlags(Qt::FramelessWindowHint);
  panel.resize(100, 10);
  panel.show();
  ASSERT_TRUE(pump_until([&] { return panel.windowHandle() && panel.isVisible(); }));
  const std::string id = std::to_string(panel.winId());
  // Reserves room at the bottom edge; the four numbers stand for left, right, top and bottom. The
  // ASSERT_ leaves only the lambda, which is why the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
  const auto strut = [&](const std::string& bottom) {
    ASSERT_TRUE(h().rig->run_tool("xprop", {"-id", id, "-f", "_NET_WM_STRUT", "32c", "-set",
                                            "_NET_WM_STRUT", "0, 0, 0, " + bottom}));
  };
  ASSERT_NO_FATAL_FAILURE(strut("400"));
  // The strut travels from the X server through the window manager back to Qt. Showing the window
  // before Qt knows the smaller area would fit it to the old one.
  ASSERT_TRUE(pump_until([&] { return screen->availableGeometry().height() < full; }));

  // Shown in the smaller area: shorter than its 600, with a title bar's worth kept free.
  ASSERT_TRUE(h().handle()->hide_window("settings"));
  // Fitting happens when a window is shown, so it has to go from hidden to shown after each change
  // of the area.
  show_and_wait("settings");
  const int shrunk = settings.height();
  EXPECT_LE(shrunk + 40, screen->availableGeometry().height());

  // With the room back, shown again at its own size (as far as the screen allows): the shrink
  // was not for good.
  ASSERT_TRUE(h().handle()->hide_window("settings"));
  ASSERT_NO_FATAL_FAILURE(strut("0"));
  ASSERT_TRUE(pump_until([&] { return screen->availableGeometry().height() == full; }));
  show_and_wait("settings");
  // Whether 600 fits depends on the scale. With the whole 800-pixel screen free, 800 - 40 = 760
  // leaves room at 1x; at 1.5x the screen is about 533 logical pixels high, so only growth beyond
  // the shrunk height can be expected.
  if (full - 40 >= 600) {
    EXPECT_EQ(settings.height(), 600);
  } else {
    EXPECT_GT(settings.height(), shrunk);
  }
  ASSERT_TRUE(h().handle()->hide_window("settings"));
}

TEST(Shape, WhatShowsIsTheDrawnPixelsAndWhatTakesThePointerTheirConvexRegion) {
  // Two opaque 5 x 5 blocks in opposite corners of a see-through 20 x 20 picture, and one pixel
  // just under half opaque between them.
  QImage picture(20, 20, QImage::Format_ARGB32);
  // A new QImage has undefined contents, so it must be cleared before single pixels are set.
  picture.fill(Qt::transparent);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The two blocks differ in alpha on purpose: 255 here and 128 below both count as drawn,
      // while the lone pixel with 127 must not. That pins the threshold between 127 and 128.
      picture.setPixel(x, y, qRgba(10, 10, 10, 255));
      picture.setPixel(15 + x, 15 + y, qRgba(10, 10, 10, 128));
    }
  }
  picture.setPixel(10, 0, qRgba(10, 10, 10, 127));
  const auto drawn = drawn_rectangles(picture);
  // One rectangle for each row of each block: 2 x 5 = 10. The pixel at (10, 0) would have made an
  // eleventh.
  ASSERT_EQ(drawn.size(), 10u);
  EXPECT_TRUE((drawn[0].x == 0 && drawn[0].y == 0 && drawn[0].width == 5 && drawn[0].height == 1));
  EXPECT_TRUE((drawn[9].x == 15 && drawn[9].y == 19 && drawn[9].width == 5));

  // The hull's rows: every row from the top block's to the bottom block's, the gap between
  // them bridged (row 10 crosses the hull's long edges at 5.5 and 15.5).
  const auto hull = convex_rows(drawn);
  // The blocks span rows 0 to 19, and each row yields exactly one rectangle, also rows 5 to 14,
  // where nothing is drawn.
  ASSERT_EQ(hull.size(), 20u);
  EXPECT_TRUE((hull[10].x == 5 && hull[10].y == 10 && hull[10].width == 11))
      << hull[10].x << "+" << hull[10].width;
  // The hull's long edges run along x = y + 5 and x = y - 5. Halfway down row 0 the right edge is
  // at 5.5, and the pixel it cuts counts, which gives 6 columns rather than the block's 5. Row 19
  // mirrors this: its left edge is at 14.5, so it starts at 14.
  EXPECT_TRUE((hull[0].x == 0 && hull[0].width == 6));
  EXPECT_TRUE((hull[19].x == 14 && hull[19].width == 6));
  EXPECT_TRUE(convex_rows({}).empty());
}

TEST(Windows, AWindowThatIsGoneIsRebuiltFromItsDefinition) {
  const auto handle = h().handle();
  // The bridge handle was taken before this and stays in use afterwards: it finds windows by
  // label, so it outlives any one of them.
  h().app->core().destroy_window("history");
  EXPECT_FALSE(handle->window_exists("history"));
  // Lets the event loop work off what the old window may have left queued before its label is used
  // again.
  pump_for(200ms);
  ASSERT_TRUE(handle->create_window("history"));
  auto& history = h().window("history");
  EXPECT_EQ(history.windowTitle().toStdString(), "Quillet History");
  expect_defined_size_within_work_area(history, QSize(680, 640));
  EXPECT_TRUE(history.isVisible()) << "a rebuilt window comes back shown";
  ASSERT_TRUE(wait_for_page(history));
  // The reply names the calling window, so this shows that the new page's bridge is tied to the
  // label again.
  EXPECT_EQ(call(history, "echo")["value"]["window"], "history");
}

TEST(Pages, EachWindowLoadsItsPageFromTheEmbeddedTable) {
  for (const char* label : {"widget", "settings", "history"}) {
    auto& w = h().window(label);
    ASSERT_TRUE(wait_for_page(w)) << label;
    EXPECT_EQ(w.url().toString().toStdString(),
              std::string("quillet://localhost/") + label + ".html");
  }
  auto& widget = h().window("widget");
  // The module script drew the orb, its style sheet shaped it, and the page knows its window.
  const auto orb = evaluate(widget,
                            "(() => { const o = document.querySelector('#root .orb'); return "
                            "[o.dataset.window, getComputedStyle(o).borderTopLeftRadius, "
                            "document.title]; })()");
  ASSERT_TRUE(orb);
  // Each value vouches for another part: the data attribute for the script, "50%" for the style
  // sheet (the initial radius is 0px), the title for the document. If there is no orb, the
  // expression throws and no value comes back.
  EXPECT_EQ((*orb)["value"], json::array({"widget", "50%", "Quillet"})) << orb->dump();
}

// Loads an address of the app's origin in a page of the app's profile: whether it loaded, and
// the document's text.
std::pair<bool, std::string> load(const std::string& url) {
  // A page of its own on the app's profile, so the request takes the app's route for quillet:
  // addresses without disturbing the three windows' pages.
  QWebEnginePage page(h().app->core().profile());
  std::optional<bool> finished;
  QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { finished = ok; });
  page.load(QUrl(QString::fromStdString(url)));
  // Loading is asynchronous and reports through the event loop, so the wait has to pump. An empty
  // optional means no answer yet, which is different from a load that failed.
  if (!pump_until([&] { return finished.has_value(); })) {
    return {false, "(no answer)"};
  }
  std::optional<std::string> text;
  // The text, too, arrives by a callback from the event loop. If it does not come in time, the
  // result carries an empty string.
  page.toPlainText([&](const QString& t) { text = t.toStdString(); });
  pump_until([&] { return text.has_value(); }, 10s);
  return {*finished, text.value_or("")};
}

TEST(Pages, RequestsAreAnsweredByTheTableAndItsFallBacksOnly) {
  const auto module = load("quillet://localhost/widget");
  EXPECT_TRUE(module.first) << "the .html fall-back";
  // The script's full name is known only to the table, so it is looked up by its beginning and
  // end. substr(8) drops "/assets/", as the address already has that part.
  const auto script = load("quillet://localhost/assets/" + [] {
    for (const auto& e : embedded_assets().entries()) {
      if (e.key.rfind("/assets/event-", 0) == 0 && e.key.ends_with(".js")) {
        return std::string(e.key.substr(8));
      }
    }
    // Without a match the name leads nowhere, so the load fails and the test with it.
    return std::string("missing");
  }());
  EXPECT_TRUE(script.first);
  EXPECT_NE(script.second.find("__QUILLET__"), std::string::npos) << script.second;
  EXPECT_FALSE(load("quillet://localhost/assets/widget-00000000.js").first);
  EXPECT_FALSE(load("quillet://localhost/").first) << "there is no index page";
}

TEST(Bridge, CommandsAnswerWithTheirReplyOrTheirFailureText) {
  auto& settings = h().window("settings");
  ASSERT_TRUE(wait_for_page(settings));
  // The text goes from here to the page, to the command and all the way back, so a wrong encoding
  // on any leg would change the umlaut or the dash.
  const auto echo = call(settings, "echo", {{"n", 7}, {"text", "Grüße — ok"}});
  EXPECT_EQ(
      echo,
      (json{{"ok", true},
            {"value", {{"args", {{"n", 7}, {"text", "Grüße — ok"}}}, {"window", "settings"}}}}));
  EXPECT_EQ(call(settings, "fail"),
            (json{{"ok", false}, {"error", "this command always fails — by design"}}));
  EXPECT_EQ(call(settings, "later"), (json{{"ok", true}, {"value", "answered later"}}));
  // A command that drops its call unanswered must still settle the page's promise; otherwise the
  // page would wait for good.
  EXPECT_EQ(call(settings, "forgotten"),
            (json{{"ok", false}, {"error", "forgotten ended without an answer"}}));
  EXPECT_EQ(call(settings, "no_such_command")["error"], "unknown command: no_such_command");
  const auto not_object = evaluate(settings, "window.__QUILLET__.invoke('echo', [1, 2])");
  ASSERT_TRUE(not_object);
  EXPECT_EQ((*not_object)["ok"], false);
  // Without arguments a command gets an empty object.
  EXPECT_EQ(call(settings, "echo")["value"]["args"], json::object());
}

TEST(Bridge, EventsReachTheirListenersInTheWindowsTheyAreSentTo) {
  auto& widget = h().window("widget");
  auto& history = h().window("history");
  ASSERT_TRUE(wait_for_page(widget));
  ASSERT_TRUE(wait_for_page(history));
  // The comma expression empties the list, then yields the promise of listen(). evaluate awaits
  // it, so the listener is in place before anything is sent. Entries are stored as [event,
  // payload].
  const std::string listen =
      "(window.__got = [], window.__QUILLET__.listen('ql-test', (p, e) => "
      "window.__got.push([e, p])).then(() => 'listening'))";
  ASSERT_EQ((*evaluate(widget, listen))["value"], "listening");
  ASSERT_EQ((*evaluate(history, listen))["value"], "listening");
  const auto handle = h().handle();
  // From another thread, as the back end sends them.
  std::thread([handle] {
    // The window thread sits in join() meanwhile and runs no events, so these calls must return
    // without waiting for it. "ql-other" has no listener and must leave no entry.
    handle->emit_to("widget", "ql-test", {{"phase", "recording"}});
    handle->emit_to("widget", "ql-other", 1);
    handle->emit_all("ql-test", "to all");
    handle->emit_record_to("widget", "ql-test", nlohmann::ordered_json{{"zeta", 1}, {"alpha", 2}});
  }).join();
  const auto got = [&](WebWindow& w) {
    json out;
    pump_until(
        [&] {
          const auto r = evaluate(w, "window.__got");
          out = r ? (*r)["value"] : json();
          // The widget is due three entries (its own event, the one to all and the record), the
          // history window just the one to all.
          return out.size() >= (&w == &widget ? 3U : 1U);
        },
        10s);
    // Reaching the count is not enough: the extra time lets a surplus or misdirected event arrive
    // and spoil the comparison.
    pump_for(200ms);
    return (*evaluate(w, "window.__got"))["value"];
  };
  // This compares content only, as nlohmann::json keeps object keys sorted. The order of the
  // record's fields can be seen only in the page itself, hence the Object.keys check that follows.
  EXPECT_EQ(got(widget), json::parse(R"([["ql-test", {"phase": "recording"}], ["ql-test", "to all"],
                                          ["ql-test", {"alpha": 2, "zeta": 1}]])"));
  // A record's fields arrive in their declared order.
  EXPECT_EQ((*evaluate(widget, "Object.keys(window.__got[2][1]).join()"))["value"], "zeta,alpha");
  EXPECT_EQ(got(history), json::parse(R"([["ql-test", "to all"]])"));
}

TEST(Permissions, OnlyTheWidgetPageMayMoveItsWindowAndNoPageMayChangeOne) {
  auto& widget = h().window("widget");
  auto& settings = h().window("settings");
  ASSERT_TRUE(wait_for_page(widget));
  ASSERT_TRUE(wait_for_page(settings));
  show_and_wait("widget");
  const auto moved = evaluate(widget, "window.__QUILLET__.window.setPosition(301, 203)");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["ok"], true) << moved->dump();
  // The script's "ok" does not mean the move has been carried out, so the position is polled until
  // it matches.
  ASSERT_TRUE(pump_until(
      [&] {
        const auto p = h().handle()->window_position("widget");
        return p && *p == PhysicalPoint{301, 203};
      },
      10s));
  const auto position = evaluate(widget, "window.__QUILLET__.window.innerPosition()");
  EXPECT_EQ((*position)["value"], (json{{"x", 301}, {"y", 203}}));

  const auto refused = evaluate(settings, "window.__QUILLET__.window.setPosition(10, 10)");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (json{{"ok", false},
                            {"error",
                             "window:set_position is not allowed for the window "
                             "\"settings\""}}));
  // Both pages are tried: being allowed to move itself gives the widget page none of these other
  // rights.
  for (auto* w : {&widget, &settings}) {
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"window:set_size", {{"width", 9}, {"height", 9}}},
             {"window:hide", json::object()},
             {"webview:create_window", json::object()},
             {"shortcut:register", json::object()}}) {
      EXPECT_EQ(call(*w, command, args)["ok"], false) << command << " from " << w->label();
    }
    // Read-only queries and the program's own commands are open to every page.
    EXPECT_EQ(call(*w, "window:scale_factor")["value"], expected_scale());
    EXPECT_EQ(call(*w, "echo")["ok"], true);
  }
  EXPECT_TRUE(widget.isVisible()) << "a refused hide hid the widget";
}

TEST(Geometry, PositionsAreExactPhysicalPixelsAndSizesLogical) {
  const auto handle = h().handle();
  const double f = expected_scale();
  auto& widget = h().window("widget");
  ASSERT_TRUE(wait_for_page(widget));
  const auto scale = handle->window_scale_factor("widget");
  ASSERT_TRUE(scale) << scale.error();
  EXPECT_DOUBLE_EQ(*scale, f);

  const auto monitor = handle->primary_monitor();
  ASSERT_TRUE(monitor) << monitor.error();
  // Bounds are physical, so they stay 1280 x 800 at whatever scale the run uses.
  EXPECT_EQ(monitor->bounds, (PhysicalRect{0, 0, 1280, 800}));
  EXPECT_DOUBLE_EQ(monitor->scale_factor, f);
  const auto& area = monitor->work_area;
  EXPECT_TRUE(area.width > 0 && area.height > 0 && area.x >= 0 && area.y >= 0 &&
              area.x + area.width <= 1280 && area.y + area.height <= 800);
  const auto monitors = handle->available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1U);
  EXPECT_EQ((*monitors)[0].bounds, monitor->bounds);

  // Placed while hidden, at positions a fractional scale cannot express in logical pixels.
  ASSERT_TRUE(handle->set_window_position("widget", {1001, 503}));
  // Read back at once, with no window manager involved yet. At 1.5x, 1001 is 667.33 logical
  // pixels; kept as 667 it would come back as 1000.5, so a detour through whole logical pixels
  // would show here.
  EXPECT_EQ(*handle->window_position("widget"), (PhysicalPoint{1001, 503}));
  show_and_wait("widget");
  ASSERT_TRUE(pump_until(
      [&] {
        return *handle->window_position("widget") == PhysicalPoint{1001, 503};
      },
      10s))
      << handle->window_position("widget")->x << "," << handle->window_position("widget")->y;
  // Moved and resized while shown; the resize leaves the position alone.
  ASSERT_TRUE(handle->set_window_position("widget", {1117, 611}));
  // The size is logical, the position physical. At 1.5x the widget covers 120 x 72 pixels and ends
  // at 1237 and 683, still inside the screen.
  ASSERT_TRUE(handle->set_window_size("widget", 80, 48));
  ASSERT_TRUE(pump_until(
      [&] {
        return widget.size() == QSize(80, 48) &&
               *handle->window_position("widget") == PhysicalPoint{1117, 611};
      },
      10s));
  // And the X server agrees, once the window manager has carried the move out.
  ASSERT_TRUE(pump_until(
      [&] {
        // Asks the X server itself, so an error in Qt's own bookkeeping cannot confirm itself. The
        // two spaces before the number are xwininfo's layout.
        const auto info = h().rig->run_tool("xwininfo", {"-id", std::to_string(widget.winId())});
        return info && info->find("Absolute upper-left X:  1117") != std::string::npos &&
               info->find("Absolute upper-left Y:  611") != std::string::npos;
      },
      10s))
      << h().rig->run_tool("xwininfo", {"-id", std::to_string(widget.winId())}).value_or("");
  const auto inner = call(widget, "window:inner_size");
  EXPECT_EQ(inner["value"],
            (json{{"height", std::lround(48 * f)}, {"width", std::lround(80 * f)}}));
  // Back to the defined size, which the start-up test compares and the click test takes for
  // granted when it aims at the middle.
  ASSERT_TRUE(handle->set_window_size("widget", 64, 64));
  ASSERT_TRUE(pump_until([&] { return widget.size() == QSize(64, 64); }, 10s));
  const auto cursor = handle->cursor_position();
  ASSERT_TRUE(cursor) << cursor.error();
}

TEST(Geometry, AClickThroughWidgetLetsTheMousePassToWhatIsBeneath) {
  const auto handle = h().handle();
  auto& widget = h().window("widget");
  ASSERT_TRUE(wait_for_page(widget));
  ASSERT_TRUE(handle->set_window_position("widget", {400, 300}));
  show_and_wait("widget");
  // Counts presses inside the page, so a click adds to the number only if it got all the way
  // through the window to the document.
  ASSERT_TRUE(evaluate(widget,
                       "(window.__clicks = 0, document.addEventListener('mousedown', () => "
                       "window.__clicks++), true)"));
  const auto clicks = [&] { return (*evaluate(widget, "window.__clicks"))["value"].get<int>(); };
  const auto click_centre = [&] {
    // Half of the 64-pixel widget in physical pixels: at 1.5x that is 48, so the pointer goes to
    // 448, 348.
    const int half = static_cast<int>(32 * expected_scale());
    h().rig->run_tool("xdotool", {"mousemove", std::to_string(400 + half),
                                  std::to_string(300 + half), "click", "1"});
  };
  // Clicks anew on each pass, because the first ones may come before the widget is ready for them.
  // The count can therefore end above 1.
  ASSERT_TRUE(pump_until(
      [&] {
        click_centre();
        pump_for(100ms);
        return clicks() > 0;
      },
      20s))
      << "the widget does not take clicks";
  ASSERT_TRUE(handle->set_ignore_cursor_events("widget", true));
  pump_for(300ms);
  // Read after the pause, so that late clicks from the loop above are already included; the
  // comparison is with this number and not with a fixed one.
  const int before = clicks();
  click_centre();
  // That something does not happen cannot be waited for, so the click simply gets ample time to
  // arrive.
  pump_for(500ms);
  EXPECT_EQ(clicks(), before) << "a click-through widget took the click";
  ASSERT_TRUE(handle->set_ignore_cursor_events("widget", false));
  pump_for(300ms);
  EXPECT_TRUE(pump_until(
      [&] {
        click_centre();
        pump_for(100ms);
        return clicks() > before;
      },
      20s));
  EXPECT_TRUE(widget.isVisible()) << "switching click-through hid the widget";
}

TEST(Bridge, WindowCallsFromAnotherThreadAreCarriedOutOnTheWindowThread) {
  const auto handle = h().handle();
  std::atomic<bool> done{false};
  Status shown, hidden;
  // Starts out as an error, so a query that is never made cannot pass for an answer.
  Result<bool> visible_after_show = make_error("not asked");
  std::thread worker([&] {
    shown = handle->show_window("history");
    visible_after_show = handle->window_visible("history");
    hidden = handle->hide_window("history");
    done = true;
  });
  // This is the window thread: the worker's calls are carried out by the loop run here. Joining
  // first would leave each thread waiting for the other.
  ASSERT_TRUE(pump_until([&] { return done.load(); }, 20s));
  worker.join();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(hidden);
  ASSERT_TRUE(visible_after_show);
  EXPECT_TRUE(*visible_after_show);
  EXPECT_FALSE(h().window("history").isVisible());
  EXPECT_EQ(handle->show_window("main").error(), "no window is labelled \"main\"");
}

}  // namespace
}  // namespace quillet::platform::qt::test
