#pragma once
// The recording file: a 44-byte canonical header (mono, 16-bit integer PCM) and the samples.
//
// The header goes to disk at creation with both size fields at 0, and the samples follow in
// 8 KiB writes, so a file left by a crash has a valid body that the header repair can mend. The
// sizes are written at finalisation, which also happens when a writer is dropped unfinished.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/result.h"

namespace quillet {

inline constexpr std::size_t WAV_HEADER_SIZE = 44;

class WavWriter {
 public:
  // Creates the file, or truncates it when it exists.
  static Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // The first write that fails is the last one tried: every later sample fails with the same
  // text, and the samples still buffered at that moment are lost.
  Status write_sample(std::int16_t sample);

  // Writes what is buffered, sets both size fields and closes the file. After a failed write the
  // sizes describe the samples that did reach the file.
  Status finalize();

  // Samples that have reached the file.
  std::uint64_t frames_written() const { return data_bytes_ / 2; }

 private:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  explicit WavWriter(platform::File file);
  std::error_code flush_buffer();

  platform::File file_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t data_bytes_ = 0;
  std::optional<std::string> failed_;
};

}  // namespace quillet
