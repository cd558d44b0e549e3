/*
 * Checks how a saved microphone choice becomes a device name, and how a host's endpoints are
 * filtered and listed as JSON. The resolving cases mostly run on a hand-made list, while the
 * others enumerate a FakeHost, whose endpoints may lack a name or be unable to capture.
 * Throughout, a device's id is the same string as its name, so two devices with one name can't be
 * told apart by either.
 */
#include "recorder/device_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_audio.h"
#include "recorder/device_list.h"

namespace quillet {
namespace {

// The device pointer stays null because the cases using this list compare strings only.
std::vector<NamedInputDevice> named(std::initializer_list<const char*> names) {
  std::vector<NamedInputDevice> out;
  for (const char* n : names) {
    out.push_back({n, n, nullptr});
  }
  return out;
}

TEST(ResolveMicrophone, MatchesByIdThenLabelThenFallsBackWithANote) {
  struct Case {
    const char* what;
    MicrophoneChoice choice;
    std::vector<NamedInputDevice> devices;
    // Empty means the system default is to be used; the note then says which microphone was
    // missed.
    std::optional<std::string> resolved;
    std::optional<std::string> note;
  };
  const auto devices = named({"Desk Mic", "Headset", "Desk Mic"});
  // In the first row the id and the label point at different devices: the id wins, and it is the
  // one outcome without a note. Matching is exact, so neither another letter case nor the
  // beginning of a name is enough.
  const Case cases[] = {
      {"id matches", {"Headset", "Desk Mic"}, devices, "Headset", std::nullopt},
      {"stale id, label matches",
       {"usb-0042", "Desk Mic"},
       devices,
       "Desk Mic",
       "the saved microphone id 'usb-0042' is stale — matched it by name to 'Desk Mic'"},
      {"neither: the label is named",
       {"usb-0042", "Studio"},
       devices,
       std::nullopt,
       "the configured microphone 'Studio' was not found — recording from the system default"},
      {"neither, no label: the id is named",
       {"usb-0042", ""},
       devices,
       std::nullopt,
       "the configured microphone 'usb-0042' was not found — recording from the system default"},
      {"letter case differs",
       {"headset", "DESK MIC"},
       devices,
       std::nullopt,
       "the configured microphone 'DESK MIC' was not found — recording from the system default"},
      {"an id is a whole name",
       {"Desk", ""},
       devices,
       std::nullopt,
       "the configured microphone 'Desk' was not found — recording from the system default"},
      {"no devices at all",
       {"Headset", "Headset"},
       {},
       std::nullopt,
       "the configured microphone 'Headset' was not found — recording from the system default"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_microphone(c.choice, c.devices);
    EXPECT_EQ(r.resolved, c.resolved) << c.what;
    EXPECT_EQ(r.note, c.note) << c.what;
  }
}

TEST(ResolveMicrophone, TheFirstOfTwoDevicesWithOneNameWins) {
  testkit::FakeHost host;
  auto first = host.add("Desk Mic");
  host.add("Desk Mic");
  const auto devices = named_input_devices(host);
  ASSERT_EQ(devices.size(), 2u);
  // The resolved name fits both devices, so the list order is checked by pointer: the device added
  // first must come first for a search from the front to reach it.
  EXPECT_EQ(devices[0].device, first);
  EXPECT_EQ(resolve_microphone({"x", "Desk Mic"}, devices).resolved, "Desk Mic");
}

TEST(NextNamedInputDevice, SkipsEndpointsThatCannotCaptureOrHaveNoName) {
  testkit::FakeHost host;
  host.add("Speakers")->captures = false;
  host.add(std::nullopt);
  auto mic = host.add("Line In");
  auto devices = host.input_devices();
  ASSERT_TRUE(devices.ok());
  // Passes over the speakers and the nameless endpoint in a single call. The enumeration is used
  // up as it goes, so the second call below starts after "Line In" and finds nothing.
  auto next = next_named_input_device(*devices);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "Line In");
  EXPECT_EQ(next->name, "Line In");
  EXPECT_EQ(next->device, mic);
  EXPECT_FALSE(next_named_input_device(*devices));

  host.enumeration_fails = true;
  // A failed enumeration gives an empty list here, not an error the caller has to handle.
  EXPECT_TRUE(named_input_devices(host).empty());
}

TEST(ListInputDevices, MarksEveryDeviceNamedLikeTheDefault) {
  testkit::FakeHost host;
  host.add("USB Mic");
  host.add("Speakers")->captures = false;
  host.add(std::nullopt);
  host.add("Line In");
  host.add("USB Mic");
  // The default is a separate object, not one of the host's added devices, so it can be recognised
  // only by its name. That is why both "USB Mic" entries are marked.
  host.default_input = std::make_shared<testkit::FakeDevice>("USB Mic");
  EXPECT_EQ(list_input_devices(host).dump(),
            R"([{"id":"USB Mic","label":"USB Mic","default":true},)"
            R"({"id":"Line In","label":"Line In","default":false},)"
            R"({"id":"USB Mic","label":"USB Mic","default":true}])");
}

TEST(ListInputDevices, WithoutADefaultNoneIsMarkedAndAFailedEnumerationIsEmpty) {
  testkit::FakeHost host;
  host.add("USB Mic");
  EXPECT_EQ(list_input_devices(host).dump(),
            R"([{"id":"USB Mic","label":"USB Mic","default":false}])");
  // A default whose name can't be read matches no entry, just as if there were no default.
  host.default_input = std::make_shared<testkit::FakeDevice>(std::nullopt);  // name unreadable
  EXPECT_EQ(list_input_devices(host)[0]["default"], false);
  host.enumeration_fails = true;
  // Still a JSON array, so a reader of the list needs no special case for the failure.
  EXPECT_EQ(list_input_devices(host).dump(), "[]");
}

}  // namespace
}  // namespace quillet
