/*
 * Runs the microphone on one thread: commands arrive over a channel, a Recorder carries them out
 * in turn, and each answer goes back over the command's own reply channel. A start resolves the
 * device, opens the WAV file and builds a stream whose callbacks share the writer slot and the
 * statistics with the recorder. A stop ends the stream first, then finalises the file and reads
 * the totals. The active capture needs no lock because only the recorder thread touches it; the
 * shared parts have their own.
 */
#include "recorder/recorder.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.h"
#include "recorder/capture.h"
#include "recorder/microphone_notes.h"
#include "recorder/sample_convert.h"
#include "recorder/wav_writer.h"

namespace quillet {

namespace {

using platform::SampleFormat;

template <class T>
platform::CaptureCallback capture_callback(CaptureSink sink) {
  // The pointer's type selects the sample_to_i16 overload for T.
  SampleConverter<T> convert = &sample_to_i16;
  return [sink = std::move(sink), convert](const void* data, std::size_t samples) {
    // `samples` counts values of T across all channels, neither bytes nor frames.
    on_capture_data(std::span<const T>(static_cast<const T*>(data), samples), sink, convert);
  };
}

platform::CaptureCallback capture_callback(SampleFormat format, CaptureSink sink) {
  switch (format) {
    case SampleFormat::i8:
      return capture_callback<std::int8_t>(std::move(sink));
    case SampleFormat::i16:
      return capture_callback<std::int16_t>(std::move(sink));
    case SampleFormat::i32:
      return capture_callback<std::int32_t>(std::move(sink));
    case SampleFormat::i64:
      return capture_callback<std::int64_t>(std::move(sink));
    case SampleFormat::u8:
      return capture_callback<std::uint8_t>(std::move(sink));
    case SampleFormat::u16:
      return capture_callback<std::uint16_t>(std::move(sink));
    case SampleFormat::u32:
      return capture_callback<std::uint32_t>(std::move(sink));
    case SampleFormat::u64:
      return capture_callback<std::uint64_t>(std::move(sink));
    case SampleFormat::f32:
      return capture_callback<float>(std::move(sink));
    case SampleFormat::f64:
      return capture_callback<double>(std::move(sink));
  }
  // Reached only by a value that no case names; the callback is then empty.
  return {};
}

struct ActiveCapture {
  std::unique_ptr<platform::AudioStream> stream;
  std::filesystem::path wav;
  platform::Instant started_at;
  std::shared_ptr<WriterSlot> writer;
  std::shared_ptr<CaptureStats> stats;

