/*
 * Turns the stream's raw buffers into mono 16-bit samples in the open WAV file and keeps running
 * totals for the level figures. Buffers arrive in on_capture_data, which holds the writer slot's
 * mutex and, inside it, the levels mutex; taking the two in the opposite order elsewhere could
 * deadlock. Write failures and stream errors both end in keep_first_error, under a third mutex.
 */
#include "recorder/capture.h"

#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace quillet {

namespace {

void keep_first_error(CaptureStats& stats, const std::string& text) {
  std::lock_guard lock(stats.error_mutex);
  if (!stats.first_error) {
    stats.first_error = fmt::format("the microphone stream failed mid-recording: {}", text);
  }
}

}  // namespace

template <class T>
void on_capture_data(std::span<const T> buffer, const CaptureSink& sink,
                     SampleConverter<T> convert) {
  CaptureStats& stats = *sink.stats;
  if (stats.capped.load()) {
    return;
  }
  std::optional<std::string> write_error;
  {
    std::lock_guard writer_lock(sink.slot->mutex);
    // An empty slot means the capture was stopped, so a late buffer is dropped. The lock is held
    // for the whole buffer, so the writer cannot be taken away between two frames.
    if (!sink.slot->writer) {
      return;
    }
    WavWriter& writer = *sink.slot->writer;
    std::lock_guard levels_lock(stats.levels_mutex);
    // 48000 Hz and 600 seconds give 28800000 frames; the 64-bit operand keeps the product from
    // wrapping at 32 bits.
    const std::uint64_t limit = std::uint64_t{stats.sample_rate} * sink.cap_seconds;
    // With 0 channels the loop would never advance and the average would divide by zero.
    const std::size_t channels = std::max<std::size_t>(sink.channels, 1);
    for (std::size_t start = 0; start < buffer.size(); start += channels) {
      // The flag needs a frame beyond the limit: a recording of exactly `limit` frames is not
      // capped.
      if (stats.frames >= limit) {
        stats.capped.store(true);
        break;
      }
      const std::size_t count = std::min(channels, buffer.size() - start);
      std::int32_t sum = 0;
      for (std::size_t k = 0; k < count; ++k) {
        sum += convert(buffer[start + k]);
      }
      // The divisor is made signed because an unsigned one would turn a negative sum into a huge
      // positive number. Stereo samples 100 and -103 give -3 / 2 = -1, rounded towards zero.
      const auto s = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(count));
      // Only frames that the writer took are counted: a file that could not be written to the
      // end must not pass for a complete recording.
      if (auto written = writer.write_sample(s); !written) {
        stats.frames = writer.frames_written();
        write_error = written.error();
        break;
      }
      const float h = static_cast<float>(s) / 32768.0f;
      stats.sum_sq += static_cast<double>(h * h);
      stats.frames += 1;
      stats.peak = std::max(stats.peak, std::fabs(h));
    }
  }
  if (write_error) {
    keep_first_error(stats, *write_error);
  }
}

void on_capture_error(CaptureStats& stats, const std::string& text) {
  platform::log_line("capture error: " + text);
  keep_first_error(stats, text);
}

// The template's body is in this file, so other files can link only against the sample types
// instantiated here.
template void on_capture_data<std::int8_t>(std::span<const std::int8_t>, const CaptureSink&,
                                           SampleConverter<std::int8_t>);
template void on_capture_data<std::int16_t>(std::span<const std::int16_t>, const CaptureSink&,
                                            SampleConverter<std::int16_t>);
template void on_capture_data<std::int32_t>(std::span<const std::int32_t>, const CaptureSink&,
                                            SampleConverter<std::int32_t>);
template void on_capture_data<std::int64_t>(std::span<const std::int64_t>, const CaptureSink&,
                                            SampleConverter<std::int64_t>);
template void on_capture_data<std::uint8_t>(std::span<const std::uint8_t>, const CaptureSink&,
                                            SampleConverter<std::uint8_t>);
template void on_capture_data<std::uint16_t>(std::span<const std::uint16_t>, const CaptureSink&,
                                             SampleConverter<std::uint16_t>);
template void on_capture_data<std::uint32_t>(std::span<const std::uint32_t>, const CaptureSink&,
                                             SampleConverter<std::uint32_t>);
template void on_capture_data<std::uint64_t>(std::span<const std::uint64_t>, const CaptureSink&,
                                             SampleConverter<std::uint64_t>);
template void on_capture_data<float>(std::span<const float>, const CaptureSink&,
                                     SampleConverter<float>);
template void on_capture_data<double>(std::span<const double>, const CaptureSink&,
                                      SampleConverter<double>);

}  // namespace quillet
