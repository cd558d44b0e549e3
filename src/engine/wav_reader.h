#pragma once
// Our own streaming WAV reader. The texts of its findings reach the user through the
// transcription's error, so they are fixed; see wav_reader.cpp for what each one means.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/result.h"

namespace quillet {

enum class WavSampleFormat : std::uint8_t { integer, ieee_float };

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;   // the bits that carry the sample
  std::uint16_t bytes_per_sample = 0;  // the bytes one sample occupies in the file
  WavSampleFormat format = WavSampleFormat::integer;
};

class WavReader {
 public:
  // Opens the file and parses the header up to the start of the samples. Fails with the
  // system's text when the file cannot be opened or read, "Ill-formed WAVE file: ..." for a
  // broken header and "The wave format of the file is not supported." for other encodings.
  static Result<WavReader> open(const std::filesystem::path& path);

  const WavSpec& layout() const { return spec_; }
  // Samples in the data chunk, all channels counted.
  std::uint64_t sample_count() const { return sample_count_; }

  // Reads every sample in file order, scaled to floats: 8-bit values are stored with an offset
  // of 128, other integers are signed, floats are taken as they are.
  Result<std::vector<float>> read_samples();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  WavReader(std::unique_ptr<std::FILE, FileCloser> file, WavSpec layout, std::uint64_t samples,
            std::uint64_t file_bytes);

  std::unique_ptr<std::FILE, FileCloser> file_;
  WavSpec spec_;
  std::uint64_t sample_count_ = 0;
  std::uint64_t file_bytes_ = 0;  // the file's size when opened: what the samples can fill at most
};

}  // namespace quillet