  ActiveCapture() = default;
  ActiveCapture(ActiveCapture&&) = default;
  ActiveCapture& operator=(ActiveCapture&&) = default;
  // Dropped unstopped (the recorder's end): the stream goes first, then the released writer
  // finalises the file.
  ~ActiveCapture() {
    stream.reset();
    // A moved-from capture has no writer, so destroying it leaves the file alone.
    if (writer) {
      std::lock_guard lock(writer->mutex);
      writer->writer.reset();
    }
  }
};

std::uint64_t elapsed_ms(platform::Instant since, platform::Instant now) {
  // A negative difference cast to unsigned would become an enormous duration.
  if (now < since) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// Enumerates the devices afresh, so one that vanished since the choice was made gives null, which
// start() reports as a disappearance.
platform::AudioDevicePtr find_input_device(platform::AudioHost& host, const std::string& name) {
  auto devices = host.input_devices();
  if (!devices) {
    return nullptr;
  }
  while (auto device = next_named_input_device(*devices)) {
    if (device->name == name) {
      return device->device;
    }
  }
  return nullptr;
}

class Recorder {
 public:
  explicit Recorder(RecorderOptions options)
      : host_(options.host ? *options.host : platform::audio_host()),
        cap_seconds_(options.cap_seconds) {}

  // Nothing becomes active until the stream is playing, so after any failure the recorder is idle
  // and accepts another start.
  Status start(const std::filesystem::path& wav, const std::optional<MicrophoneChoice>& mic) {
    if (active_) {
      return make_error("already recording");
    }

    MicrophoneResolution resolution;
    if (mic) {
      resolution = resolve_microphone(*mic, named_input_devices(host_));
    }
    // Recorded before the device is opened, so the notes describe this attempt even if it fails.
    // Without a configured microphone both values are empty and clear the old ones.
    set_active_microphone(resolution.resolved, resolution.note);

    platform::AudioDevicePtr device;
    if (resolution.resolved) {
      device = find_input_device(host_, *resolution.resolved);
      if (!device) {
        return make_error(
            fmt::format("microphone '{}' disappeared while opening it", *resolution.resolved));
      }
    } else {
      device = host_.default_input_device();
      if (!device) {
        return make_error(host_.server_reachable() ? NO_MICROPHONE : SOUND_SERVER_UNREACHABLE);
      }
    }

    auto config = device->default_input_config();
    if (!config) {
      return make_error(fmt::format("microphone config: {}", config.error()));
    }

    auto writer = WavWriter::create(wav, config->sample_rate);
    if (!writer) {
      return make_error(fmt::format("create wav: {}", writer.error()));
    }
    // From here on a failure drops the slot, and the released writer leaves a valid empty file.
    auto slot = std::make_shared<WriterSlot>();
    // The slot must hold the writer before the stream is built, since a callback that finds it
    // empty drops its buffer.
    slot->writer.emplace(std::move(*writer));
    auto stats = std::make_shared<CaptureStats>(config->sample_rate);

    auto stream = device->build_input_stream(
        *config,
        capture_callback(config->format, CaptureSink{slot, stats, config->channels, cap_seconds_}),
        [stats](const std::string& text) { on_capture_error(*stats, text); });
    if (!stream) {
      return make_error(fmt::format("open capture stream: {}", stream.error()));
    }
    if (auto playing = (*stream)->play(); !playing) {
      return make_error(fmt::format("start capture: {}", playing.error()));
    }

    ActiveCapture capture;
    capture.stream = std::move(*stream);
    capture.wav = wav;
    // The clock starts once the stream plays, so the time spent opening the device is not part of
    // the duration.
    capture.started_at = platform::monotonic_now();
    capture.writer = std::move(slot);
    capture.stats = std::move(stats);
    active_ = std::move(capture);
    return {};
  }

  Result<Recording> stop() {
    if (!active_) {
      return make_error("not recording");
    }
    // The capture is taken out first, so the recorder is idle again even when finalising fails.
    ActiveCapture capture = std::move(*active_);
    active_.reset();

    // Measured before the stream is torn down, which may take time of its own.
    const std::uint64_t elapsed = elapsed_ms(capture.started_at, platform::monotonic_now());
    capture.stream.reset();  // no callback runs after this

    {
      std::lock_guard lock(capture.writer->mutex);
      std::optional<WavWriter> writer = std::move(capture.writer->writer);
      // Moving from an optional leaves it engaged, so the slot has to be emptied explicitly.
      capture.writer->writer.reset();
      if (writer) {
        if (auto finalized = writer->finalize(); !finalized) {
          return make_error(finalized.error());
        }
      }
    }

    CaptureStats& stats = *capture.stats;
    double sum_sq;
    std::uint64_t frames;
    float peak;
    {
      std::lock_guard lock(stats.levels_mutex);
      sum_sq = stats.sum_sq;
      frames = stats.frames;
      peak = stats.peak;
    }
    Recording recording;
    recording.wav = capture.wav;
    // The root of the mean square over all frames; the zero case avoids 0 / 0, which would be NaN.
    recording.rms =
        frames == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_sq / static_cast<double>(frames)));
    recording.peak = peak;
    recording.capped = stats.capped.load();
    // A capped recording may be stopped long after its last written frame, so its length comes
    // from the frames: 28800000 * 1000 / 48000 = 600000 ms. Otherwise it is the time between start
    // and stop.
    recording.duration_ms =
        recording.capped ? frames * 1000 / std::max<std::uint64_t>(stats.sample_rate, 1) : elapsed;
    {
      std::lock_guard lock(stats.error_mutex);
      recording.error = std::exchange(stats.first_error, std::nullopt);
    }
    return recording;
  }

 private:
  platform::AudioHost& host_;
  std::uint32_t cap_seconds_;
  std::optional<ActiveCapture> active_;
};

// Joins several lambdas into one visitor with an overload for each command, so a new command type
// without a handler does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void recorder_thread_main(runtime::Receiver<RecorderCommand> commands, RecorderOptions options) {
  Recorder recorder(options);
  while (auto next = commands.recv()) {
    // A caller that has gone away gets no answer; a capture it started stays active and a later
    // Stop collects it.
    std::visit(Overloaded{
                   [&](RecorderCommand::Start& start) {
                     (void)start.reply.send(recorder.start(start.wav, start.mic));
                   },
                   [&](RecorderCommand::Stop& stop) { (void)stop.reply.send(recorder.stop()); },
               },
               next->command);
  }
}

Status request_recorder_start(const RecorderSender& recorder, const std::filesystem::path& wav,
                              std::optional<MicrophoneChoice> mic) {
  auto [reply, answer] = runtime::reply_channel<Status>();
  if (auto sent = recorder.send(
          RecorderCommand{RecorderCommand::Start{wav, std::move(mic), std::move(reply)}});
      !sent) {
    return sent;
  }
  // Two layers of failure: the outer result says whether an answer came at all, the inner one is
  // the recorder's own verdict on the start.
  auto received = answer.recv();
  if (!received) {
    return make_error(received.error());
  }
  return std::move(*received);
}

// Both channel failures are turned into the error of a Recording result, so a caller sees them in
// the same form as a failed stop.
Result<Recording> request_recorder_stop(const RecorderSender& recorder) {
  auto [reply, answer] = runtime::reply_channel<Result<Recording>>();
  if (auto sent = recorder.send(RecorderCommand{RecorderCommand::Stop{std::move(reply)}}); !sent) {
    return make_error(sent.error());
  }
  auto received = answer.recv();
  if (!received) {
    return make_error(received.error());
  }
  return std::move(*received);
}

}  // namespace quillet
