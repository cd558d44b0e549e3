/*
 * Streams 16-bit samples into a WAV file through a memory buffer. create writes a header with zero
 * sizes, write_sample fills the buffer and flushes it when full, and finalize flushes the rest,
 * patches both sizes and closes the file. data_bytes_ counts what reached the file and is the
 * source of those sizes, while failed_ holds the first write error and blocks further samples. The
 * destructor and move assignment finalize a file that is still open, dropping the result.
 */
#include "recorder/wav_writer.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quillet {

namespace {

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Lowest byte first, as RIFF requires, whatever the byte order of the machine.
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

void header(unsigned char* h, std::uint32_t sample_rate) {
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 0);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, 1);  // one channel
  put_u32(h + 24, sample_rate);
  // Bytes per second at two bytes per frame: 16000 Hz gives 32000.
  put_u32(h + 28, sample_rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);
}

bool write_u32_at(platform::File& file, std::uint64_t offset, std::uint32_t value,
                  std::error_code& ec) {
  unsigned char bytes[4];
  put_u32(bytes, value);
  ec = file.write_at(offset, bytes, 4);
  return !ec;
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  platform::File file;
  if (const auto ec = file.open(path, platform::FileMode::create_or_truncate)) {
    return make_error(fmt::format("{}: {}", path.string(), ec.message()));
  }
  unsigned char h[WAV_HEADER_SIZE];
  header(h, sample_rate);
  if (const auto ec = file.write(h, sizeof h)) {
    // A disk that cannot take the header (full, over quota) would otherwise keep an empty or torn
    // file that no history entry names.
    (void)file.close();
    // The error_code overload does not throw on a failed removal, so the caller still gets the
    // write error.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return make_error(fmt::format("{}: {}", path.string(), ec.message()));
  }
  return WavWriter(std::move(file));
}

WavWriter::WavWriter(platform::File file)
    : file_(std::move(file)), buffer_(new unsigned char[BUFFER_SIZE]) {}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      data_bytes_(std::exchange(other.data_bytes_, 0)),
      failed_(std::move(other.failed_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // The file being replaced is finalized first; otherwise its size fields would stay 0.
    if (file_.is_open()) {
      (void)finalize();
    }
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    data_bytes_ = std::exchange(other.data_bytes_, 0);
    failed_ = std::move(other.failed_);
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (file_.is_open()) {
    (void)finalize();
  }
}

Status WavWriter::write_sample(std::int16_t sample) {
  // Tested before the open check, so a writer that failed and was then finalized still reports its
  // first error.
  if (failed_) {
    return make_error(*failed_);
  }
  if (!file_.is_open()) {
    return make_error("write wav: the file is already closed");
  }
  put_u16(buffer_.get() + used_, static_cast<std::uint16_t>(sample));
  used_ += 2;
  // Equality is enough: used_ grows by 2 and BUFFER_SIZE is even, so 4096 samples fill the buffer
  // exactly.
  if (used_ == BUFFER_SIZE) {
    if (const auto ec = flush_buffer()) {
      failed_ = fmt::format("write wav: {}", ec.message());
      return make_error(*failed_);
    }
  }
  return {};
}

std::error_code WavWriter::flush_buffer() {
  // Emptied before the write, so the buffer is free again whether or not the write succeeds.
  const std::size_t size = std::exchange(used_, 0);
  return file_.write(buffer_.get(), size, &data_bytes_);
}

Status WavWriter::finalize() {
  if (!file_.is_open()) {
    return {};
  }
  const auto fail = [this](const std::error_code& ec) {
    (void)file_.close();
    return make_error(fmt::format("finalize wav: {}", ec.message()));
  };
  if (!failed_ && used_ > 0) {
    if (const auto ec = flush_buffer()) {
      return fail(ec);
    }
  }
  // A write cut short mid-sample leaves half a sample; the file keeps whole ones only.
  if (data_bytes_ % 2 != 0) {
    // For example, 4097 bytes become 4096, and the file is cut to 4140 bytes with its header.
    data_bytes_ -= 1;
    if (const auto ec = file_.truncate(WAV_HEADER_SIZE + data_bytes_)) {
      return fail(ec);
    }
  }
  const auto data_size = static_cast<std::uint32_t>(data_bytes_);
  std::error_code ec;
  // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36: 1000 samples give a data
  // size of 2000 and a RIFF size of 2036.
  if (!write_u32_at(file_, 4, data_size + 36, ec) || !write_u32_at(file_, 40, data_size, ec)) {
    return fail(ec);
  }
  // Does not go through fail, which would close the file a second time.
  if (const auto closed = file_.close()) {
    return make_error(fmt::format("finalize wav: {}", closed.message()));
  }
  return {};
}

}  // namespace quillet
