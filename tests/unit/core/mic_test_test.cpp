// The microphone test through the real recorder thread, on an audio host of the test's own whose
// microphone delivers a scripted signal in real time.

#include "core/mic_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core_rig.h"
#include "recorder/recorder.h"

namespace quillet::coretest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A capture stream that hands over one buffer every 10 ms from a thread of its own, like a
// sound server, until it is dropped; it can report one stream error along the way.
class LiveStream final : public platform::AudioStream {
 public:
  LiveStream(platform::CaptureCallback data, platform::StreamErrorCallback error,
             std::vector<std::int16_t> buffer, std::optional<std::string> fault)
      : data_(std::move(data)),
        error_(std::move(error)),
        buffer_(std::move(buffer)),
        fault_(std::move(fault)) {}
  // Clearing the flag has to come before the join, since the loop ends only when it reads false.
  // The join also keeps the callbacks and the buffer alive for as long as the thread uses them. A
  // stream that was never played has no thread, hence the joinable check.
  ~LiveStream() override {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // The flag is raised before the thread starts, otherwise the loop could read false and end
  // without delivering a buffer. Call this once per stream: assigning over a thread that is still
  // joinable terminates the process.
  Status play() override {
    running_ = true;
    thread_ = std::thread([this] {
      for (int round = 0; running_; ++round) {
        data_(buffer_.data(), buffer_.size());
        // The fault is reported once, after the fourth buffer, about 30 ms in. Buffers keep
        // flowing afterwards, so a faulty recording still holds a real signal next to its error.
        if (round == 3 && fault_) {
          error_(*fault_);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    return {};
  }

 private:
  platform::CaptureCallback data_;
  platform::StreamErrorCallback error_;
  std::vector<std::int16_t> buffer_;
  std::optional<std::string> fault_;
  // Atomic because the owner writes it while the capture thread reads it.
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class LiveMicrophone final : public platform::AudioDevice {
 public:
  LiveMicrophone(std::string name, std::vector<std::int16_t> buffer,
                 std::optional<std::string> fault = std::nullopt)
      : name_(std::move(name)), buffer_(std::move(buffer)), fault_(std::move(fault)) {}
  Result<std::string> name() const override { return name_; }
  bool can_capture() const override { return true; }
  // Mono at 16 kHz makes the 160 samples from sine() last 10 ms, the same as the pause between
  // deliveries.
  Result<platform::StreamConfig> default_input_config() const override {
    return platform::StreamConfig{1, 16000, platform::SampleFormat::i16};
  }
  Result<platform::StreamConfig> default_output_config() const override {
    return make_error("no output");
  }
  // The stream gets its own copies of the buffer and the fault, so the device can be opened again
  // and need not outlive the stream.
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::StreamConfig&, platform::CaptureCallback on_data,
      platform::StreamErrorCallback on_error) override {
    return std::unique_ptr<platform::AudioStream>(
        std::make_unique<LiveStream>(std::move(on_data), std::move(on_error), buffer_, fault_));
  }
  Result<std::unique_ptr<platform::AudioStream>> build_output_stream(
      const platform::StreamConfig&, platform::RenderCallback,
      platform::StreamErrorCallback) override {
    return make_error("no output");
  }

 private:
  std::string name_;
  std::vector<std::int16_t> buffer_;
  std::optional<std::string> fault_;
};

class LiveHost final : public platform::AudioHost {
 public:
  std::vector<platform::AudioDevicePtr> devices;
  // Left null, together with an empty device list, this is a machine without a microphone.
  platform::AudioDevicePtr default_input;
  Result<platform::DeviceIterator> input_devices() override {
    return platform::DeviceIterator(devices);
  }
  platform::AudioDevicePtr default_input_device() override { return default_input; }
  platform::AudioDevicePtr default_output_device() override { return nullptr; }
};

std::vector<std::int16_t> sine(double amplitude) {
  std::vector<std::int16_t> samples(160);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * 440.0 * i / 16000.0)));
  }
  return samples;
}

// A core on the real recorder thread over `host`, with a temporary folder of the test's own.
struct MicRig {
  // The recorder thread keeps a reference to the host, so the host must be declared before the rig
  // and outlive it. The receiver goes to that thread and the sender to the core, which makes the
  // channel their only link here.
  explicit MicRig(LiveHost& host, Settings settings = Settings{}) {
    auto [sender, receiver] = runtime::channel<RecorderCommand>();
    recorder = std::thread([&host, receiver = std::move(receiver)]() mutable {
      recorder_thread_main(std::move(receiver), {&host});
    });
    CoreOptions options;
    options.timings = quick_timings();
    core = make_core(bridge, std::move(sender), std::move(settings), std::move(options));
  }
  // The order matters. The runtime stops first, then the rig lets go of the core, which was given
  // the sender. No stop command is sent here, so the join relies on the recorder thread ending
  // once its channel is closed.
  ~MicRig() {
    rt.shutdown();
    core.reset();
    recorder.join();
  }
  json test() { return rt.block_on(mic_test(core)); }
  std::vector<fs::path> temp_entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp.path())) {
      out.push_back(e.path());
    }
    return out;
  }

  testkit::IsolatedUserDirs dirs;
  testkit::TempDir temp;
  // Must follow temp, whose path it reads while the members are being initialised. Both are in
  // place before the constructor body starts the thread and the core.
  testkit::ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  std::shared_ptr<TimedBridge> bridge = std::make_shared<TimedBridge>();
  runtime::Runtime rt{2, 4};
  std::thread recorder;
  CoreHandle core;
};

