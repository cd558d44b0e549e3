/*
 * Synthesizes a short tone gliding from one frequency to another and plays it on the default
 * output device. play_cue renders the whole cue at the device's rate, then a callback copies it
 * out sample by sample, keeping its place in a shared atomic counter. Because play_cue blocks
 * until the sound is over, CuePlayer gives each cue its own thread, joining finished ones on the
 * next play and the rest on destruction. A device or stream that cannot be had means silence, not
 * an error to the caller.
 */
#include "sound/cue.h"

#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace quillet {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float AMPLITUDE = 0.22f;
constexpr float FADE_SECONDS = 0.008f;
// The device's own buffer still holds the tail of the sound when the last sample is handed out.
constexpr std::uint32_t TAIL_MS = 90;

// Spreads one mono sample over all channels of a frame: 512 slots with 2 channels use up 256
// samples. Past the end of the cue it writes silence, since the device may go on asking.
template <class T, class Convert>
void fill(std::span<T> out, const CuePlayback& playback, Convert convert) {
  // A channel count of 0 would keep the loop from ever advancing.
  const std::size_t channels = std::max<std::size_t>(playback.channels, 1);
  const auto& samples = *playback.samples;
  for (std::size_t start = 0; start < out.size(); start += channels) {
    const std::size_t k = playback.next_frame->fetch_add(1);
    const T v = convert(k < samples.size() ? samples[k] : 0.0f);
    const std::size_t end = std::min(out.size(), start + channels);
    for (std::size_t i = start; i < end; ++i) {
      out[i] = v;
    }
  }
}

// The clamp comes first because converting a float outside the integer's range is undefined.
std::int16_t to_i16(float v) {
  return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

// Silence is 32768: the signed value with its top bit flipped.
std::uint16_t to_u16(float v) {
  // 1.0 becomes 65535 and -1.0 becomes 1.
  return static_cast<std::uint16_t>(static_cast<int>(to_i16(v)) + 32768);
}

template <class T>
platform::RenderCallback render_callback(CuePlayback playback) {
  return [playback = std::move(playback)](void* data, std::size_t samples) {
    write_cue_samples(std::span<T>(static_cast<T*>(data), samples), playback);
  };
}

}  // namespace

std::size_t cue_sample_count(const Cue& cue, std::uint32_t rate) {
  // 100 ms at 48000 Hz gives 4800 samples; a fraction is cut off.
  const float n = static_cast<float>(cue.duration_ms) * static_cast<float>(rate) / 1000.0f;
  return static_cast<std::size_t>(n);
}

std::size_t cue_fade_length(std::size_t sample_count, std::uint32_t rate) {
  auto f = static_cast<std::size_t>(FADE_SECONDS * static_cast<float>(rate));
  // Half the cue at most, so that fade-in and fade-out do not overlap; at 48000 Hz the full fade
  // is 384 samples. The result is at least 1 because synthesize_cue divides by it.
  f = std::min(f, sample_count / 2);
  return f == 0 ? 1 : f;
}

std::vector<float> synthesize_cue(const Cue& cue, std::uint32_t rate) {
  const std::size_t n = cue_sample_count(cue, rate);
  const std::size_t f = cue_fade_length(n, rate);
  const float nf = static_cast<float>(n);
  const float ff = static_cast<float>(f);
  const float rate_f = static_cast<float>(rate);
  std::vector<float> samples(n);
  float p = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Starts exactly at start_hz and ends one step short of end_hz, as i / n stays below 1.
    const float freq = (static_cast<float>(i) / nf) * (cue.end_hz - cue.start_hz) + cue.start_hz;
    // The phase moves before the sample is taken, so the first sample already has one step.
    p = p + (freq * TWO_PI) / rate_f;
    float s = std::sin(p) * AMPLITUDE;
    if (i < f) {
      s = s * (static_cast<float>(i) / ff);
    }
    // The factor falls from 1 at sample n - f to 1 / f at the last one.
    if (i >= n - f) {
      s = s * (static_cast<float>(n - i) / ff);
    }
    samples[i] = s;
  }
  return samples;
}

void write_cue_samples(std::span<float> out, const CuePlayback& playback) {
  fill(out, playback, [](float v) { return v; });
}

void write_cue_samples(std::span<std::int16_t> out, const CuePlayback& playback) {
  fill(out, playback, to_i16);
}

void write_cue_samples(std::span<std::uint16_t> out, const CuePlayback& playback) {
  fill(out, playback, to_u16);
}

void on_cue_output_error(const std::string& text) {
  platform::log_line("cue output error: " + text);
}

void play_cue(const Cue& cue, platform::AudioHost& host) {
  auto device = host.default_output_device();
  if (!device) {
    return;
  }
  auto config = device->default_output_config();
  if (!config) {
    return;
  }
  if (cue_sample_count(cue, config->sample_rate) == 0) {
    return;
  }

  // Samples and position sit behind shared pointers, so copies of the callback continue from the
  // same place.
  CuePlayback playback{
      std::make_shared<const std::vector<float>>(synthesize_cue(cue, config->sample_rate)),
      std::make_shared<std::atomic<std::size_t>>(0), config->channels};
  platform::RenderCallback callback;
  switch (config->format) {
    case platform::SampleFormat::f32:
      callback = render_callback<float>(std::move(playback));
      break;
    case platform::SampleFormat::i16:
      callback = render_callback<std::int16_t>(std::move(playback));
      break;
    case platform::SampleFormat::u16:
      callback = render_callback<std::uint16_t>(std::move(playback));
      break;
    default:
      return;
  }

  auto stream = device->build_output_stream(*config, std::move(callback), on_cue_output_error);
  if (!stream) {
    return;
  }
  if (!(*stream)->play()) {
    return;
  }
  // The stream is a local and ends with this function, so the wait keeps it alive: a 100 ms cue
  // holds the thread for 190 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(cue.duration_ms + TAIL_MS));
}

CuePlayer::~CuePlayer() {
  std::lock_guard lock(mutex_);
  // Waits for cues still sounding, as their threads use the host.
  for (auto& p : playing_) {
    p.thread.join();
  }
}

void CuePlayer::play(const Cue& cue) {
  std::lock_guard lock(mutex_);
  // The threads of cues that are over are joined here, so that a long session does not collect
  // them; joining one of those waits for nothing but its exit.
  std::erase_if(playing_, [](Playing& p) {
    if (!p.over->load()) {
      return false;
    }
    p.thread.join();
    return true;
  });
  // Room is made before the thread starts: if push_back had to allocate and threw, destroying the
  // still joinable thread would terminate the process.
  playing_.reserve(playing_.size() + 1);
  auto over = std::make_shared<std::atomic<bool>>(false);
  try {
    // The cue is copied, but the host is only referenced and must outlive the thread.
    std::thread thread([&host = host_, cue, over] {
      play_cue(cue, host);
      over->store(true);
    });
    playing_.push_back({std::move(thread), std::move(over)});
  } catch (const std::system_error&) {
    // No thread, no sound; the dictation goes on.
  }
}

}  // namespace quillet
