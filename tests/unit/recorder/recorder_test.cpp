/*
 * Drives the recorder's command loop on a fake audio host, from the request functions through the
 * channel to the WAV file on disk. A test adds a device, starts the thread, requests a recording,
 * pushes sample buffers into the fake stream and stops, then compares the answer with the file.
 * The host is shared with the recorder thread, so tests change it only between requests. The last
 * group needs no recorder and checks what callers are told when the channel or the reply is
 * closed.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio_signal.h"
#include "fake_audio.h"
#include "recorder/microphone_notes.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testkit::FakeHost;

// The recorder thread on a fake audio host; the test hands the capture buffers over itself.
class RecorderThread : public ::testing::Test {
 protected:
  // The receiver moves into the thread, which leaves sender_ as the only sender, so resetting it
  // closes the channel. The lambda is mutable because the receiver is moved on out of the capture.
  void start(std::uint32_t cap_seconds = RECORDING_CAP_SECONDS) {
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    sender_.emplace(std::move(sender));
    thread_ = std::thread([this, cap_seconds, receiver = std::move(receiver)]() mutable {
      recorder_thread_main(std::move(receiver), {&host_, cap_seconds});
    });
  }
  // The sender has to go first: the recorder thread ends when no sender is left, and join would
  // otherwise wait forever. A second call does nothing, so TearDown may follow a test that has
  // already called this.
  void end() {
    sender_.reset();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  void TearDown() override { end(); }

  // The host and the caller share the device, which is how a test reaches the stream once a start
  // request has been answered. The config lists channels, rate and sample format.
  std::shared_ptr<testkit::FakeDevice> default_mic(platform::StreamConfig config = {
                                                       1, 16000, platform::SampleFormat::i16}) {
    host_.default_input = host_.add("Built-in Mic", config);
    return host_.default_input;
  }

  testkit::IsolatedUserDirs user_dirs_;
  testkit::TempDir dir_;
  // The recorder thread holds a pointer to this host, so it must outlive the thread; TearDown
  // joins before members are destroyed.
  FakeHost host_;
  std::optional<RecorderSender> sender_;
  std::thread thread_;
};

TEST_F(RecorderThread, StopAnswersTheLevelsAndTheFirstStreamError) {
  auto mic = default_mic({2, 16000, platform::SampleFormat::f32});
  start();
  ASSERT_TRUE(request_recorder_start(*sender_, dir_ / "a.wav", std::nullopt).ok());
  // Two stereo frames become two mono samples: 0.5 * 32767 = 16383.5 is cut to 16383, and -0.25 *
  // 32767 = -8191.75 to -8191.
  mic->stream->push(std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f});
  testing::internal::CaptureStderr();
  mic->stream->fail("glitch");
  mic->stream->fail("gone");
  const std::string printed = testing::internal::GetCapturedStderr();
  mic->stream->push(std::vector<float>{0.0f, 0.0f});  // after an error the capture goes on

  auto recording = request_recorder_stop(*sender_);
  ASSERT_TRUE(recording.ok()) << recording.error();
  EXPECT_EQ(recording->wav, dir_ / "a.wav");
  // Both failures are printed, but the answer carries only the first.
  EXPECT_EQ(recording->error, "the microphone stream failed mid-recording: glitch");
  EXPECT_EQ(printed, "[quillet] capture error: glitch\n[quillet] capture error: gone\n");
  EXPECT_FALSE(recording->capped);
  // Levels come from the converted 16-bit samples over 32768. The silent third sample counts in
  // the mean, hence the division by 3, which gives an RMS of about 0.323.
  const double h1 = 16383 / 32768.0, h2 = 8191 / 32768.0;
  EXPECT_FLOAT_EQ(recording->rms, static_cast<float>(std::sqrt((h1 * h1 + h2 * h2) / 3)));
  EXPECT_FLOAT_EQ(recording->peak, static_cast<float>(h1));
  EXPECT_EQ(testkit::read_wav(dir_ / "a.wav").samples,
            (std::vector<std::int16_t>{16383, -8191, 0}));
  EXPECT_TRUE(mic->stream->dropped);
}

TEST_F(RecorderThread, ARecordingWithoutFramesHasNoLevelsAndTheWallClockLength) {
  auto mic = default_mic();
  start();
  ASSERT_TRUE(request_recorder_start(*sender_, dir_ / "a.wav", std::nullopt).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto recording = request_recorder_stop(*sender_);
  ASSERT_TRUE(recording.ok());
  // The levels must be exactly zero here; a mean taken over no samples would be NaN.
  EXPECT_EQ(recording->rms, 0.0f);
  EXPECT_EQ(recording->peak, 0.0f);
  EXPECT_GE(recording->duration_ms, 300u);
  EXPECT_LT(recording->duration_ms, 60000u);
  EXPECT_FALSE(recording->error);
}

TEST_F(RecorderThread, ACappedRecordingSaysTenMinutesWhateverTheClockSays) {
  // 8 Hz keeps ten minutes of frames small: 4800 of them.
  auto mic = default_mic({1, 8, platform::SampleFormat::i16});
  start();
  ASSERT_TRUE(request_recorder_start(*sender_, dir_ / "long.wav", std::nullopt).ok());
  // Five buffers make 5000 frames, but the cap is 600 s * 8 Hz = 4800, so the cut falls inside the
  // fifth buffer, after its first 800 frames.
  for (int i = 0; i < 5; ++i) {
    mic->stream->push(std::vector<std::int16_t>(1000, 1234));
  }
  auto recording = request_recorder_stop(*sender_);
  ASSERT_TRUE(recording.ok());
  EXPECT_TRUE(recording->capped);
  EXPECT_EQ(recording->duration_ms, 600000u);
  const auto wav = testkit::read_wav(dir_ / "long.wav");
  EXPECT_EQ(wav.samples.size(), 4800u);
  EXPECT_EQ(wav.data_size, 9600u);
}

TEST_F(RecorderThread, StartFailuresLeaveTheThreadIdleAndAnyCreatedFileEmpty) {
  struct Case {
    const char* what;
    // Breaks the host or occupies the path just before the start request.
    std::function<void(FakeHost&, const fs::path&)> arrange;
    std::string error;
    // True where the failure comes after the WAV file was created, which leaves a header without
    // samples.
    bool file_left;
  };
  const fs::path wav = dir_ / "f.wav";
  const Case cases[] = {
      {"no default device", [](FakeHost& h, const fs::path&) { h.default_input = nullptr; },
       "no microphone found — is one connected and allowed?", false},
      {"no input config",
       [](FakeHost& h, const fs::path&) { h.default_input->input_config.reset(); },
       "microphone config: no input config", false},
      {"the path is a folder", [](FakeHost&, const fs::path& p) { fs::create_directory(p); },
       "create wav: " + wav.string() + ": Is a directory", false},
      // Planted where the recording goes: neither followed nor waited on.
      {"a link is at the path",
       [this](FakeHost&, const fs::path& p) { fs::create_symlink(dir_ / "elsewhere.wav", p); },
       "create wav: " + wav.string() + ": Too many levels of symbolic links", false},
      {"a FIFO is at the path",
       [](FakeHost&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "create wav: " + wav.string() + ": it is not a regular file", false},
      {"the stream cannot be built",
       [](FakeHost& h, const fs::path&) { h.default_input->build_error = "no such format"; },
       "open capture stream: no such format", true},
      {"the stream cannot start",
       [](FakeHost& h, const fs::path&) { h.default_input->play_error = "device busy"; },
       "start capture: device busy", true},
  };
  // One thread serves all the cases, so each start also shows that the failure before it left the
  // loop running.
  start();
  for (const auto& c : cases) {
    // A fresh default device undoes what the previous case did to the host or its device.
    default_mic();
    std::error_code ec;
    // The last case may have left a folder, a link or a FIFO here; remove_all takes any of them,
    // and removes a link without touching its target.
    fs::remove_all(wav, ec);
    c.arrange(host_, wav);
    EXPECT_EQ(request_recorder_start(*sender_, wav, std::nullopt).error(), c.error) << c.what;
    if (c.file_left) {
      const auto left = testkit::read_wav(wav);
      EXPECT_EQ(fs::file_size(wav), 44u) << c.what;
      // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
      EXPECT_EQ(left.riff_size, 36u) << c.what;
      EXPECT_EQ(left.data_size, 0u) << c.what;
    } else {
      // The planted folder, link or FIFO may still be there, so this asks for no regular file, not
      // for an empty path.
      EXPECT_FALSE(fs::is_regular_file(wav)) << c.what;
    }
    // This file would appear if creation had followed the planted link.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere.wav")) << c.what;
    EXPECT_EQ(request_recorder_stop(*sender_).error(), "not recording") << c.what;
  }
}

TEST_F(RecorderThread, WhenEverySenderIsGoneTheThreadEndsAndTheFileIsFinalised) {
  auto mic = default_mic();
  start();
  ASSERT_TRUE(request_recorder_start(*sender_, dir_ / "left.wav", std::nullopt).ok());
  mic->stream->push(std::vector<std::int16_t>(100, 42));
  // Closes the channel in mid-recording and returns only after the join, so the file is complete
  // when it is read below.
  end();
  EXPECT_TRUE(mic->stream->dropped);
  const auto wav = testkit::read_wav(dir_ / "left.wav");
  EXPECT_EQ(wav.data_size, 200u);
  EXPECT_EQ(wav.samples.size(), 100u);
}

TEST_F(RecorderThread, ACaptureWhoseCallerLeftIsCollectedByTheNextStop) {
  auto mic = default_mic();
  start();
  {
    // The command is built by hand because request_recorder_start would wait for the answer; here
    // the answer's end is destroyed with the block.
    auto [reply, answer] = runtime::reply_channel<Status>();
    ASSERT_TRUE(
        sender_->send({RecorderCommand::Start{dir_ / "orphan.wav", std::nullopt, std::move(reply)}})
            .ok());
  }  // the asker is gone before the answer comes
  // Commands are taken in order, so this stop meets the capture that nobody waited for.
  auto recording = request_recorder_stop(*sender_);
  ASSERT_TRUE(recording.ok()) << recording.error();
  EXPECT_EQ(recording->wav, dir_ / "orphan.wav");
}

TEST(RecorderRequests, ClosedChannelsAnswerTheirTexts) {
  {
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    { auto gone = std::move(receiver); }
    EXPECT_EQ(request_recorder_start(sender, "x.wav", std::nullopt).error(),
              "sending on a closed channel");
    EXPECT_EQ(request_recorder_stop(sender).error(), "sending on a closed channel");
  }
  {
    // A thread that takes each command and drops it unanswered.
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    std::thread dropper([receiver = std::move(receiver)]() mutable {
      // recv gives nothing once the last sender is gone, which ends the loop. Until then each
      // command dies with its reply end at the end of a pass, and that wakes the caller with an
      // error.
      while (auto command = receiver.recv()) {
      }
    });
    EXPECT_EQ(request_recorder_start(sender, "x.wav", MicrophoneChoice{"a", "b"}).error(),
              "receiving on a closed channel");
    EXPECT_EQ(request_recorder_stop(sender).error(), "receiving on a closed channel");
    { auto last = std::move(sender); }
    // The sender must be destroyed before this join, or the dropper would stay blocked in recv.
    dropper.join();
  }
}

}  // namespace
}  // namespace quillet
