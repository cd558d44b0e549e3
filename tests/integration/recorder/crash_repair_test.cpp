// A process killed mid-recording leaves a file that announces no audio; the header repair makes
// it a valid recording of everything that reached the disk.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "audio_signal.h"
#include "pulse_rig.h"
#include "recorder/wav_header_repair.h"
#include "recorder_harness.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Polls every 50 ms. The condition is tried once more after the deadline, so one that came true
// during the last sleep still counts.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST(CrashRepair, AKilledRecordingIsRepairedToTheAudioWrittenSoFar) {
  testkit::IsolatedUserDirs user_dirs;
  testkit::TempDir dir;
  testkit::PulseRig rig;
  const auto wav = dir / "killed.wav";

  // A program of its own, since SIGKILL would otherwise end the test too. It is given the rig's
  // environment so that it records from the virtual microphone.
  testkit::BackgroundProgram recorder(QUILLET_RECORD_UNTIL_KILLED, {wav.string()}, rig.client_env(),
                                      dir / "out.txt", dir / "err.txt");
  // Also ends when the program has exited, so a failed start shows its stderr at once and does not
  // use up the minute.
  ASSERT_TRUE(wait_for(
      [&] { return testkit::read_file(dir / "out.txt") == "recording\n" || !recorder.running(); },
      std::chrono::seconds(60)));
  ASSERT_TRUE(recorder.running()) << testkit::read_file(dir / "err.txt");

  auto player = rig.start_playing(testkit::jfk_wav());
  // About four seconds of speech at 16 kHz: 32 KiB a second.
  ASSERT_TRUE(
      wait_for([&] { return fs::file_size(wav) >= 44 + 16 * 8192; }, std::chrono::seconds(60)));
  // SIGKILL cannot be caught, so the recorder gets no chance to complete the header.
  EXPECT_EQ(recorder.kill(), -SIGKILL);
  player->kill();

  const auto size = fs::file_size(wav);
  const auto crashed = testkit::read_wav(wav);
  EXPECT_EQ(crashed.riff_size, 0u);
  EXPECT_EQ(crashed.data_size, 0u);
  // For example, a file of 131116 bytes holds 131072 of audio, which is 16 buffers of 8192.
  EXPECT_EQ((size - 44) % 8192, 0u) << "only whole buffers reach the disk";

  ASSERT_TRUE(repair_wav_header(wav));
  const auto repaired = testkit::read_wav(wav);
  // The repair changes the header in place. With 131116 bytes the sizes become 131108 and 131072,
  // and the samples stay as they were.
  EXPECT_EQ(fs::file_size(wav), size);
  EXPECT_EQ(repaired.riff_size, size - 8);
  EXPECT_EQ(repaired.data_size, size - 44);
  EXPECT_EQ(repaired.sample_rate, 16000u);
  EXPECT_EQ(repaired.channels, 1);
  EXPECT_EQ(repaired.samples, crashed.samples);

  // What was written is the start of the speech.
  const auto jfk = testkit::read_wav(testkit::jfk_wav());
  // The recording stops partway through the speech, so the match is over the part they share.
  const auto m = testing_support::match_source(testkit::to_mono(jfk.samples, 1), 16000,
                                               testkit::to_mono(repaired.samples, 1), 16000, 150);
  EXPECT_GE(m.placement.correlation, 0.9);
  EXPECT_NEAR(m.rms_ratio, 1.0, 0.05);
}

}  // namespace
}  // namespace quillet
