// Which microphone a start records from, told apart by what each one hears.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "audio_signal.h"
#include "pulse_rig.h"
#include "recorder/microphone_notes.h"
#include "recorder/recorder.h"
#include "recorder_harness.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing_support::match_source;
using testing_support::RunningRecorder;

// Also answers the file's sample rate through rate, which must not be null; match_source needs it,
// as the sentences and the recording may differ in rate.
std::vector<double> mono_of(const fs::path& file, unsigned* rate) {
  const auto wav = testkit::read_wav(file);
  *rate = wav.sample_rate;
  return testkit::to_mono(wav.samples, wav.channels);
}

// The rig is declared after the directories, so it is taken down before they are removed.
class DeviceChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = rig_.add_microphone("desk", "Desk Mic");
    headset_ = rig_.add_microphone("headset", "Headset Mic");
    // A sentence for each microphone, so a recording says which one it came from.
    testkit::speak_to_file("The quick brown fox jumps over the lazy dog beside the river.",
                           dir_ / "desk.wav");
    testkit::speak_to_file("Please remember to water all the plants every single morning.",
                           dir_ / "headset.wav");
    testkit::speak_to_file("Seven large ships sailed slowly into the harbour at dawn today.",
                           dir_ / "default.wav");
  }

  // Records while each microphone hears its own sentence; answers which sentence it recorded.
  std::string record(const std::optional<MicrophoneChoice>& choice) {
    // A new recorder for each call, so nothing but the notes kept outside it can pass from one
    // case to the next.
    RunningRecorder recorder;
    const auto wav = dir_ / "rec.wav";
    auto started = request_recorder_start(recorder.sender(), wav, choice);
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started) {
      // No sentence has an empty name, so the caller's comparison fails as well.
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      // All three play at once, each into its own microphone. Whichever device is recorded, the
      // other two were audible elsewhere at the same time, so a wrong choice shows as the wrong
      // sentence and not as silence.
      auto a = rig_.start_playing(dir_ / "desk.wav", desk_.sink);
      auto b = rig_.start_playing(dir_ / "headset.wav", headset_.sink);
      auto c = rig_.start_playing(dir_ / "default.wav", testkit::PulseRig::MIC_SINK);
      a->wait();
      b->wait();
      c->wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto recording = request_recorder_stop(recorder.sender());
    EXPECT_TRUE(recording.ok()) << recording.error();
    unsigned rate = 0;
    const auto recorded = mono_of(wav, &rate);
    std::string best;
    // -1 is the lowest a correlation can be. With 0.3 for desk, 0.95 for headset and 0.2 for
    // default, desk leads first, headset then pushes its 0.3 down to runner-up, and default
    // changes nothing: 0.95 against 0.3.
    double best_corr = -1, runner_up = -1;
    for (const char* who : {"desk", "headset", "default"}) {
      unsigned source_rate = 0;
      const auto source = mono_of(dir_ / (std::string(who) + ".wav"), &source_rate);
      const double c = match_source(source, source_rate, recorded, rate, 100).placement.correlation;
      if (c > best_corr) {
        runner_up = best_corr;
        best_corr = c;
        best = who;
      } else {
        runner_up = std::max(runner_up, c);
      }
    }
    EXPECT_GE(best_corr, 0.9) << best;
    // A clear lead is required too, so that a recording resembling two sentences does not pass on
    // a narrow win.
    EXPECT_LT(runner_up, best_corr - 0.2) << best;
    return best;
  }

  testkit::IsolatedUserDirs user_dirs_;
  testkit::TempDir dir_;
  testkit::PulseRig rig_;
  testkit::RigMicrophone desk_, headset_;
};

