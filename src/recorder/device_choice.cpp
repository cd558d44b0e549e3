/*
 * Walks the host's capture devices and matches the configured microphone against them. Endpoints
 * that cannot capture or have no readable name are skipped, so both the listing and the matching
 * see usable devices only. The matching works on a finished list and opens nothing.
 */
#include "recorder/device_choice.h"

#include <fmt/format.h>

namespace quillet {

std::optional<NamedInputDevice> next_named_input_device(platform::DeviceIterator& devices) {
  while (auto device = devices.next()) {
    if (!device->can_capture()) {
      continue;
    }
    auto name = device->name();
    if (!name) {
      continue;
    }
    return NamedInputDevice{*name, *name, std::move(device)};
  }
  return std::nullopt;
}

std::vector<NamedInputDevice> named_input_devices(platform::AudioHost& host) {
  std::vector<NamedInputDevice> out;
  auto devices = host.input_devices();
  if (!devices) {
    return out;
  }
  while (auto device = next_named_input_device(*devices)) {
    out.push_back(std::move(*device));
  }
  return out;
}

MicrophoneResolution resolve_microphone(const MicrophoneChoice& choice,
                                        const std::vector<NamedInputDevice>& devices) {
  // The whole list is searched by id before any label is tried, so an exact id wins over an
  // earlier device with the same label. Among duplicates the first one is taken.
  for (const auto& d : devices) {
    if (d.id == choice.id) {
      return {d.id, std::nullopt};
    }
  }
  if (!choice.label.empty()) {
    for (const auto& d : devices) {
      if (d.name == choice.label) {
        return {d.id,
                fmt::format("the saved microphone id '{}' is stale — matched it by name to '{}'",
                            choice.id, d.id)};
      }
    }
  }
  return {std::nullopt,
          fmt::format(
              "the configured microphone '{}' was not found — recording from the system default",
              choice.label.empty() ? choice.id : choice.label)};
}

}  // namespace quillet
