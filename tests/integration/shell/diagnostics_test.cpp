// The two diagnostics answers, as written out: key order, the status slots before and after
// their writers ran, the session as the status object names it too, and the control endpoint
// really bound, or refused a port another listener holds.

#include "shell/diagnostics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <thread>

#include "core/setup_state.h"
#include "core_rig.h"
#include "diag/tray_status.h"
#include "engine/models_dir.h"
#include "engine/processor_code.h"
#include "loopback_server.h"
#include "platform/local_data_dir.h"
#include "platform/system_info.h"
#include "platform/tcp_listener.h"
#include "pulse_rig.h"
#include "server/control_endpoint.h"
#include "server/endpoint_status.h"
#include "shortcut/hotkey_status.h"
#include "x11_rig.h"

namespace quillet::libtest {
namespace {

using coretest::CoreRig;
using nlohmann::json;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The whole snapshot is compared as one dumped string, so an extra, missing or renamed key fails
// the test, as does a changed type. The three window states differ: "widget" exists and is
// visible, "history" exists but was not shown, and "settings" was not added to the bridge, which
// gives exists false and visible null, not false.
TEST(Diagnostics, TheSnapshotInSortedKeysWithTheWindowsAsTheyAre) {
  // Both session variables are cleared so that the desktop the test runs on cannot turn "wayland"
  // to true.
  testkit::ScopedEnv env("WAYLAND_DISPLAY", std::nullopt);
  env.set("XDG_SESSION_TYPE", std::nullopt);
  Settings stored;
  stored.widgetShortcut = "<Super>w";
  stored.autoPaste = false;
  CoreRig rig(stored);
  rig.bridge->add_window("widget");
  rig.bridge->set_visible("widget", true);
  rig.bridge->add_window("history");
  // The settings window was destroyed by the system.
  const json out = diagnostics(*rig.bridge, *rig.core);
  // Doubled braces are literal ones for fmt. The three {} take the log path (dumped as JSON, so it
  // is quoted and escaped as in the answer), the process id and the status. The status is copied
  // from the answer itself, so this comparison pins its place and not its content.
  const std::string expected = fmt::format(
      R"({{"autoPaste":false,"busySeconds":null,"historyEntries":0,"hotkey":"<Control>space",)"
      R"("logPath":{},"pid":{},"setupFailure":null,"status":{},"wayland":false,)"
      R"("widgetHidden":false,)"
      R"("widgetHotkey":"<Super>w","windows":[{{"exists":true,"label":"widget","visible":true}},)"
      R"({{"exists":false,"label":"settings","visible":null}},)"
      R"({{"exists":true,"label":"history","visible":false}}]}})",
      json((local_data_dir() / "setup.log").string()).dump(), platform::process_id(),
      out["status"].dump());
  EXPECT_EQ(out.dump(), expected);

  // A failed setup: the status says it in one sentence, the snapshot keeps what the downloaders
  // said, for a bug report.
  rig.core->update_setup([](SetupState& s) {
    // Error and detail get different texts, so the checks below can tell which of the two each
    // part of the answer took.
    s.step = "failed";
    s.error =
        "Could not download the speech model: the disk is full. Free some space and press "
        "Retry, or put a model file in /m.";
    s.detail = "downloading https://x/y failed: curl: (23) Failure writing output to destination";
  });
  const json failed = diagnostics(*rig.bridge, *rig.core);
  EXPECT_EQ(failed["setupFailure"],
            "downloading https://x/y failed: curl: (23) Failure writing output to destination");
  EXPECT_EQ(failed["status"]["setup"]["error"], *rig.core->setup().error);
}

TEST(Diagnostics, TheSnapshotAndTheStatusObjectNameTheSameSession) {
  CoreRig rig;
  // WAYLAND_DISPLAY alone decides here, since XDG_SESSION_TYPE is cleared on each pass: unset
  // gives false and "X11", "wayland-1" gives true and "Wayland". The snapshot, the status inside
  // it and the report must agree.
  for (const auto& [display, wayland] :
       {std::pair<std::optional<std::string>, bool>{std::nullopt, false}, {"wayland-1", true}}) {
    testkit::ScopedEnv env("WAYLAND_DISPLAY", display);
    env.set("XDG_SESSION_TYPE", std::nullopt);
    const json out = diagnostics(*rig.bridge, *rig.core);
    EXPECT_EQ(out["wayland"], wayland);
    EXPECT_EQ(out["status"]["wayland"], wayland);
    EXPECT_EQ(diagnostics_report(rig.core->settings())["session"]["displayServer"],
              wayland ? "Wayland" : "X11");
  }
}

// The "not attempted yet" texts hold until store_shortcut_state and set_tray_status run, so the
// checks on the first report must stay above those calls.
TEST(Diagnostics, TheReportBeforeAnyStatusWasStored) {
  testkit::ScopedEnv env("WAYLAND_DISPLAY", std::nullopt);
  env.set("XDG_SESSION_TYPE", std::nullopt);
  testkit::PulseRig pulse;
  CoreRig rig;
  // The endpoint status is shared by the whole process. An empty one puts it back to not
  // attempted, which the report writes as bound null.
  set_endpoint_status({});
  testkit::ScopedEnv no_display("DISPLAY", std::nullopt);
  no_display.set("WAYLAND_DISPLAY", std::nullopt);
  no_display.set("XDG_SESSION_TYPE", std::nullopt);
  // The report is a value built once, here. The X server started further down cannot change what
  // the later checks on it read.
  const json report = diagnostics_report(rig.core->settings());
  json keys = json::array();
  // Iteration follows the object's sorted keys, so comparing the arrays checks both the set of
  // keys and their order.
  for (const auto& item : report.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (json{"activeModel", "appVersion", "cpu", "hotkeys", "inputDevice", "loopback",
                        "modelsDir", "os", "paste", "session", "settingsDir", "tray"}));
  EXPECT_EQ(report["appVersion"], "0.3.2");
  EXPECT_EQ(report["os"], "linux (x86_64)");
  EXPECT_EQ(report["cpu"]["physicalCores"], platform::physical_cores());
  // Integer division gives whole MiB: 8589934592 bytes read as 8192.
  EXPECT_EQ(report["cpu"]["ramMb"], platform::total_memory_bytes() / (1024 * 1024));
  // The processor code found beside the test binary, as beside the program: one of the levels.
  const std::string code = report["cpu"].value("processorCode", "");
  // The level depends on the processor of the machine, so membership in the table is checked and
  // not one fixed tag. A missing key reads as an empty code.
  EXPECT_TRUE(std::any_of(processor_code_levels().begin(), processor_code_levels().end(),
                          [&](const ProcessorCodeLevel& level) { return level.tag == code; }))
      << code;
  // The value of vadModelOk is taken from the report, so this pins its type-free text and position
  // while "fileOk" and "id" are fixed.
  EXPECT_EQ(report["activeModel"].dump(), R"({"fileOk":false,"id":"small.en","vadModelOk":)" +
                                              json(report["activeModel"]["vadModelOk"]).dump() +
                                              "}");
  EXPECT_EQ(report["hotkeys"].dump(),
            R"({"dictation":"not attempted yet","widget":"not attempted yet"})");
  EXPECT_EQ(report["tray"], "not attempted yet");
  EXPECT_EQ(report["loopback"].dump(), R"({"bound":null,"error":null,"port":7423})");
  // No display of any kind: no path reaches an app. On X11 the keys go through XTest.
  EXPECT_EQ(report["paste"].dump(), R"({"backend":"none"})");
  {
    // This needs a fresh report, taken while the X server is up; the one above was made without a
    // display.
    testkit::X11Rig x(testkit::X11Rig::Options{false});
    EXPECT_EQ(diagnostics_report(rig.core->settings())["paste"].dump(), R"({"backend":"xtest"})");
  }
  EXPECT_EQ(report["inputDevice"].dump(),
            R"({"captureNote":null,"configured":"system default","fallbackNote":null,)"
            R"("resolved":"system default"})");
  EXPECT_EQ(report["modelsDir"], models_dir().string());
  EXPECT_EQ(report["settingsDir"], config_dir().string());
  // The test's own PulseAudio (the core rig's) has the virtual microphone.
  EXPECT_EQ(report["session"]["displayServer"], "X11");
  EXPECT_THAT(report["session"]["audioServer"].get<std::string>(), StartsWith("pulseaudio "));
  EXPECT_EQ(report["session"]["captureAllowed"], true);
  EXPECT_EQ(report["session"]["note"], nullptr);

  store_shortcut_state("registered (<Control>space)", "off");
  set_tray_status(TRAY_CREATED);
  Settings chosen;
  // With an id and no label the report shows the id, "usb-mic"; once a label is set, the label is
  // shown in its place.
  chosen.inputDeviceId = "usb-mic";
  const json later = diagnostics_report(chosen);
  EXPECT_EQ(later["hotkeys"].dump(),
            R"j({"dictation":"registered (<Control>space)","widget":"off"})j");
  EXPECT_EQ(later["tray"], TRAY_CREATED);
  EXPECT_EQ(later["inputDevice"]["configured"], "usb-mic");
  chosen.inputDeviceLabel = "USB Microphone";
  EXPECT_EQ(diagnostics_report(chosen)["inputDevice"]["configured"], "USB Microphone");
}

TEST(Diagnostics, TheEndpointBoundOrRefused) {
  CoreRig rig;
  set_endpoint_status({});
  std::uint16_t free = 0;
  {
    // Port 0 lets the system pick a free port. The probe goes out of scope before the endpoint
    // starts, which releases the port for it to bind.
    auto probe = platform::LoopbackListener::listen(0);
    ASSERT_TRUE(probe);
    free = probe->port();
  }
  Settings settings;
  settings.port = free;
  {
    coretest::CapturedStderr err;
    std::stop_source stop;
    // Serving blocks until a stop is requested, hence the thread. The wait below ends on success
    // or failure alike, and the report then tells which it was.
    std::thread task([&] {
      (void)serve_control_endpoint(rig.core, free, {&rig.rt, stop.get_token()});
    });
    ASSERT_TRUE(testkit::wait_until(
        [] { return endpoint_status().state != EndpointStatus::State::not_attempted; }, 10s));
    EXPECT_EQ(diagnostics_report(settings)["loopback"].dump(),
              fmt::format(R"({{"bound":true,"error":null,"port":{}}})", free));
    // The stop must come before the join, or the join would wait on a server still running. The
    // join must come before the scope ends, because the thread uses the stop source by reference.
    stop.request_stop();
    task.join();
  }

  // Without this reset, the bound status of the first half would still be stored when the second
  // half starts.
  set_endpoint_status({});
  testkit::LoopbackServer holder("HTTP/1.1 404 Not Found\r\n\r\n");
  settings.port = holder.port();
  coretest::CapturedStderr err;
  // The holder keeps its port, so the bind fails and the call returns on this thread without
  // serving.
  ASSERT_FALSE(serve_control_endpoint(rig.core, holder.port(), {&rig.rt, {}}));
  // Error 98 is EADDRINUSE on Linux. The raw string needs the j delimiter because its text
  // contains a closing parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(diagnostics_report(settings)["loopback"].dump(),
            fmt::format(R"j({{"bound":false,"error":"bind 127.0.0.1:{0}: Address already in use )j"
                        R"j((os error 98)","port":{0}}})j",
                        holder.port()));
}

}  // namespace
}  // namespace quillet::libtest
