/*
 * Stands in for the platform's audio host, devices and streams. A host hands out devices, a device
 * builds streams, and each built stream shares one FakeStreamState with the device that built it.
 * A test lets the code under test build and play a stream, then reaches the same state through the
 * device's stream pointer and calls push, pull or fail, which run the stored callback on the
 * calling thread. The state's mutex orders those calls against play and destruction; the fields of
 * devices and host have no lock.
 */
#pragma once
// A test seam for the audio host: devices, formats and failures as a test sets them up, and
// streams whose buffers the test hands over itself, on its own thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio.h"

namespace quillet::testkit {

// Held by shared_ptr from both the FakeStream and its device, so a test may still call push, pull
// or fail after the stream is destroyed. Callbacks run with the mutex held: one that plays or
// destroys its own stream would lock the same non-recursive mutex again.
struct FakeStreamState {
  std::mutex mutex;
  platform::StreamConfig config;
  platform::CaptureCallback capture;
  platform::RenderCallback render;
  platform::StreamErrorCallback error;
  bool playing = false;
  bool dropped = false;

  // One capture buffer of interleaved values; ignored once the stream is dropped.
  template <class T>
  void push(const std::vector<T>& samples) {
    std::lock_guard lock(mutex);
    if (!dropped && playing && capture) {
      // The size counts single values, not frames: 320 values of a stereo stream are 160 frames.
      capture(samples.data(), samples.size());
    }
  }
  // Returns exactly `samples` values, zeros wherever the callback wrote nothing; a stream that is
  // not playing, is dropped or has no render callback gives all zeros.
  template <class T>
  std::vector<T> pull(std::size_t samples) {
    std::vector<T> out(samples);
    std::lock_guard lock(mutex);
    if (!dropped && playing && render) {
      render(out.data(), out.size());
    }
    return out;
  }
  void fail(const std::string& text) {
    std::lock_guard lock(mutex);
    // Playing is not required here, so an error can also be reported before play().
    if (!dropped && error) {
      error(text);
    }
  }
};

class FakeStream final : public platform::AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeStreamState> state, std::optional<std::string> play_error)
      : state_(std::move(state)), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    // Like a real stream: after the drop no callback runs, and what they held is let go.
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
    // The device may keep this state alive long after the stream, so the callbacks' captures are
    // released here and not with the state.
    state_->capture = nullptr;
    state_->render = nullptr;
    state_->error = nullptr;
  }
  Status play() override {
    // On this path playing stays false, so later push and pull calls do nothing.
    if (play_error_) {
      return make_error(*play_error_);
    }
    std::lock_guard lock(state_->mutex);
    state_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  std::optional<std::string> play_error_;
};

class FakeDevice final : public platform::AudioDevice {
 public:
  // One config serves both directions; a test resets either field afterwards to make just that
  // query fail.
  explicit FakeDevice(std::optional<std::string> device_name,
                      platform::StreamConfig config = {1, 16000, platform::SampleFormat::i16})
      : name_(std::move(device_name)), input_config(config), output_config(config) {}

  std::optional<std::string> name_;
  bool captures = true;
  std::optional<platform::StreamConfig> input_config;  // nothing: reading it fails
  std::optional<platform::StreamConfig> output_config;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Replaced by each successful build; a failed build leaves the earlier pointer in place.
  std::shared_ptr<FakeStreamState> stream;  // the last stream built
  int streams_built = 0;

  Result<std::string> name() const override {
    if (!name_) {
      return make_error("no name");
    }
    return *name_;
  }
  bool can_capture() const override { return captures; }
  Result<platform::StreamConfig> default_input_config() const override {
    if (!input_config) {
      return make_error("no input config");
    }
    return *input_config;
  }
  Result<platform::StreamConfig> default_output_config() const override {
    if (!output_config) {
      return make_error("no output config");
    }
    return *output_config;
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::StreamConfig& config, platform::CaptureCallback on_data,
      platform::StreamErrorCallback on_error) override {
    return build(config, std::move(on_data), nullptr, std::move(on_error));
  }
  Result<std::unique_ptr<platform::AudioStream>> build_output_stream(
      const platform::StreamConfig& config, platform::RenderCallback on_data,
      platform::StreamErrorCallback on_error) override {
    return build(config, nullptr, std::move(on_data), std::move(on_error));
  }

 private:
  Result<std::unique_ptr<platform::AudioStream>> build(const platform::StreamConfig& config,
                                                       platform::CaptureCallback capture,
                                                       platform::RenderCallback render,
                                                       platform::StreamErrorCallback error) {
    // Counted before the error check, so failed attempts count too.
    ++streams_built;
    if (build_error) {
      return make_error(*build_error);
    }
    stream = std::make_shared<FakeStreamState>();
    stream->config = config;
    stream->capture = std::move(capture);
    stream->render = std::move(render);
    stream->error = std::move(error);
    // The stream gets its own copy of play_error: changing the device's field later affects only
    // streams built after that.
    return std::unique_ptr<platform::AudioStream>(std::make_unique<FakeStream>(stream, play_error));
  }
};

class FakeHost final : public platform::AudioHost {
 public:
  std::vector<std::shared_ptr<FakeDevice>> devices;
  std::shared_ptr<FakeDevice> default_input;
  std::shared_ptr<FakeDevice> default_output;
  bool enumeration_fails = false;

  std::shared_ptr<FakeDevice> add(std::optional<std::string> name,
                                  platform::StreamConfig config = {1, 16000,
                                                                   platform::SampleFormat::i16}) {
    devices.push_back(std::make_shared<FakeDevice>(std::move(name), config));
    return devices.back();
  }

  // Devices come in the order they were added, including those whose captures flag is false;
  // telling them apart is left to can_capture().
  Result<platform::DeviceIterator> input_devices() override {
    if (enumeration_fails) {
      return make_error("enumeration failed");
    }
    return platform::DeviceIterator(
        std::vector<platform::AudioDevicePtr>(devices.begin(), devices.end()));
  }
  platform::AudioDevicePtr default_input_device() override { return default_input; }
  platform::AudioDevicePtr default_output_device() override { return default_output; }
};

}  // namespace quillet::testkit
