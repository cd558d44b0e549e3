#pragma once
// The capture devices for the settings page's microphone drop-down.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/audio.h"

namespace quillet {

struct DeviceEntry {
  std::string id;  // the friendly name
  std::string label;
  bool is_default = false;  // the name is the system default's, exactly
};

// The next endpoint that can capture and whose friendly name can be read.
std::optional<DeviceEntry> next_input_device_entry(platform::DeviceIterator& devices,
                                                   const std::optional<std::string>& default_name);

// [{"id","label","default"}, ...] in enumeration order, without the monitors of outputs (they
// are no microphones); [] when the devices cannot be listed.
nlohmann::ordered_json list_input_devices(platform::AudioHost& host = platform::audio_host());

}  // namespace quillet
