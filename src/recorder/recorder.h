#pragma once
// The recorder thread, "ql-recorder": the one owner of the microphone. Callers talk to it only
// through its command channel; a Start names the WAV file and the configured microphone, a Stop
// ends the capture and answers the Recording.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/audio.h"
#include "platform/result.h"
#include "recorder/device_choice.h"
#include "runtime/channel.h"

namespace quillet {

// Why a start found nothing to record from: no capture endpoint, or no sound server to ask.
inline constexpr const char* NO_MICROPHONE = "no microphone found — is one connected and allowed?";
inline constexpr const char* SOUND_SERVER_UNREACHABLE =
    "the sound server is not reachable — start PulseAudio or PipeWire for this user, then try "
    "again";

// A recording stops being written after 10 minutes at the device's rate.
inline constexpr std::uint32_t RECORDING_CAP_SECONDS = 600;

struct Recording {
  std::filesystem::path wav;
  std::optional<std::string> error;  // the first mid-recording failure
  std::uint64_t duration_ms = 0;
  float rms = 0.0f;   // full scale is 1.0; 0 without frames
  float peak = 0.0f;  // the same scale
  bool capped = false;
};

struct RecorderCommand {
  struct Start {
    std::filesystem::path wav;
    std::optional<MicrophoneChoice> mic;  // absent: the system default
    runtime::ReplySender<Status> reply;
  };
  struct Stop {
    runtime::ReplySender<Result<Recording>> reply;
  };
  std::variant<Start, Stop> command;
};

using RecorderSender = runtime::Sender<RecorderCommand>;

struct RecorderOptions {
  platform::AudioHost* host = nullptr;  // nothing: the process's audio host
  std::uint32_t cap_seconds = RECORDING_CAP_SECONDS;
};

// The thread's body: handles one command at a time, in arrival order, until every sending end
// is gone; a capture still running then is stopped and its file finalised.
void recorder_thread_main(runtime::Receiver<RecorderCommand> commands,
                          RecorderOptions options = {});

// Blocking: send the command and wait, with no time limit, for the recorder's answer.
Status request_recorder_start(const RecorderSender& recorder, const std::filesystem::path& wav,
                              std::optional<MicrophoneChoice> mic);
Result<Recording> request_recorder_stop(const RecorderSender& recorder);

}  // namespace quillet
