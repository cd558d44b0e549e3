// The session's facts: the display server from the environment as a desktop session sets it,
// and the audio server of a real PulseAudio with and without a microphone, and with none there.

#include "platform/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "pulse_rig.h"
#include "testkit.h"

namespace quillet::testkit {
namespace {

using platform::DisplayServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Session, TheDisplayServerAsTheSessionNamesIt) {
  struct Case {
    std::optional<std::string> wayland_display, session_type;
    DisplayServer expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, DisplayServer::x11},
      {"wayland-1", std::nullopt, DisplayServer::wayland},
      // An empty name is no Wayland display.
      {"", "x11", DisplayServer::x11},
      {std::nullopt, "wayland", DisplayServer::wayland},
      {std::nullopt, "tty", DisplayServer::x11},
  };
  for (const Case& c : cases) {
    ScopedEnv env("WAYLAND_DISPLAY", c.wayland_display);
    env.set("XDG_SESSION_TYPE", c.session_type);
    EXPECT_EQ(platform::display_server(), c.expected)
        << c.wayland_display.value_or("(unset)") << " / " << c.session_type.value_or("(unset)");
    EXPECT_EQ(platform::wayland_session(), c.expected == DisplayServer::wayland);
  }
  EXPECT_STREQ(platform::display_server_name(DisplayServer::x11), "X11");
  EXPECT_STREQ(platform::display_server_name(DisplayServer::wayland), "Wayland");
}

TEST(Session, TheAudioServerAndWhetherItLetsThisProgramRecord) {
  PulseRig pulse;
  const auto with_mic = platform::audio_session();
  ASSERT_TRUE(with_mic.server) << with_mic.note;
  EXPECT_THAT(*with_mic.server, StartsWith("pulseaudio "));
  EXPECT_EQ(with_mic.capture_allowed, true);
  EXPECT_EQ(with_mic.note, "");

  // Without the virtual microphone (and the rig's silent source that feeds it) only the outputs'
  // monitors are left: nothing to dictate into.
  std::istringstream modules(pulse.pactl({"list", "short", "modules"}));
  std::vector<std::string> sources;
  for (std::string line; std::getline(modules, line);) {
    const std::string id = line.substr(0, line.find('\t'));
    if (line.find("module-loopback") != std::string::npos) {
      pulse.pactl({"unload-module", id});  // before the source it reads goes
    } else if (line.find("module-remap-source") != std::string::npos ||
               line.find("module-null-source") != std::string::npos) {
      sources.push_back(id);
    }
  }
  for (const auto& id : sources) {
    pulse.pactl({"unload-module", id});
  }
  const auto without = platform::audio_session();
  ASSERT_TRUE(without.server) << without.note;
  EXPECT_EQ(without.capture_allowed, false);
  EXPECT_EQ(without.note, "the audio server shows this program no microphone");

  pulse.kill_server();
  const auto gone = platform::audio_session();
  EXPECT_FALSE(gone.server);
  EXPECT_FALSE(gone.capture_allowed);
  EXPECT_THAT(gone.note, HasSubstr("no audio server answered"));
}

}  // namespace
}  // namespace quillet::testkit
