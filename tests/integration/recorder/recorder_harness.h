#pragma once
// The recorder thread for a test on the real audio stack, joined at the end, the speech that is
// played into the microphone, and the comparison of a recording with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "audio_signal.h"
#include "pulse_rig.h"
#include "recorder/recorder.h"

namespace quillet::testing_support {

class RunningRecorder {
 public:
  explicit RunningRecorder(RecorderOptions options = {}) {
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    sender_.emplace(std::move(sender));
    thread_ = std::thread([options, receiver = std::move(receiver)]() mutable {
      recorder_thread_main(std::move(receiver), options);
    });
  }
  ~RunningRecorder() {
    sender_.reset();
    thread_.join();
  }
  const RecorderSender& sender() const { return *sender_; }

 private:
  std::optional<RecorderSender> sender_;
  std::thread thread_;
};

// The first `seconds` of the recorded speech sample, written to `file` (mono, its own rate):
// the microphone is fed in real time, and a few seconds show what the whole eleven would.
inline testkit::WavFile speech_clip(const std::filesystem::path& file, double seconds) {
  auto wav = testkit::read_wav(testkit::jfk_wav());
  const auto keep = static_cast<std::size_t>(seconds * wav.sample_rate) * wav.channels;
  wav.samples.resize(std::min(wav.samples.size(), keep));
  testkit::write_wav(file, wav.sample_rate, wav.channels, wav.samples);
  return testkit::read_wav(file);
}

struct Match {
  testkit::Placement placement;
  double rms_ratio = 0;  // the recorded stretch against the source
  double peak_ratio = 0;
};

// Finds the source in the recording by its loudness envelope (10 ms windows, so the two rates
// may differ) and compares the levels of the stretch it covers.
inline Match match_source(const std::vector<double>& source, unsigned source_rate,
                          const std::vector<double>& recording, unsigned recording_rate,
                          std::size_t min_overlap_windows) {
  Match m;
  const auto source_env = testkit::envelope(source, source_rate);
  const auto recording_env = testkit::envelope(recording, recording_rate);
  m.placement = testkit::best_placement(source_env, recording_env, min_overlap_windows);
  const std::size_t window = recording_rate / 100;
  const std::size_t from = m.placement.offset * window;
  const std::size_t length =
      std::min(recording.size() - std::min(from, recording.size()), m.placement.overlap * window);
  const std::span<const double> stretch(recording.data() + from, length);
  const std::span<const double> source_part(
      source.data(), std::min(source.size(), m.placement.overlap * (source_rate / 100)));
  m.rms_ratio = testkit::rms(stretch) / testkit::rms(source_part);
  m.peak_ratio = testkit::peak(stretch) / testkit::peak(source_part);
  return m;
}

}  // namespace quillet::testing_support
