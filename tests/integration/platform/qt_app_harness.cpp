/*
 * Runs one application for the whole test binary on the rig's X display and gives tests the means
 * to drive its windows. A gtest environment starts the single harness before the tests and stops
 * it after them, and the free functions below reach the shared rig and application through it.
 * Page state is read by running scripts and polling for their results while the event loop turns.
 * Window-manager state is read and changed from outside the application, through xprop and a
 * second X connection.
 */
#include "qt_app_harness.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <cstring>

#include "platform/qt/asset_table.h"

namespace quillet::platform::qt::test {

namespace {

// Qt keeps using argc and argv for as long as the application object lives, so both have static
// storage.
char* program_args[] = {const_cast<char*>("qt_app_test"), nullptr};
int program_argc = 1;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { Harness::get().start(); }
  void TearDown() override { Harness::get().stop(); }
};

// The call runs during static initialization, before any test can start. gtest takes ownership of
// the object, and the variable exists only to make the call happen.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

Harness& Harness::get() {
  static Harness harness;
  return harness;
}

// The rig and the directories come first, and the variables are set before QtApp is constructed,
// because Qt chooses its platform plugin at that point.
void Harness::start() {
  rig = std::make_unique<testkit::X11Rig>();
  dirs = std::make_unique<testkit::IsolatedUserDirs>();
  // As root the web engine's sandbox cannot start; there is no GPU under Xvfb.
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage", 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // No session bus: without an address libdbus would start one through the X display, which can
  // leave Qt waiting on it at start-up.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rig->dir() / "no-bus").string()).c_str(),
           1);
  auto context = app_context(embedded_assets());
  ASSERT_TRUE(context) << context.error();
  app = std::make_unique<QtApp>(program_argc, program_args, std::move(*context));
  // The commands cover the ways a call can end: answered at once, rejected, answered later from
  // another thread, or dropped unanswered.
  app->set_command_handler([](const CommandRequest& request, const CommandReply& reply) {
    if (request.command == "echo") {
      reply.resolve({{"args", request.args}, {"window", request.window}});
    } else if (request.command == "fail") {
      reply.reject("this command always fails — by design");
    } else if (request.command == "later") {
      // Answered from another thread, after the handler has returned.
      std::thread([reply] {
        std::this_thread::sleep_for(100ms);
        reply.resolve("answered later");
      }).detach();
    } else if (request.command == "forgotten") {
      // The handler drops its reply without answering.
    } else {
      reply.reject(std::string("unknown command: ").append(request.command));
    }
  });
  auto status = app->create_windows();
  ASSERT_TRUE(status) << status.error();
  // Recorded before any test can show or hide a window. A failed visibility query counts as
  // visible, while a failed xprop counts as not in the Normal state.
  for (const std::string& label : app->core().window_labels()) {
    const auto visible = handle()->window_visible(label);
    at_start[label] = {visible.value_or(true),
                       xprop(window(label), "WM_STATE").find("Normal") != std::string::npos};
  }
}

void Harness::stop() {
  // The reverse of the order in start, so the application goes while its directories and display
  // still exist.
  app.reset();
  dirs.reset();
  rig.reset();
}

WebWindow& Harness::window(const std::string& label) {
  WebWindow* w = app->core().window(label);
  if (w == nullptr) {
    throw std::runtime_error("no window " + label);
  }
  return *w;
}

double expected_scale() {
  const char* s = std::getenv("QT_SCALE_FACTOR");
  return s != nullptr ? std::atof(s) : 1.0;
}

void pump_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  // The clock check is meant to end the wait; the extra second keeps the limit from cutting it
  // short.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

// Gives {"ok": true, "value": 2} for "1 + 1", {"ok": false, "error": ...} for a throw or a
// rejected promise, and nullopt when no result arrives within the limit. Each call has its own
// slot, so a late result cannot be taken for another call's.
std::optional<nlohmann::json> evaluate(WebWindow& window, const std::string& expression,
                                       std::chrono::milliseconds limit) {
  static int counter = 0;
  const std::string slot = "__test_result_" + std::to_string(++counter);
  // runJavaScript does not wait for promises, so the outcome is stored in the slot as a string.
  // Evaluating inside then() turns a synchronous throw into a rejection. A syntax error stops the
  // whole script, so the slot stays undefined until the limit passes.
  const std::string script =
      "window." + slot + " = undefined; Promise.resolve().then(() => (" + expression +
      ")).then(v => { window." + slot +
      " = JSON.stringify({ok: true, value: v === undefined ? null : v}); }, e => { window." + slot +
      " = JSON.stringify({ok: false, error: String(e)}); }); 0";
  window.page()->runJavaScript(QString::fromStdString(script));
  // Shared with the callbacks: one may still come after this function has given up.
  struct State {
    std::optional<nlohmann::json> out;
    bool asking = false;
  };
  auto state = std::make_shared<State>();
  pump_until(
      [&] {
        if (state->out) {
          return true;
        }
        // One read at a time: the next is sent only after the previous one's callback has run. An
        // unsettled slot is not a string, so the polling goes on.
        if (!state->asking) {
          state->asking = true;
          window.page()->runJavaScript(
              QString::fromStdString("window." + slot), [state](const QVariant& v) {
                state->asking = false;
                if (v.typeId() == QMetaType::QString) {
                  state->out = nlohmann::json::parse(v.toString().toStdString());
                }
              });
        }
        return false;
      },
      limit);
  return state->out;
}

// The deadline is checked only between tries, so the last try can run past it by up to its own 5
// seconds. A missing root element throws in the page, which counts as not ready yet.
bool wait_for_page(WebWindow& window, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = evaluate(window,
                            "document.readyState === 'complete' && !!window.__QUILLET__ && "
                            "document.getElementById('root').childElementCount > 0",
                            5s);
    if (r && (*r)["ok"] == true && (*r)["value"] == true) {
      return true;
    }
    pump_for(100ms);
  }
  return false;
}

std::string xprop(WebWindow& window, const std::string& property) {
  auto out =
      Harness::get().rig->run_tool("xprop", {"-id", std::to_string(window.winId()), property});
  return out.value_or("");
}

// Asks the window to close as a window manager would, so the application's own close handling
// decides what happens.
void request_close(WebWindow& window) {
  xcb_connection_t* c = xcb_connect(Harness::get().rig->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const auto intern = [c](const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window.winId());
  event.type = intern("WM_PROTOCOLS");
  event.data.data32[0] = intern("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the X server delivers the event to the client that created the
  // window.
  xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  // A round trip: the server has carried the request out before the connection goes.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// With a defined height of 700, a work area of 740 must give exactly 700, while one of 720 must
// give less than 700. The width must match in both cases.
void expect_defined_size_within_work_area(WebWindow& window, QSize defined) {
  const QRect area = window.screen()->availableGeometry();
  EXPECT_EQ(window.width(), defined.width());
  if (defined.height() + 40 <= area.height()) {
    EXPECT_EQ(window.height(), defined.height());
  } else {
    EXPECT_LT(window.height(), defined.height());
    EXPECT_LE(window.height() + 20, area.height());
  }
}

}  // namespace quillet::platform::qt::test
