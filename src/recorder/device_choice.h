#pragma once
// Which capture device a start records from: the configured microphone matched by id, else by
// its label, else the system default, with a note saying how it was resolved.

#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace quillet {

// The microphone the user configured; "" stands for a setting that is null.
struct MicrophoneChoice {
  std::string id;
  std::string label;
};

struct NamedInputDevice {
  std::string id;  // a device's id is its friendly name
  std::string name;
  platform::AudioDevicePtr device;
};

// The next endpoint that can capture and whose friendly name can be read.
std::optional<NamedInputDevice> next_named_input_device(platform::DeviceIterator& devices);

// Every named capture device, in enumeration order; empty when the enumeration fails.
std::vector<NamedInputDevice> named_input_devices(platform::AudioHost& host);

struct MicrophoneResolution {
  std::optional<std::string> resolved;  // absent: the system default
  std::optional<std::string> note;
};

MicrophoneResolution resolve_microphone(const MicrophoneChoice& choice,
                                        const std::vector<NamedInputDevice>& devices);

}  // namespace quillet
