#pragma once
// A PulseAudio server of the test's own: a virtual microphone fed through a null sink, and a
// speaker sink whose monitor the test can record. Every rig has its own runtime folder and
// socket, so tests run side by side; this process's audio goes to the rig while it lives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "background_program.h"
#include "testkit.h"

namespace quillet::testkit {

struct RigOptions {
  unsigned mic_rate = 16000;
  unsigned mic_channels = 1;
  unsigned speaker_rate = 48000;
  unsigned speaker_channels = 2;
};

// The modules of one extra virtual microphone, for taking it away again.
struct RigMicrophone {
  std::string sink;  // play into this to speak into the microphone
  std::vector<std::string> modules;
};

class PulseRig {
 public:
  explicit PulseRig(RigOptions options = {});
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  static constexpr const char* MIC_SINK = "vmic_sink";
  static constexpr const char* MIC_NAME = "Virtual Microphone";
  static constexpr const char* SPEAKER_NAME = "Speaker";

  const std::string& server() const { return server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What a child process needs to talk to this server.
  EnvList client_env() const { return {{"PULSE_SERVER", server_}}; }

  // Runs pactl on this server; throws when it fails. Answers its standard output.
  std::string pactl(const std::vector<std::string>& args);

  // One more virtual microphone called `name`, fed through a null sink `sink`.
  RigMicrophone add_microphone(const std::string& sink, const std::string& name,
                               unsigned rate = 16000, unsigned channels = 1);
  void remove_microphone(const RigMicrophone& mic);

  // Plays a sound file into a sink and returns when it has been played.
  void play(const std::filesystem::path& file, const std::string& sink = MIC_SINK);
  // The same, in the background.
  std::unique_ptr<BackgroundProgram> start_playing(const std::filesystem::path& file,
                                                   const std::string& sink = MIC_SINK);

  // Records a source as raw signed 16-bit samples into `file` until the child is stopped.
  std::unique_ptr<BackgroundProgram> start_recording(const std::string& source,
                                                     const std::filesystem::path& file,
                                                     unsigned rate, unsigned channels);

  // Ends the server now (it also ends with the rig).
  void kill_server();

 private:
  void wait_until_ready(std::chrono::seconds limit);
  void wait_until_prompt(std::chrono::seconds limit);

  TempDir dir_;
  std::string server_;
  std::unique_ptr<BackgroundProgram> daemon_;
  ScopedEnv env_;
};

// Speech from espeak-ng into a WAV file (22.05 kHz mono); throws when it fails.
void speak_to_file(const std::string& text, const std::filesystem::path& file);

// The sound file the tests speak into the microphone: jfk.wav, 16 kHz mono, 11 s.
std::filesystem::path jfk_wav();

}  // namespace quillet::testkit
