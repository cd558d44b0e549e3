// The audio host on RtAudio. Every enumeration and every stream gets an RtAudio object of its own:
// one object holds at most one stream, and the recorder and the cues run streams side by side.

#include <RtAudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio.h"
#include "platform/session.h"

namespace quillet::platform {

namespace {

#if defined(_WIN32)
constexpr RtAudio::Api NATIVE_API = RtAudio::WINDOWS_WASAPI;
#else
constexpr RtAudio::Api NATIVE_API = RtAudio::LINUX_PULSE;
#endif

// Capture costs a wake-up of the sound server's client threads per buffer, so a capture buffer
// is 50 ms, whatever the rate; nobody listens to the recording live. Render streams keep small
// buffers and a short queue: a cue must start promptly, and it is dropped 90 ms after its last
// sample, with whatever is still queued then thrown away.
constexpr unsigned CAPTURE_BUFFERS_PER_SECOND = 20;
constexpr unsigned RENDER_BUFFER_FRAMES = 512;
constexpr unsigned RENDER_QUEUE_BUFFERS = 4;

// RtAudio's error callback is a bare function pointer, so the stream an error belongs to is
// found through the thread it arrives on: the library's stream thread (which has run a data
// callback of that stream before) or the thread making an API call.
class StreamCore;
thread_local StreamCore* t_stream = nullptr;
thread_local std::string* t_call_error = nullptr;

class StreamCore {
 public:
  StreamCore(bool input, CaptureCallback capture, RenderCallback render,
             StreamErrorCallback on_error, std::uint16_t channels)
      : input_(input),
        capture_(std::move(capture)),
        render_(std::move(render)),
        on_error_(std::move(on_error)),
        channels_(channels),
        // The PulseAudio backend runs the callback once before its first read.
        stale_(input && NATIVE_API == RtAudio::LINUX_PULSE) {}

  void set_timing(unsigned buffer_frames, unsigned sample_rate) {
    buffer_period_ = std::chrono::microseconds(
        sample_rate ? std::uint64_t{buffer_frames} * 1'000'000 / sample_rate : 10'000);
  }

  void data(void* out, void* in, unsigned frames) {
    t_stream = this;
    const std::size_t samples = std::size_t{frames} * channels_;
    if (input_) {
      // A buffer the library hands over without having read it is no audio: the first one, or
      // after a failed read the previous one again.
      if (stale_) {
        stale_ = false;
        return;
      }
      last_error_.clear();
      capture_(in, samples);
    } else {
      render_(out, samples);
    }
  }

  // A failing backend fails every read or write at once and is asked again straight away: one
  // report per run of the same failure, and a pause of one buffer so that it does not spin.
  void error(const std::string& text) {
    stale_ = true;
    if (text != last_error_) {
      last_error_ = text;
      if (on_error_) {
        on_error_(text);
      }
    }
    std::this_thread::sleep_for(buffer_period_);
  }

 private:
  bool input_;
  CaptureCallback capture_;
  RenderCallback render_;
  StreamErrorCallback on_error_;
  std::uint16_t channels_;
  bool stale_;
  std::chrono::microseconds buffer_period_{10'000};
  std::string last_error_;
};

int on_rt_data(void* out, void* in, unsigned frames, double, RtAudioStreamStatus, void* user) {
  static_cast<StreamCore*>(user)->data(out, in, frames);
  return 0;
}

void on_rt_error(RtAudioError::Type, const std::string& text) {
  if (t_stream) {
    t_stream->error(text);
  } else if (t_call_error && t_call_error->empty()) {
    *t_call_error = text;
  }
}

// Collects what the library reports through the error callback during one API call.
class CallErrors {
 public:
  CallErrors() : saved_(t_call_error) { t_call_error = &text_; }
  ~CallErrors() { t_call_error = saved_; }
  CallErrors(const CallErrors&) = delete;
  CallErrors& operator=(const CallErrors&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string* saved_;
};

// RtAudio's PulseAudio backend keeps the device list of its last enumeration in one global,
// shared by all its objects, and every enumeration and every stream opening rewrites it. The
// recorder, the cues and the device list run on threads of their own, so these calls take turns.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<RtAudio> new_rtaudio() {
  auto audio = std::make_unique<RtAudio>(NATIVE_API);
  // Without a stream the library can only print its warnings; the callers report failures.
  audio->showWarnings(false);
  return audio;
}

struct Enumerated {
  unsigned index = 0;
  RtAudio::DeviceInfo info;
};

std::vector<Enumerated> enumerate(RtAudio& audio) {
  std::vector<Enumerated> out;
#if !defined(_WIN32)
  // When the server cannot be reached the backend says so only as a warning, and answers the
  // list of its last enumeration that did reach one: a sound server that went away (or one the
  // environment no longer names) would still show its devices. So the server is asked first.
  if (!audio_server_answers()) {
    return out;
  }
#endif
  const unsigned count = audio.getDeviceCount();
  for (unsigned i = 0; i < count; ++i) {
    out.push_back({i, audio.getDeviceInfo(i)});
  }
  return out;
}

Result<RtAudioFormat> to_rtaudio(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
      return RTAUDIO_SINT8;
    case SampleFormat::i16:
      return RTAUDIO_SINT16;
    case SampleFormat::i32:
      return RTAUDIO_SINT32;
    case SampleFormat::f32:
      return RTAUDIO_FLOAT32;
    case SampleFormat::f64:
      return RTAUDIO_FLOAT64;
    default:
      return make_error("the audio backend cannot stream " +
                        std::string(sample_format_name(format)) + " samples");
  }
}

// PulseAudio offers every format and converts on the server, and its devices are 16-bit almost
// everywhere, so 16-bit comes first and spares a conversion; WASAPI reports its one mix format.
Result<SampleFormat> preferred_format(RtAudioFormat native) {
  static constexpr std::pair<RtAudioFormat, SampleFormat> ORDER[] = {
      {RTAUDIO_SINT16, SampleFormat::i16},
      {RTAUDIO_FLOAT32, SampleFormat::f32},
      {RTAUDIO_SINT32, SampleFormat::i32},
      {RTAUDIO_FLOAT64, SampleFormat::f64},
      {RTAUDIO_SINT8, SampleFormat::i8}};
  for (const auto& [bit, format] : ORDER) {
    if (native & bit) {
      return format;
    }
  }
  return make_error("the device offers no sample format that can be streamed");
}

class RtAudioStream final : public AudioStream {
 public:
  RtAudioStream(std::unique_ptr<RtAudio> audio, std::unique_ptr<StreamCore> core)
      : audio_(std::move(audio)), core_(std::move(core)) {}

