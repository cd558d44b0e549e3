/*
 * Checks the start and stop cues from the calculated samples to the stream that plays them. The
 * first tests fix lengths, fades and pitch of the synthesized sound, the next ones how samples are
 * spread over channels and converted to the device's format. After that play_cue runs against fake
 * devices, including ones it must skip and a stream that reports an error. The last test uses a
 * speaker that counts its streams, to show that a CuePlayer does not go before its cues have
 * ended.
 */
#include "sound/cue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_audio.h"
#include "testkit.h"

namespace quillet {
namespace {

// The start cue lasts 120 ms, the stop cue 130 ms and a full fade 8 ms, with fractions cut off: at
// 22050 Hz the stop cue has 2866.5, so 2866 samples, and the fade 176.4, so 176.
TEST(CueLengths, SampleCountsAndFadesAtCommonRates) {
  struct Case {
    std::uint32_t rate;
    std::size_t start_n, stop_n, fade;
  };
  const Case cases[] = {
      {48000, 5760, 6240, 384}, {44100, 5292, 5733, 352}, {22050, 2646, 2866, 176}};
  for (const auto& c : cases) {
    EXPECT_EQ(cue_sample_count(START_CUE, c.rate), c.start_n) << c.rate;
    EXPECT_EQ(cue_sample_count(STOP_CUE, c.rate), c.stop_n) << c.rate;
    EXPECT_EQ(cue_fade_length(c.start_n, c.rate), c.fade) << c.rate;
    EXPECT_EQ(cue_fade_length(c.stop_n, c.rate), c.fade) << c.rate;
  }
  // A sound too short for two full fades shares itself between them, and a fade is never 0.
  EXPECT_EQ(cue_fade_length(100, 48000), 50u);
  // Half of one sample rounds down to 0 and is raised to 1.
  EXPECT_EQ(cue_fade_length(1, 48000), 1u);
  // Here the rate is the limit and not the length: 8 ms at 100 Hz is 0.8 of a sample, which would
  // be cut to 0.
  EXPECT_EQ(cue_fade_length(5, 100), 1u);
}

TEST(SynthesizeCue, FadesInFromZeroAndEndsOneFadeStepAboveIt) {
  const auto s = synthesize_cue(START_CUE, 48000);
  ASSERT_EQ(s.size(), 5760u);
  EXPECT_EQ(s[0], 0.0f);

  // Recompute the phase of the last sample the way the sweep does, in single precision.
  float p = 0.0f;
  // The last sample is compared for exact equality, so this loop must add up in float and in the
  // same order of operations; doubles would round differently.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const float freq = (static_cast<float>(i) / 5760.0f) * (1046.0f - 740.0f) + 740.0f;
    // The phase advances before the sine is taken, so the last sample includes its own step.
    p = p + (freq * 6.2831855f) / 48000.0f;
  }
  // 0.22 is the peak level. The last sample has one of the 384 fade steps left, so its gain is
  // 1/384 and not 0.
  EXPECT_EQ(s.back(), std::sin(p) * 0.22f * (1.0f / 384.0f));

  float loudest_middle = 0, loudest_edge = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    ASSERT_LE(std::fabs(s[i]), 0.22f);
    if (i >= 384 && i < s.size() - 384) {
      loudest_middle = std::max(loudest_middle, std::fabs(s[i]));
    }
    if (i < 20) {
      loudest_edge = std::max(loudest_edge, std::fabs(s[i]));
    }
  }
  EXPECT_GT(loudest_middle, 0.219f);
  // The largest gain among the first 20 samples is 19/384, at index 19, so they all stay below
  // 20/384 of the peak.
  EXPECT_LT(loudest_edge, 0.22f * 20 / 384);
}

TEST(SynthesizeCue, TheStartCueRisesAndTheStopCueFalls) {
  // Zero crossings per second in the first and last fifth give the frequency at each end.
  auto crossings = [](const std::vector<float>& s, std::size_t from, std::size_t to) {
    // Counts sign changes between neighbours. A full wave has two of them, hence the division by 2
    // before dividing by the length of the stretch in seconds.
    int n = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
      n += (s[i - 1] < 0) != (s[i] < 0);
    }
    return n / 2.0 / ((to - from) / 48000.0);
  };
  const auto up = synthesize_cue(START_CUE, 48000);
  const auto down = synthesize_cue(STOP_CUE, 48000);
  // The average over the first fifth of a linear sweep is its value at one tenth of the way: 740 +
  // 30.6 = 770.6 Hz. The stretch lasts 24 ms, where one crossing more or less shifts the result by
  // about 21 Hz, so the tolerance of 25 allows for one.
  EXPECT_NEAR(crossings(up, 0, up.size() / 5), 740 + 306 * 0.1, 25);
  EXPECT_NEAR(crossings(up, up.size() * 4 / 5, up.size()), 740 + 306 * 0.9, 25);
  EXPECT_NEAR(crossings(down, 0, down.size() / 5), 784 - 344 * 0.1, 25);
  EXPECT_NEAR(crossings(down, down.size() * 4 / 5, down.size()), 784 - 344 * 0.9, 25);
}

