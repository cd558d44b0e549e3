#pragma once
// The two short tones that mark a dictation's start and stop: linear sine sweeps synthesised at
// run time and played on the default output device, each on a thread of its own, so that a
// dictation never waits for a sound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace quillet {

struct Cue {
  float start_hz;
  float end_hz;  // reached at the end
  std::uint32_t duration_ms;
};

inline constexpr Cue START_CUE{740.0f, 1046.0f, 120};
inline constexpr Cue STOP_CUE{784.0f, 440.0f, 130};

// Sample count and fade length at `rate`, worked out in single precision as the sound is.
std::size_t cue_sample_count(const Cue& cue, std::uint32_t rate);
std::size_t cue_fade_length(std::size_t sample_count, std::uint32_t rate);

// The mono sweep, with an 8 ms fade at each end (shorter for a very short sound).
std::vector<float> synthesize_cue(const Cue& cue, std::uint32_t rate);

// What the output stream's data callback holds while a cue plays.
struct CuePlayback {
  std::shared_ptr<const std::vector<float>> samples;
  std::shared_ptr<std::atomic<std::size_t>> next_frame;
  std::uint16_t channels = 1;
};

// Fills one interleaved buffer: every channel of a frame carries the same sample, and silence
// follows the last one.
void write_cue_samples(std::span<float> out, const CuePlayback& playback);
void write_cue_samples(std::span<std::int16_t> out, const CuePlayback& playback);
void write_cue_samples(std::span<std::uint16_t> out, const CuePlayback& playback);

void on_cue_output_error(const std::string& text);

// Plays the cue and returns when it is over (its length plus 90 ms). Fails silently.
void play_cue(const Cue& cue, platform::AudioHost& host = platform::audio_host());

// Plays cues on threads of its own, and waits for the ones still playing when it goes. A cue's
// thread talks to the sound server through its client library, which reads the environment as
// it connects; a thread still running after its owner went would race whatever the process does
// next, a change of its environment included, so none is left running.
class CuePlayer {
 public:
  explicit CuePlayer(platform::AudioHost& host = platform::audio_host()) : host_(host) {}
  ~CuePlayer();
  CuePlayer(const CuePlayer&) = delete;
  CuePlayer& operator=(const CuePlayer&) = delete;

  // Starts the cue and returns at once; without a thread there is no sound, and nothing to say.
  void play(const Cue& cue);

 private:
  struct Playing {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> over;
  };

  platform::AudioHost& host_;
  std::mutex mutex_;
  std::vector<Playing> playing_;
};

}  // namespace quillet
