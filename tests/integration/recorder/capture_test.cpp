// Capture through the real stack: the recorder thread, RtAudio and a PulseAudio server whose
// virtual microphone is fed with recorded speech.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "audio_signal.h"
#include "pulse_rig.h"
#include "recorder/device_list.h"
#include "recorder/microphone_notes.h"
#include "recorder/recorder.h"
#include "recorder_harness.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::match_source;
using testing_support::RunningRecorder;
using testing_support::speech_clip;

// Whole milliseconds, with the fraction cut off. b must not be earlier than a: the cast to
// unsigned would turn a negative count into a huge one.
std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

void pause_for(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Checks the file is the recorder's one layout and answers it.
testkit::WavFile read_recording(const fs::path& path, unsigned rate) {
  auto wav = testkit::read_wav(path);
  EXPECT_EQ(wav.format_tag, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.sample_rate, rate);
  // A 44-byte header, then two bytes for each 16-bit mono sample: 32000 samples make a file of
  // 64044 bytes. Anything left over after the samples would fail here.
  EXPECT_EQ(fs::file_size(path), 44 + wav.samples.size() * 2);
  EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
  // The RIFF size leaves out its own first 8 bytes, so it counts the other 36 of the header and
  // the data: 64036 for 64000 bytes of audio.
  EXPECT_EQ(wav.riff_size, wav.data_size + 36);
  return wav;
}

// The rig and the recorder are locals of the test bodies, so they are gone before these members
// are destroyed, and the directory outlives the recorder that writes into it.
class Capture : public ::testing::Test {
 protected:
  testkit::IsolatedUserDirs user_dirs_;
  testkit::TempDir dir_;
};

TEST_F(Capture, RecordsSpeechFromTheVirtualMicrophoneAsPlayed) {
  testkit::PulseRig rig;
  RunningRecorder recorder;
  const auto source = speech_clip(dir_ / "speech.wav", 4.0);
  const auto source_mono = testkit::to_mono(source.samples, source.channels);

  // Four clock readings bracket the capture. It began somewhere between before_start and started
  // and ended between before_stop and stopped, so the inner pair gives the least duration it can
  // report and the outer pair the greatest.
  const auto before_start = Clock::now();
  ASSERT_TRUE(request_recorder_start(recorder.sender(), dir_ / "jfk.wav", std::nullopt).ok());
  const auto started = Clock::now();
  // Half a second of margin before and after the clip keeps its first and last words inside the
  // recording, which the check of the full overlap below depends on.
  pause_for(500);
  rig.play(dir_ / "speech.wav");
  pause_for(500);
  const auto before_stop = Clock::now();
  auto recording = request_recorder_stop(recorder.sender());
  const auto stopped = Clock::now();
  ASSERT_TRUE(recording.ok()) << recording.error();

  EXPECT_EQ(recording->wav, dir_ / "jfk.wav");
  // A stop can succeed and still carry a stream error, so the two are checked apart.
  EXPECT_FALSE(recording->error);
  EXPECT_FALSE(recording->capped);
  EXPECT_GE(recording->duration_ms, ms_between(started, before_stop));
  EXPECT_LE(recording->duration_ms, ms_between(before_start, stopped));

  const auto wav = read_recording(dir_ / "jfk.wav", 16000);
  const auto recorded = testkit::to_mono(wav.samples, 1);
  // The stream delivers in real time: the file is about as long as the capture ran.
  EXPECT_NEAR(static_cast<double>(wav.samples.size()) / 16.0,
              static_cast<double>(recording->duration_ms), 500.0);
  // The level and peak the recorder reports are compared with those worked out again from the
  // samples in the file, so they must describe what was written.
  EXPECT_NEAR(recording->rms, testkit::rms(recorded), 1e-5);
  EXPECT_FLOAT_EQ(recording->peak, static_cast<float>(testkit::peak(recorded)));

  // The source is found again inside the longer recording by its envelope, since the moment the
  // playing began is not known exactly.
  const auto m = match_source(source_mono, source.sample_rate, recorded, 16000, 100);
  EXPECT_EQ(m.placement.overlap, testkit::envelope(source_mono, source.sample_rate).size())
      << "the whole speech is in the recording";
  EXPECT_GE(m.placement.correlation, 0.9);
  // The correlation tells the shape and not the loudness: the stereo test below reaches the same
  // 0.9 at half the level. The two ratios are what catch a changed gain.
  EXPECT_NEAR(m.rms_ratio, 1.0, 0.03);
  EXPECT_NEAR(m.peak_ratio, 1.0, 0.03);
}

TEST_F(Capture, AveragesA48kHzStereoDeviceToOneChannel) {
  testkit::PulseRig rig({.mic_rate = 48000, .mic_channels = 2});
  RunningRecorder recorder;
  // The speech on the left only: an average halves it, a single channel would not.
  const auto jfk = speech_clip(dir_ / "speech.wav", 4.0);
  std::vector<std::int16_t> stereo;
  // Interleaved frames, left then right. With the right at zero, a left sample of 10000 averages
  // to (10000 + 0) / 2 = 5000, which is the ratio of 0.5 expected below; the left alone would give
  // 1 and the right alone 0.
  for (auto s : jfk.samples) {
    stereo.push_back(s);
    stereo.push_back(0);
  }
  testkit::write_wav(dir_ / "left.wav", jfk.sample_rate, 2, stereo);

  ASSERT_TRUE(request_recorder_start(recorder.sender(), dir_ / "rec.wav", std::nullopt).ok());
  pause_for(500);
  rig.play(dir_ / "left.wav");
  pause_for(500);
  auto recording = request_recorder_stop(recorder.sender());
  ASSERT_TRUE(recording.ok()) << recording.error();

  // The file keeps the device's 48 kHz: the recorder mixes the channels down but does not
  // resample. Hence 48 samples to a millisecond in the next check, where the first test has 16.
  const auto wav = read_recording(dir_ / "rec.wav", 48000);
  EXPECT_NEAR(static_cast<double>(wav.samples.size()) / 48.0,
              static_cast<double>(recording->duration_ms), 500.0);
  const auto m = match_source(testkit::to_mono(jfk.samples, 1), jfk.sample_rate,
                              testkit::to_mono(wav.samples, 1), 48000, 100);
  EXPECT_GE(m.placement.correlation, 0.9);
  EXPECT_NEAR(m.rms_ratio, 0.5, 0.03);
  EXPECT_NEAR(m.peak_ratio, 0.5, 0.05);
}

TEST_F(Capture, OneCaptureAtATime) {
  testkit::PulseRig rig;
  RunningRecorder recorder;
  EXPECT_EQ(request_recorder_stop(recorder.sender()).error(), "not recording");
  ASSERT_TRUE(request_recorder_start(recorder.sender(), dir_ / "first.wav", std::nullopt).ok());
  // The refused start names a microphone that does not exist. Had it got as far as looking for it,
  // a fallback note would be left behind, and the two checks after this one would see it.
  EXPECT_EQ(request_recorder_start(recorder.sender(), dir_ / "second.wav",
                                   MicrophoneChoice{"Other", "Other"})
                .error(),
            "already recording");
  EXPECT_FALSE(resolved_microphone());  // the refused start resolved nothing
  EXPECT_FALSE(microphone_fallback_note());
  speech_clip(dir_ / "speech.wav", 2.0);
  rig.play(dir_ / "speech.wav");

  auto recording = request_recorder_stop(recorder.sender());
  ASSERT_TRUE(recording.ok()) << recording.error();
  EXPECT_EQ(recording->wav, dir_ / "first.wav");
  EXPECT_GT(recording->rms, 0.01f);  // the first capture went on through the refused start
  EXPECT_FALSE(fs::exists(dir_ / "second.wav"));
  // The first stop took the recording with it, so a second has nothing to answer and the recorder
  // is idle again.
  EXPECT_EQ(request_recorder_stop(recorder.sender()).error(), "not recording");
}

TEST_F(Capture, StopsWritingAtTheCapButKeepsTheStreamUntilStop) {
  testkit::PulseRig rig;
  RunningRecorder recorder({.cap_seconds = 2});
  // Speech for a second beyond the cap.
  speech_clip(dir_ / "speech.wav", 3.0);
  ASSERT_TRUE(request_recorder_start(recorder.sender(), dir_ / "capped.wav", std::nullopt).ok());
  // The stop follows without a pause, so it is the length of this clip that carries the capture
  // past its two seconds.
  rig.play(dir_ / "speech.wav");
  auto recording = request_recorder_stop(recorder.sender());
  ASSERT_TRUE(recording.ok()) << recording.error();
  EXPECT_TRUE(recording->capped);
  // Exact, unlike the durations above: the cap counts the audio, not the time until the stop. Two
  // seconds at 16 kHz are 32000 samples, and the third second of speech is in neither figure.
  EXPECT_EQ(recording->duration_ms, 2000u);
  EXPECT_EQ(read_recording(dir_ / "capped.wav", 16000).samples.size(), 32000u);
}

TEST_F(Capture, AServerThatGoesAwayIsTheRecordingsError) {
  testkit::PulseRig rig;
  RunningRecorder recorder;
  ASSERT_TRUE(request_recorder_start(recorder.sender(), dir_ / "cut.wav", std::nullopt).ok());
  // Started in the background, so that the server can be killed while the speech is still playing.
  const auto player = rig.start_playing(testkit::jfk_wav());
  const auto started = Clock::now();
  pause_for(2000);
  // The capture of stderr begins before the kill and ends after the stop, so it holds what the
  // failure prints at whatever moment the stream notices it.
  testing::internal::CaptureStderr();
  rig.kill_server();
  const auto killed = Clock::now();
  // Time for the stream to fail on its own before the stop is asked for.
  pause_for(1500);
  // The stop itself succeeds, because the audio from before the failure is worth keeping. The
  // failure travels in the recording's error field.
  auto recording = request_recorder_stop(recorder.sender());
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recording.ok()) << recording.error();

  ASSERT_TRUE(recording->error);
  // rfind with position 0 is a test for a prefix. What follows the colon is the detail of the
  // failure, which the test leaves open.
  EXPECT_EQ(recording->error->rfind("the microphone stream failed mid-recording: ", 0), 0u)
      << *recording->error;
  EXPECT_EQ(printed.rfind("[quillet] capture error: ", 0), 0u) << printed;
  // The failure is told, not repeated for every read the dead stream attempts...
  EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;
  // ...and nothing but what was captured before it reaches the file.
  const auto wav = read_recording(dir_ / "cut.wav", 16000);
  // 16 samples to a millisecond, with a second of allowance: about 2000 ms before the kill allow
  // 16 * 3000 = 48000 samples. Had the dead stream gone on filling the file until the stop, there
  // would be about 16 * 3500 = 56000.
  EXPECT_LE(wav.samples.size(), 16u * (ms_between(started, killed) + 1000));
  EXPECT_GT(testkit::rms(testkit::to_mono(wav.samples, 1)), 0.01);
}

