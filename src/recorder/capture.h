#pragma once
// The capture path: what the stream's callbacks do with each buffer and each stream error.
//
// Every frame is averaged to one 16-bit sample and written to the WAV file at once; the running
// level figures are kept beside it. Both run on the audio library's capture thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "recorder/wav_writer.h"

namespace quillet {

struct CaptureStats {
  explicit CaptureStats(std::uint32_t rate) : sample_rate(rate) {}

  std::mutex levels_mutex;  // guards sum_sq, frames and peak
  double sum_sq = 0.0;
  std::uint64_t frames = 0;
  float peak = 0.0f;

  std::mutex error_mutex;
  std::optional<std::string> first_error;

  const std::uint32_t sample_rate;
  std::atomic<bool> capped{false};
};

// The open writer, shared by the recorder thread and the data callback; empty once stopped.
struct WriterSlot {
  std::mutex mutex;
  std::optional<WavWriter> writer;
};

// What one capture's data callback is bound to.
struct CaptureSink {
  std::shared_ptr<WriterSlot> slot;
  std::shared_ptr<CaptureStats> stats;
  std::uint16_t channels = 1;
  std::uint32_t cap_seconds = 600;
};

template <class T>
using SampleConverter = std::int16_t (*)(T);

// One buffer of interleaved samples. A trailing group shorter than the channel count is a frame
// of its own. Nothing more is written or counted once `cap_seconds` × rate frames are in.
template <class T>
void on_capture_data(std::span<const T> buffer, const CaptureSink& sink,
                     SampleConverter<T> convert);

void on_capture_error(CaptureStats& stats, const std::string& text);

}  // namespace quillet