TEST(MicTest, GivesTheLevelsOfWhatTheMicrophoneHears) {
  struct Case {
    std::string name;
    double amplitude;
    std::optional<std::string> fault;
    std::string level;
    json problem;
  };
  // At amplitude 0.3 the RMS is about 0.21, which is good; at 0.005 it is about 0.0035, which is
  // low. The last row carries the same signal as the first, so only the stream error can turn its
  // level to silent.
  const std::vector<Case> cases{
      {"speech level", 0.3, std::nullopt, "good", nullptr},
      {"a quiet room", 0.005, std::nullopt, "low", nullptr},
      {"silence", 0.0, std::nullopt, "silent", nullptr},
      {"full scale", 1.0, std::nullopt, "clipping", nullptr},
      {"a stream that fails is silent whatever it carried", 0.3, "device unplugged", "silent",
       "the microphone stream failed mid-recording: device unplugged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveHost host;
    host.default_input = std::make_shared<LiveMicrophone>("Desk Mic", sine(c.amplitude), c.fault);
    host.devices = {host.default_input};
    MicRig rig(host);
    CapturedStderr err;

    const json reply = rig.test();
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("level"), c.level);
    EXPECT_EQ(reply.at("problem"), c.problem);
    EXPECT_EQ(reply.at("note"), nullptr);
    EXPECT_NEAR(reply.at("rms").get<double>(), c.amplitude / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(reply.at("peak").get<double>(), c.amplitude, 0.01);
    // Pins the reply to the six fields checked above, so an added field fails here too.
    EXPECT_EQ(reply.size(), 6u);
    // The test must leave nothing behind: the phase is idle again, the temporary folder is empty
    // and the bridge has recorded no state.
    EXPECT_EQ(rig.core->phase(), Phase::idle);
    EXPECT_THAT(rig.temp_entries(), IsEmpty());
    EXPECT_THAT(rig.bridge->states(), IsEmpty());
  }
}

TEST(MicTest, AMissingMicrophoneIsNotedAndTheDefaultHeard) {
  LiveHost host;
  host.default_input = std::make_shared<LiveMicrophone>("Desk Mic", sine(0.3));
  host.devices = {host.default_input};
  Settings settings;
  settings.inputDeviceId = "USB Headset";
  settings.inputDeviceLabel = "USB Headset";
  MicRig rig(host, settings);
  CapturedStderr err;
  const json reply = rig.test();
  EXPECT_EQ(reply.at("level"), "good");
  // Stops here if the note is null, because reading it as a string on the next line would throw.
  ASSERT_TRUE(reply.at("note").is_string());
  EXPECT_THAT(reply.at("note").get<std::string>(), HasSubstr("USB Headset"));
  EXPECT_EQ(reply.at("note"), *microphone_fallback_note());
}

TEST(MicTest, WithoutAMicrophoneItSaysSoAndCleansUp) {
  LiveHost host;
  MicRig rig(host);
  EXPECT_EQ(rig.test(), json({{"ok", false},
                              {"error", "no microphone found — is one connected and allowed?"}}));
  EXPECT_EQ(rig.core->phase(), Phase::idle);
  EXPECT_THAT(rig.temp_entries(), IsEmpty());
}

// A refused test must also leave the phase as it found it; resetting it to idle would hide the
// dictation that is still running.
TEST(MicTest, ADictationInProgressKeepsTheTestOut) {
  for (Phase phase : {Phase::recording, Phase::transcribing}) {
    SCOPED_TRACE(std::string(phase_name(phase)));
    LiveHost host;
    MicRig rig(host);
    rig.core->set_phase(phase);
    EXPECT_EQ(
        rig.test(),
        json({{"ok", false}, {"error", "dictation is in progress — try again when it is idle"}}));
    EXPECT_EQ(rig.core->phase(), phase);
  }
}

// The recording goes to a fresh folder only this user can enter, into a file the test itself
// created; a link planted where a fixed name would have been is never followed.
TEST(MicTest, TheRecordingGoesToAPrivateFileNeverToAPlantedOne) {
  testkit::TempDir temp;
  testkit::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const std::string name = "quillet-mictest-" + std::to_string(::getpid()) + ".wav";
  const fs::path victim = temp / "victim.txt";
  testkit::write_file(victim, "precious");
  fs::create_symlink(victim, temp / name);

  CoreRig rig;
  struct Seen {
    fs::path path;
    fs::perms folder_perms;
    bool folder_is_link;
    bool file_is_regular;
    std::uintmax_t size;
    bool phase_busy;
  };
  std::optional<Seen> seen;
  // The facts are gathered while the recorder is being started, because the folder is gone once
  // mic_test returns. symlink_status looks at the entry itself, whereas status would follow a link
  // and describe its target.
  rig.recorder.on_start = [&](const fs::path& path) {
    seen = Seen{path,
                fs::status(path.parent_path()).permissions(),
                fs::is_symlink(fs::symlink_status(path.parent_path())),
                fs::is_regular_file(fs::symlink_status(path)),
                fs::file_size(path),
                rig.core->phase() == Phase::transcribing};
  };
  const json reply = rig.run(mic_test(rig.core));
  EXPECT_EQ(reply.at("ok"), true);

  // Proves the hook ran before its result is dereferenced.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->path.filename(), name);
  EXPECT_EQ(seen->path.parent_path().parent_path(), temp.path());
  EXPECT_THAT(seen->path.parent_path().filename().string(),
              ::testing::StartsWith("quillet-mictest-"));
  // The mask drops special bits such as set-group-ID, leaving only the read, write and execute
  // bits to compare with 0700.
  EXPECT_EQ(seen->folder_perms & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(seen->folder_is_link);
  EXPECT_TRUE(seen->file_is_regular);
  // The file already exists and is empty when the recorder gets its path.
  EXPECT_EQ(seen->size, 0u);
  // While recording, the test holds the transcribing phase, one of the two that turn another test
  // away.
  EXPECT_TRUE(seen->phase_busy);
  EXPECT_FALSE(fs::exists(seen->path.parent_path()));
  EXPECT_EQ(testkit::read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp / name)));
  EXPECT_EQ(rig.core->phase(), Phase::idle);
}

TEST(MicTest, TheLevelVerdictInOrder) {
  struct Case {
    float rms, peak;
    bool error;
    std::string level;
  };
  // Rows overlap on purpose to fix the precedence. An error beats a good signal, silence beats
  // clipping (RMS 0.0009 with peak 0.99), and clipping beats low (RMS 0.005 with peak 0.985). The
  // last two rows sit on the edges: 0.01 already counts as good, and 0.001 is low, no longer
  // silent.
  const std::vector<Case> cases{
      {0.2f, 0.5f, true, "silent"},        {0.0009f, 0.99f, false, "silent"},
      {0.005f, 0.985f, false, "clipping"}, {0.005f, 0.5f, false, "low"},
      {0.01f, 0.5f, false, "good"},        {0.001f, 0.002f, false, "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rms) + " / " + std::to_string(c.peak));
    Recording r;
    r.rms = c.rms;
    r.peak = c.peak;
    if (c.error) {
      r.error = "the microphone stream failed mid-recording: x";
    }
    EXPECT_EQ(mic_test_level(r), c.level);
  }
}

}  // namespace
}  // namespace quillet::coretest