  ~RtAudioStream() override {
    CallErrors errors;
    std::lock_guard lock(library_mutex());
    try {
      // Closing joins the library's stream thread, so no callback runs after this.
      if (audio_->isStreamOpen()) {
        audio_->closeStream();
      }
    } catch (const RtAudioError&) {
    }
    audio_.reset();
  }

  Status play() override {
    CallErrors errors;
    try {
      audio_->startStream();
    } catch (const RtAudioError& e) {
      return make_error(e.getMessage());
    }
    if (!audio_->isStreamRunning()) {
      return make_error(errors.text().empty() ? "the stream did not start" : errors.text());
    }
    return {};
  }

 private:
  std::unique_ptr<RtAudio> audio_;
  std::unique_ptr<StreamCore> core_;
};

class RtAudioDevice final : public AudioDevice {
 public:
  RtAudioDevice(unsigned index, RtAudio::DeviceInfo info) : index_(index), info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (!info_.probed) {
      return make_error("the device could not be probed");
    }
    return info_.name;
  }

  bool can_capture() const override { return info_.probed && info_.inputChannels > 0; }

  Result<StreamConfig> default_input_config() const override {
    if (!can_capture()) {
      return make_error("the device cannot capture");
    }
    return config_for(info_.inputChannels);
  }

  Result<StreamConfig> default_output_config() const override {
    if (!info_.probed || info_.outputChannels == 0) {
      return make_error("the device cannot play");
    }
    return config_for(info_.outputChannels);
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                          CaptureCallback on_data,
                                                          StreamErrorCallback on_error) override {
    auto core = std::make_unique<StreamCore>(true, std::move(on_data), RenderCallback{},
                                             std::move(on_error), config.channels);
    return open(true, config, std::move(core));
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                           RenderCallback on_data,
                                                           StreamErrorCallback on_error) override {
    auto core = std::make_unique<StreamCore>(false, CaptureCallback{}, std::move(on_data),
                                             std::move(on_error), config.channels);
    return open(false, config, std::move(core));
  }

 private:
  Result<StreamConfig> config_for(unsigned channels) const {
    auto format = preferred_format(info_.nativeFormats);
    if (!format) {
      return make_error(format.error());
    }
    unsigned rate = info_.preferredSampleRate;
    if (rate == 0 && !info_.sampleRates.empty()) {
      rate = info_.sampleRates.back();
    }
    if (rate == 0) {
      return make_error("the device reports no sample rate");
    }
    return StreamConfig{static_cast<std::uint16_t>(channels), rate, *format};
  }