TEST_F(DeviceChoice, ByIdThenByLabelThenTheSystemDefault) {
  // heard is the sentence expected in the recording, resolved the device the choice matched, and
  // note the message about a fallback. resolved stays empty when the system default is used, even
  // though a device was recorded.
  struct Case {
    const char* what;
    std::optional<MicrophoneChoice> choice;
    std::string heard;
    std::optional<std::string> resolved;
    std::optional<std::string> note;
  };
  // In the first case the id and the label name two different devices, and the id wins. The third
  // shows that matching respects letter case. The notes quote the label where there is one, as
  // with 'Old Mic', and otherwise the id, as with 'headset mic'.
  const Case cases[] = {
      {"the id names a device", MicrophoneChoice{"Headset Mic", "Desk Mic"}, "headset",
       "Headset Mic", std::nullopt},
      {"a stale id, the label names a device", MicrophoneChoice{"usb-1234", "Desk Mic"}, "desk",
       "Desk Mic",
       "the saved microphone id 'usb-1234' is stale — matched it by name to 'Desk Mic'"},
      {"only the letter case differs", MicrophoneChoice{"headset mic", ""}, "default", std::nullopt,
       "the configured microphone 'headset mic' was not found — recording from the system default"},
      {"neither is there", MicrophoneChoice{"usb-9", "Old Mic"}, "default", std::nullopt,
       "the configured microphone 'Old Mic' was not found — recording from the system default"},
      {"nothing configured", std::nullopt, "default", std::nullopt, std::nullopt},
  };
  std::string expected_log;
  for (const auto& c : cases) {
    // Stands for a note left by an earlier recording. The next start has to clear it, which is
    // checked after each case.
    set_capture_note("recording hit the 10-minute cap and stopped capturing there");
    testing::internal::CaptureStderr();
    EXPECT_EQ(record(c.choice), c.heard) << c.what;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(resolved_microphone(), c.resolved) << c.what;
    EXPECT_EQ(microphone_fallback_note(), c.note) << c.what;
    EXPECT_FALSE(capture_note()) << c.what;
    if (c.note) {
      // The same note goes to stderr with a prefix and to the log without one.
      EXPECT_NE(printed.find("[quillet] " + *c.note + "\n"), std::string::npos) << c.what;
      expected_log += *c.note + "\n";
    }
  }
  // The log is appended to across the cases, so it holds the three notes in order, and the two
  // cases without a note add no line.
  EXPECT_EQ(testkit::read_file(user_dirs_.local() / "quillet" / "setup.log"), expected_log);
}

// The real host, with a microphone taken away right after the start has matched it.
class VanishingHost final : public platform::AudioHost {
 public:
  VanishingHost(std::function<void()> vanish) : vanish_(std::move(vanish)) {}
  Result<platform::DeviceIterator> input_devices() override {
    // The start lists the devices once to match the choice and again to open it. The removal comes
    // just before the second listing, which therefore lacks the device. The count is not reset, so
    // one host serves one start.
    if (++enumerations_ == 2) {
      vanish_();
    }
    return platform::audio_host().input_devices();
  }
  platform::AudioDevicePtr default_input_device() override {
    return platform::audio_host().default_input_device();
  }
  platform::AudioDevicePtr default_output_device() override {
    return platform::audio_host().default_output_device();
  }

 private:
  std::function<void()> vanish_;
  int enumerations_ = 0;
};

TEST_F(DeviceChoice, AMicrophoneThatVanishesWhileOpeningFailsTheStart) {
  VanishingHost host([&] { rig_.remove_microphone(headset_); });
  // The recorder holds a pointer to the host, so the host is declared first and outlives it.
  RunningRecorder recorder({.host = &host});
  EXPECT_EQ(request_recorder_start(recorder.sender(), dir_ / "gone.wav",
                                   MicrophoneChoice{"Headset Mic", ""})
                .error(),
            "microphone 'Headset Mic' disappeared while opening it");
  // The resolution was recorded before the open failed.
  EXPECT_EQ(resolved_microphone(), "Headset Mic");
  // The id matched, so there is no fallback: a device lost after that fails the start and is not
  // replaced by the system default.
  EXPECT_FALSE(microphone_fallback_note());
  EXPECT_FALSE(fs::exists(dir_ / "gone.wav"));
  // A start that fails leaves the recorder idle, with no half-open capture to stop.
  EXPECT_EQ(request_recorder_stop(recorder.sender()).error(), "not recording");
}

}  // namespace
}  // namespace quillet
