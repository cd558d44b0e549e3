#pragma once
// Audio endpoints. A device's id is its friendly name, compared exactly. Capture hands interleaved
// float samples to a callback on the audio library's own thread; render pulls them the same way.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillet::platform {

struct AudioFormat {
  unsigned sample_rate = 0;
  unsigned channels = 0;
};

struct AudioDevice {
  std::string name;  // friendly name; doubles as the id
  AudioFormat format;
  bool is_default = false;
};

// Interleaved frames: `frames` × `channels` samples in [-1, 1].
using CaptureCallback = std::function<void(const float* samples, std::size_t frames)>;
// Fills `frames` × `channels` samples; answers false when the sound is over.
using RenderCallback = std::function<bool(float* samples, std::size_t frames)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioFormat format() const = 0;
  virtual Status start() = 0;
  virtual void stop() = 0;  // idempotent; no callback runs after it returns
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual Result<std::vector<AudioDevice>> input_devices() = 0;
  virtual Result<AudioDevice> default_input() = 0;
  virtual Result<AudioDevice> default_output() = 0;
  virtual Result<std::unique_ptr<AudioStream>> open_capture(const AudioDevice& device,
                                                            CaptureCallback callback) = 0;
  virtual Result<std::unique_ptr<AudioStream>> open_render(const AudioDevice& device,
                                                           RenderCallback callback) = 0;
};

// The process's audio system (RtAudio with the platform's native backend).
AudioSystem& audio_system();

}  // namespace quillet::platform
