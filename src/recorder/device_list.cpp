/*
 * Builds the JSON list of microphones from the host's enumeration, reading the default device's
 * name first so that each entry can be flagged as it is produced. Without a readable default name,
 * no entry is flagged.
 */
#include "recorder/device_list.h"

#include <algorithm>

#include "recorder/device_choice.h"

namespace quillet {

std::optional<DeviceEntry> next_input_device_entry(platform::DeviceIterator& devices,
                                                   const std::optional<std::string>& default_name) {
  auto device = next_named_input_device(devices);
  if (!device) {
    return std::nullopt;
  }
  // Names are compared, not devices, so two devices that share the default's name are both
  // flagged.
  const bool is_default = default_name && *default_name == device->id;
  return DeviceEntry{device->id, device->name, is_default};
}

nlohmann::ordered_json list_input_devices(platform::AudioHost& host) {
  std::optional<std::string> default_name;
  if (auto device = host.default_input_device()) {
    if (auto name = device->name()) {
      default_name = std::move(*name);
    }
  }
  auto entries = nlohmann::ordered_json::array();
  auto devices = host.input_devices();
  if (!devices) {
    return entries;
  }
  const auto monitors = host.output_monitors();
  while (auto entry = next_input_device_entry(*devices, default_name)) {
    // A monitor is recognised by its name alone and is left out even if it is the system default.
    if (std::find(monitors.begin(), monitors.end(), entry->id) != monitors.end()) {
      continue;
    }
    entries.push_back({{"id", entry->id}, {"label", entry->label}, {"default", entry->is_default}});
  }
  return entries;
}

}  // namespace quillet
