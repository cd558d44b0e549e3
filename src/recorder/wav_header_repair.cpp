#include "recorder/wav_header_repair.h"

#include <cstdint>

#include "platform/file.h"

namespace quillet {

namespace {

bool write_u32_at(platform::File& file, std::uint64_t offset, std::uint32_t value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return !file.write_at(offset, bytes, 4);
}

}  // namespace

bool repair_wav_header(const std::filesystem::path& path) {
  std::uint64_t len = 0;
  std::uint32_t data_size = 0;
  {
    platform::File in;
    if (in.open(path, platform::FileMode::read) || in.size(len)) {
      return false;
    }
    if (len < 45) {
      return false;  // a header alone holds no audio
    }
    unsigned char field[4];
    // Reading proves the file can be read at all (a folder opens, but does not read).
    if (in.read_at(40, field, 4)) {
      return false;
    }
    data_size = std::uint32_t{field[0]} | std::uint32_t{field[1]} << 8 |
                std::uint32_t{field[2]} << 16 | std::uint32_t{field[3]} << 24;
  }
  if (data_size == static_cast<std::uint32_t>(len - 44)) {
    return true;
  }

  // Only the two fields are written, in place: the samples are never rewritten, so a crash
  // during the repair cannot cost the recording.
  platform::File out;
  if (out.open(path, platform::FileMode::write_existing)) {
    return false;
  }
  if (!write_u32_at(out, 4, static_cast<std::uint32_t>(len - 8))) {
    return false;
  }
  if (!write_u32_at(out, 40, static_cast<std::uint32_t>(len - 44))) {
    return false;
  }
  return !out.close();
}

}  // namespace quillet