// Samples and position are held by shared pointers, so a copy of the result continues from the
// same frame. The position starts at 0.
CuePlayback playback(std::vector<float> samples, std::uint16_t channels) {
  return {std::make_shared<const std::vector<float>>(std::move(samples)),
          std::make_shared<std::atomic<std::size_t>>(0), channels};
}

TEST(WriteCueSamples, EveryChannelGetsTheSampleThenSilenceFollows) {
  {
    auto p = playback({0.0f, 0.5f, -1.5f}, 2);
    std::vector<float> out(7);  // three frames and a partial one
    write_cue_samples(std::span<float>(out), p);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.5f, -1.5f, -1.5f, 0.0f}));
    // Seven values on two channels are three full frames and a half one, and the half one counts
    // as a frame. It lies past the three samples, so it is silent.
    EXPECT_EQ(p.next_frame->load(), 4u);
  }
  {
    auto p = playback({0.0f, 0.5f, -1.5f, 0.25f}, 3);
    std::vector<std::int16_t> out(5);  // one frame and a partial one of two values
    write_cue_samples(std::span<std::int16_t>(out), p);
    // Values are scaled by 32767 and cut towards zero: 0.5 gives 16383.5, so 16383. The second
    // frame has room for two of its three channels; the third is not made up for, and the next
    // call goes on with the next sample.
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0, 16383, 16383}));
    write_cue_samples(std::span<std::int16_t>(out), p);
    // Integer formats clamp first, so -1.5 becomes -1 and then -32767, while the float case above
    // passes -1.5 through unchanged.
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32767, -32767, -32767, 8191, 8191}));
    write_cue_samples(std::span<std::int16_t>(out), p);
    EXPECT_EQ(out, (std::vector<std::int16_t>(5, 0)));
    EXPECT_EQ(p.next_frame->load(), 6u);  // the counter runs on past the end
  }
  {
    auto p = playback({0.0f, 1.0f, -1.0f}, 1);
    std::vector<std::uint16_t> out(4);
    write_cue_samples(std::span<std::uint16_t>(out), p);
    // Unsigned silence is the midpoint 32768, so 1.0 gives 32768 + 32767 = 65535 and -1.0 gives 1.
    // The frame after the end is the midpoint too, not 0.
    EXPECT_EQ(out, (std::vector<std::uint16_t>{32768, 65535, 1, 32768}));
  }
}

TEST(PlayCue, PlaysOnlyFloatAnd16BitDevicesAndSaysNothingOtherwise) {
  using F = platform::SampleFormat;
  struct Case {
    F format;
    bool plays;
  };
  const Case cases[] = {{F::f32, true},  {F::i16, true},  {F::u16, true}, {F::i8, false},
                        {F::i32, false}, {F::u32, false}, {F::f64, false}};
  for (const auto& c : cases) {
    testkit::FakeHost host;
    host.default_output = std::make_shared<testkit::FakeDevice>(
        "Speakers", platform::StreamConfig{2, 8000, c.format});
    testing::internal::CaptureStderr();
    play_cue(START_CUE, host);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(host.default_output->streams_built, c.plays ? 1 : 0)
        << platform::sample_format_name(c.format);
    if (c.plays) {
      EXPECT_EQ(host.default_output->stream->config.channels, 2);
      EXPECT_EQ(host.default_output->stream->config.sample_rate, 8000u);
      // Checked straight after the call, so play_cue may return only once it has let go of its
      // stream.
      EXPECT_TRUE(host.default_output->stream->dropped);
    }
  }
}

TEST(PlayCue, SkipsWithoutADeviceAFormatOrASample) {
  testkit::FakeHost host;
  // No device: nothing to do, and nothing to say.
  testing::internal::CaptureStderr();
  play_cue(START_CUE, host);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  host.default_output = std::make_shared<testkit::FakeDevice>("Speakers");
  // The device stays in place but no longer has an output configuration, which must end the
  // attempt before a stream is built.
  host.default_output->output_config.reset();
  play_cue(START_CUE, host);
  EXPECT_EQ(host.default_output->streams_built, 0);

  // 120 ms at 8 Hz is under one sample.
  host.default_output->output_config = platform::StreamConfig{1, 8, platform::SampleFormat::f32};
  play_cue(START_CUE, host);
  EXPECT_EQ(host.default_output->streams_built, 0);
}

