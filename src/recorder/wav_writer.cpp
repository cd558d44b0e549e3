#include "recorder/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillet {

namespace {

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void header(unsigned char* h, std::uint32_t sample_rate) {
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 0);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, 1);  // one channel
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);
}

bool write_all(int fd, const unsigned char* data, std::size_t size, std::uint64_t* written) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (written)
      *written += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool pwrite_u32(int fd, off_t offset, std::uint32_t value) {
  unsigned char bytes[4];
  put_u32(bytes, value);
  return ::pwrite(fd, bytes, 4, offset) == 4;
}

}  // namespace

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return make_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  unsigned char h[WAV_HEADER_SIZE];
  header(h, sample_rate);
  if (!write_all(fd, h, sizeof h, nullptr)) {
    const int e = errno;
    ::close(fd);
    return make_error(fmt::format("{}: {}", path.string(), std::strerror(e)));
  }
  return WavWriter(fd);
}

WavWriter::WavWriter(int fd) : fd_(fd), buffer_(new unsigned char[BUFFER_SIZE]) {}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      data_bytes_(std::exchange(other.data_bytes_, 0)),
      failed_(std::move(other.failed_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      (void)finalize();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
    data_bytes_ = std::exchange(other.data_bytes_, 0);
    failed_ = std::move(other.failed_);
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (fd_ >= 0)
    (void)finalize();
}

Status WavWriter::write_sample(std::int16_t sample) {
  if (failed_)
    return make_error(*failed_);
  if (fd_ < 0)
    return make_error("write wav: the file is already closed");
  put_u16(buffer_.get() + used_, static_cast<std::uint16_t>(sample));
  used_ += 2;
  if (used_ == BUFFER_SIZE) {
    if (const int e = flush_buffer(); e != 0) {
      failed_ = fmt::format("write wav: {}", std::strerror(e));
      return make_error(*failed_);
    }
  }
  return {};
}

int WavWriter::flush_buffer() {
  const std::size_t size = std::exchange(used_, 0);
  return write_all(fd_, buffer_.get(), size, &data_bytes_) ? 0 : errno;
}

Status WavWriter::finalize() {
  if (fd_ < 0)
    return {};
  if (!failed_ && used_ > 0) {
    if (const int e = flush_buffer(); e != 0) {
      close_fd();
      return make_error(fmt::format("finalize wav: {}", std::strerror(e)));
    }
  }
  // A write cut short mid-sample leaves half a sample; the file keeps whole ones only.
  if (data_bytes_ % 2 != 0) {
    data_bytes_ -= 1;
    if (::ftruncate(fd_, static_cast<off_t>(WAV_HEADER_SIZE + data_bytes_)) != 0) {
      const int e = errno;
      close_fd();
      return make_error(fmt::format("finalize wav: {}", std::strerror(e)));
    }
  }
  const auto data_size = static_cast<std::uint32_t>(data_bytes_);
  if (!pwrite_u32(fd_, 4, data_size + 36) || !pwrite_u32(fd_, 40, data_size)) {
    const int e = errno;
    close_fd();
    return make_error(fmt::format("finalize wav: {}", std::strerror(e)));
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0)
    return make_error(fmt::format("finalize wav: {}", std::strerror(errno)));
  return {};
}

void WavWriter::close_fd() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

}  // namespace quillet
