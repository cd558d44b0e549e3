// A recording as it may lie on disk after a crash or a hand edit: the reader must fail cleanly
// or read it, and the header repair may touch the two size fields and nothing else. The repaired
// file goes through the reader again, as the launch repair and a retry do.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/wav_reader.h"
#include "recorder/wav_header_repair.h"

namespace {

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quillet-fuzz-wav-" + std::to_string(::getpid()));
  return path;
}

void read_through(const std::filesystem::path& path) {
  auto reader = quillet::WavReader::open(path);
  if (!reader) {
    return;
  }
  auto samples = reader->read_samples();
  if (samples && samples->size() != reader->sample_count()) {
    std::abort();
  }
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  const auto& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(original.data(), static_cast<std::streamsize>(original.size()));
    if (!out) {
      std::abort();
    }
  }
  read_through(path);

  const bool repaired = quillet::repair_wav_header(path);
  std::ifstream in(path, std::ios::binary);
  const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (after.size() != original.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    const bool size_field = (i >= 4 && i < 8) || (i >= 40 && i < 44);
    if (!size_field && after[i] != original[i]) {
      std::abort();
    }
  }
  if (repaired && (u32_at(after, 40) != after.size() - 44 || after.size() <= 44)) {
    std::abort();
  }
  read_through(path);
  return 0;
}