  bool matches(const RtAudio::DeviceInfo& info, bool input) const {
    return info.probed && info.name == info_.name &&
           (input ? info.inputChannels > 0 : info.outputChannels > 0);
  }

  // The library opens by position in its current list, which may have changed since this device
  // was enumerated: the same position when it still holds this device, else the first of its name.
  Result<unsigned> locate(RtAudio& audio, bool input) const {
    const auto devices = enumerate(audio);
    if (index_ < devices.size() && matches(devices[index_].info, input)) {
      return index_;
    }
    for (const auto& d : devices) {
      if (matches(d.info, input)) {
        return d.index;
      }
    }
    return make_error("the device '" + info_.name + "' is no longer there");
  }

  Result<std::unique_ptr<AudioStream>> open(bool input, const StreamConfig& config,
                                            std::unique_ptr<StreamCore> core) {
    auto format = to_rtaudio(config.format);
    if (!format) {
      return make_error(format.error());
    }
    CallErrors errors;
    std::lock_guard lock(library_mutex());
    try {
      auto audio = new_rtaudio();
      auto index = locate(*audio, input);
      if (!index) {
        return make_error(index.error());
      }
      RtAudio::StreamParameters params;
      params.deviceId = *index;
      params.nChannels = config.channels;
      RtAudio::StreamOptions options;
      options.streamName = input ? "Quillet microphone" : "Quillet cue";
      if (!input) {
        options.numberOfBuffers = RENDER_QUEUE_BUFFERS;
      }
      unsigned frames = input ? std::max(config.sample_rate / CAPTURE_BUFFERS_PER_SECOND, 1u)
                              : RENDER_BUFFER_FRAMES;
      audio->openStream(input ? nullptr : &params, input ? &params : nullptr, *format,
                        config.sample_rate, &frames, &on_rt_data, core.get(), &options,
                        &on_rt_error);
      if (!audio->isStreamOpen()) {
        return make_error(errors.text().empty() ? "the stream could not be opened" : errors.text());
      }
      core->set_timing(frames, config.sample_rate);
      return std::unique_ptr<AudioStream>(
          std::make_unique<RtAudioStream>(std::move(audio), std::move(core)));
    } catch (const RtAudioError& e) {
      return make_error(e.getMessage());
    }
  }

  unsigned index_;
  RtAudio::DeviceInfo info_;
};

class RtAudioHost final : public AudioHost {
 public:
  Result<DeviceIterator> input_devices() override {
    // RtAudio lists capture and render endpoints together; the walk skips the ones that do
    // not capture.
    auto devices = all_devices();
    if (!devices) {
      return make_error(devices.error());
    }
    return DeviceIterator(std::move(*devices));
  }

  AudioDevicePtr default_input_device() override {
    return first_where([](const RtAudio::DeviceInfo& info) {
      return info.probed && info.isDefaultInput && info.inputChannels > 0;
    });
  }

  AudioDevicePtr default_output_device() override {
    return first_where([](const RtAudio::DeviceInfo& info) {
      return info.probed && info.isDefaultOutput && info.outputChannels > 0;
    });
  }

  bool server_reachable() override {
#if defined(_WIN32)
    return true;
#else
    return audio_server_answers();
#endif
  }

  std::vector<std::string> output_monitors() override {
#if defined(_WIN32)
    return {};
#else
    // The backend names a PulseAudio source by its description, as the server lists it.
    return audio_session().output_monitors;
#endif
  }

 private:
  Result<std::vector<AudioDevicePtr>> all_devices() {
    std::lock_guard lock(library_mutex());
    try {
      auto audio = new_rtaudio();
      std::vector<AudioDevicePtr> out;
      for (auto& d : enumerate(*audio)) {
        out.push_back(std::make_shared<RtAudioDevice>(d.index, std::move(d.info)));
      }
      return out;
    } catch (const RtAudioError& e) {
      return make_error(e.getMessage());
    }
  }

  template <class Pred>
  AudioDevicePtr first_where(Pred pred) {
    std::lock_guard lock(library_mutex());
    try {
      auto audio = new_rtaudio();
      for (auto& d : enumerate(*audio)) {
        if (pred(d.info)) {
          return std::make_shared<RtAudioDevice>(d.index, std::move(d.info));
        }
      }
    } catch (const RtAudioError&) {
    }
    return nullptr;
  }
};

}  // namespace

AudioHost& audio_host() {
  static RtAudioHost host;
  return host;
}

}  // namespace quillet::platform
