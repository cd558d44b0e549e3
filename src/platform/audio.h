#pragma once
// Audio endpoints and streams. A device's id is its friendly name, compared exactly.
//
// The shape follows what the recorder and the cue player need of an audio-device library: a walk
// over the endpoints, the default capture and render endpoints, an endpoint's default format, and
// streams whose data and error callbacks run on a thread of the library's own. Samples travel
// interleaved in the stream's own sample format; converting them is the caller's business.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillet::platform {

enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

std::size_t sample_size(SampleFormat format);
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::f32;
};

// `samples` interleaved values of the stream's format; a buffer normally holds whole frames.
using CaptureCallback = std::function<void(const void* data, std::size_t samples)>;
// Fills `samples` interleaved values of the stream's format.
using RenderCallback = std::function<void(void* data, std::size_t samples)>;
using StreamErrorCallback = std::function<void(const std::string& text)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // stops the stream; no callback runs once it has returned
  virtual Status play() = 0;
};

// One endpoint as one enumeration saw it.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual bool can_capture() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                  CaptureCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(
      const StreamConfig& config, RenderCallback on_data, StreamErrorCallback on_error) = 0;
};

using AudioDevicePtr = std::shared_ptr<AudioDevice>;

// A walk over the endpoints of one enumeration, in the library's order.
class DeviceIterator {
 public:
  explicit DeviceIterator(std::vector<AudioDevicePtr> devices) : devices_(std::move(devices)) {}
  AudioDevicePtr next() { return pos_ < devices_.size() ? devices_[pos_++] : nullptr; }

 private:
  std::vector<AudioDevicePtr> devices_;
  std::size_t pos_ = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every endpoint that may capture, in enumeration order; some may turn out not to.
  virtual Result<DeviceIterator> input_devices() = 0;
  // The system's default endpoints; nothing when there is none.
  virtual AudioDevicePtr default_input_device() = 0;
  virtual AudioDevicePtr default_output_device() = 0;
  // Whether the sound server takes a connection: without one there are no endpoints at all, and
  // the user has a server to start, not a microphone to plug in. A host without a server of its
  // own is always reachable.
  virtual bool server_reachable() { return true; }
  // The ids of the capture endpoints that only repeat an output (PulseAudio's "Monitor of …"
  // sources): they record what plays, not what is said.
  virtual std::vector<std::string> output_monitors() { return {}; }
};

// The process's audio host: RtAudio over the platform's native backend.
AudioHost& audio_host();

}  // namespace quillet::platform
