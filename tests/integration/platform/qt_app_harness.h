#pragma once
// One app per test process, on an X server of its own: ctest runs every test in a process of
// its own, and the web engine cannot be started twice in one process. The harness starts the
// rig, builds the app from this executable's real context and waits for the three pages.

#include <QCoreApplication>
#include <QWebEnginePage>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/qt/qt_app.h"
#include "platform/qt/web_window.h"
#include "x11_rig.h"

namespace quillet::platform::qt::test {

using namespace std::chrono_literals;

struct Harness {
  std::unique_ptr<testkit::X11Rig> rig;
  std::unique_ptr<testkit::IsolatedUserDirs> dirs;
  std::unique_ptr<QtApp> app;
  // Each window as start-up left it, before any test shows one: visible, mapped. A binary run
  // whole shares one app between its tests, so this is the only view of the start-up state.
  std::map<std::string, std::pair<bool, bool>> at_start;

  static Harness& get();
  void start();
  void stop();

  WebWindow& window(const std::string& label);
  std::shared_ptr<QtAppBridge> handle() { return app->handle(); }
};

// The scale factor this run was started with (QT_SCALE_FACTOR), 1 without it.
double expected_scale();

// Runs the event loop until `done` holds or the time is up.
template <class Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
void pump_for(std::chrono::milliseconds time);

// Evaluates a script expression in the page; a promise is awaited. {"ok":true,"value":…} or
// {"ok":false,"error":text}; nothing when the page did not answer in time.
std::optional<nlohmann::json> evaluate(WebWindow& window, const std::string& expression,
                                       std::chrono::milliseconds limit = 30s);
// Sends the window the close request a window manager sends when its close button is pressed.
void request_close(WebWindow& window);
// Waits until the window's page has drawn into #root and its bridge is ready.
bool wait_for_page(WebWindow& window, std::chrono::milliseconds limit = 60s);

// An X property of a window as xprop prints it.
std::string xprop(WebWindow& window, const std::string& property);

// Expects the window at its defined size, but never taller than its screen's work area with a
// title bar: a window is fitted there when shown (at 1.5x on the rig's 1280 x 800 screen a
// 640-pixel window does not fit).
void expect_defined_size_within_work_area(WebWindow& window, QSize defined);

}  // namespace quillet::platform::qt::test