TEST_F(Capture, WithoutASoundServerTheStartSaysSoNotThatNoMicrophoneIsThere) {
  // A socket path in the test's own directory that no server listens on. It is set before the
  // recorder starts and restored after the recorder is gone.
  testkit::ScopedEnv no_server("PULSE_SERVER", "unix:" + (dir_ / "nobody-listens").string());
  RunningRecorder recorder;
  const std::string unreachable =
      "the sound server is not reachable — start PulseAudio or PipeWire for this user, then try "
      "again";
  EXPECT_EQ(request_recorder_start(recorder.sender(), dir_ / "a.wav", std::nullopt).error(),
            unreachable);
  // A named microphone gets the same answer: the missing server must not be reported as a
  // microphone that was not found.
  EXPECT_EQ(request_recorder_start(recorder.sender(), dir_ / "a.wav",
                                   MicrophoneChoice{"USB Mic", "USB Mic"})
                .error(),
            unreachable);
  EXPECT_FALSE(fs::exists(dir_ / "a.wav"));
  // The list has no way to tell the reason: without a server it is an empty array, not an error.
  EXPECT_EQ(list_input_devices().dump(), "[]");
}

TEST_F(Capture, ListsTheMicrophonesWithTheDefaultMarkedAndNoMonitorOfAnOutput) {
  testkit::PulseRig rig;
  rig.add_microphone("desk", "Desk Mic");
  const auto list = list_input_devices();
  std::vector<std::string> defaults, names;
  for (const auto& entry : list) {
    EXPECT_EQ(entry["id"], entry["label"]);
    names.push_back(entry["id"]);
    if (entry["default"] == true) {
      defaults.push_back(entry["id"]);
    }
  }
  // Comparing the whole vector also checks that exactly one entry is marked as the default.
  EXPECT_EQ(defaults, std::vector<std::string>{testkit::PulseRig::MIC_NAME});
  EXPECT_NE(std::find(names.begin(), names.end(), "Desk Mic"), names.end());
  // The speaker plays and does not capture; its monitor records what it plays, not a voice. The
  // virtual microphone is a source remapped from a monitor, and stays.
  EXPECT_EQ(std::find(names.begin(), names.end(), testkit::PulseRig::SPEAKER_NAME), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Monitor of Speaker"), names.end());
  // Wider than the check above: adding the desk microphone may bring monitors of its own, and none
  // of those may be listed either.
  for (const auto& name : names) {
    EXPECT_NE(name.rfind("Monitor of ", 0), 0u) << name;
  }
  // The id comes first in the text of an entry. An object that sorted its keys would begin with
  // "default".
  EXPECT_EQ(list[0].dump().substr(0, 6), R"({"id":)");
}

}  // namespace
}  // namespace quillet