TEST(PlayCue, AStreamErrorIsPrintedAndTheCuePlaysOn) {
  testkit::FakeHost host;
  host.default_output = std::make_shared<testkit::FakeDevice>(
      "Speakers", platform::StreamConfig{1, 8000, platform::SampleFormat::i16});
  std::vector<std::int16_t> before, after;
  std::string printed;
  bool in_time = false;
  // play_cue holds the stream for the cue's length only; a test thread kept off the processor
  // longer than that finds it gone and tries again.
  for (int attempt = 0; attempt < 5 && !in_time; ++attempt) {
    testing::internal::CaptureStderr();
    // play_cue blocks for the length of the cue, so it runs on its own thread while this one acts
    // as the device and pulls samples.
    std::thread player([&] { play_cue(START_CUE, host); });
    std::shared_ptr<testkit::FakeStreamState> stream;
    const bool playing = testkit::wait_until(
        [&] {
          stream = host.default_output->stream;
          if (!stream) {
            return false;
          }
          std::lock_guard lock(stream->mutex);
          return stream->playing;
        },
        std::chrono::seconds(30));
    if (playing) {
      // At 8000 Hz the cue has 960 samples, so two pulls of 200 stay inside it and neither reaches
      // the silence at the end.
      before = stream->pull<std::int16_t>(200);
      stream->fail("underrun");
      after = stream->pull<std::int16_t>(200);
      std::lock_guard lock(stream->mutex);
      // The attempt counts only if the stream is still held after the second pull; otherwise the
      // samples may have been taken from a cue that was already over.
      in_time = !stream->dropped;
    }
    player.join();
    printed = testing::internal::GetCapturedStderr();
    // Cleared after the join, when the player can no longer set it. If it stayed, the next attempt
    // would find this stream and take it for its own.
    host.default_output->stream.reset();
  }
  ASSERT_TRUE(in_time);
  EXPECT_EQ(printed, "[quillet] cue output error: underrun\n");

  // The pulls after the error carry on where the ones before stopped, as without one.
  auto expected = playback(synthesize_cue(START_CUE, 8000), 1);
  std::vector<std::int16_t> whole(400);
  write_cue_samples(std::span<std::int16_t>(whole), expected);
  EXPECT_EQ(before, std::vector<std::int16_t>(whole.begin(), whole.begin() + 200));
  EXPECT_EQ(after, std::vector<std::int16_t>(whole.begin() + 200, whole.end()));
  // Guards against a false match: two silent stretches would be equal as well.
  EXPECT_NE(after, std::vector<std::int16_t>(200, 0));
}

// A speaker whose streams tell when they start playing and when they are let go.
class WatchedSpeaker final : public platform::AudioDevice {
 public:
  // There is no time limit: if fewer than count streams ever start, the test hangs here. The
  // counter only grows, so starts that came before the call are counted too.
  void wait_for_playing(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return playing_ >= count; });
  }
  int dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  Result<std::string> name() const override { return std::string("Speakers"); }
  bool can_capture() const override { return false; }
  Result<platform::StreamConfig> default_input_config() const override {
    return make_error("no capture");
  }
  Result<platform::StreamConfig> default_output_config() const override {
    return platform::StreamConfig{1, 8000, platform::SampleFormat::f32};
  }
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::StreamConfig&, platform::CaptureCallback,
      platform::StreamErrorCallback) override {
    return make_error("no capture");
  }
  // The render callback is ignored and no sample is ever asked for; only the life of the stream
  // matters here.
  Result<std::unique_ptr<platform::AudioStream>> build_output_stream(
      const platform::StreamConfig&, platform::RenderCallback,
      platform::StreamErrorCallback) override {
    return std::unique_ptr<platform::AudioStream>(std::make_unique<Stream>(*this));
  }

 private:
  class Stream final : public platform::AudioStream {
   public:
    // The stream keeps a plain reference and uses it even in its destructor, so the speaker must
    // outlive every stream it hands out.
    explicit Stream(WatchedSpeaker& speaker) : speaker_(speaker) {}
    ~Stream() override { speaker_.count(speaker_.dropped_); }
    Status play() override {
      speaker_.count(speaker_.playing_);
      return {};
    }

   private:
    WatchedSpeaker& speaker_;
  };

  // Takes either counter by reference, so starting and letting go share the locking and the
  // wake-up of wait_for_playing.
  void count(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int playing_ = 0;
  int dropped_ = 0;
};

// Offers the watched speaker as the only device. The test reads its counters through the public
// pointer after the player is gone, so the host is declared before the player and outlives it.
class SpeakerHost final : public platform::AudioHost {
 public:
  std::shared_ptr<WatchedSpeaker> speaker = std::make_shared<WatchedSpeaker>();

  Result<platform::DeviceIterator> input_devices() override { return platform::DeviceIterator({}); }
  platform::AudioDevicePtr default_input_device() override { return nullptr; }
  platform::AudioDevicePtr default_output_device() override { return speaker; }
};

// A cue holds its stream for its length (over 200 ms) after it starts playing; a player that
// goes meanwhile waits for every cue it started, so none of them outlives it.
TEST(CuePlayer, WaitsAsItGoesForTheCuesItStarted) {
  SpeakerHost host;
  {
    CuePlayer player(host);
    player.play(START_CUE);
    player.play(STOP_CUE);
    // Both streams must be running before the scope ends, so that the destructor meets cues that
    // have really started.
    host.speaker->wait_for_playing(2);
  }
  // Read without waiting: both streams must already be gone when the player's destructor returns.
  EXPECT_EQ(host.speaker->dropped(), 2);
}

}  // namespace
}  // namespace quillet
