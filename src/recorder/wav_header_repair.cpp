#include "recorder/wav_header_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace quillet {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool pwrite_u32(int fd, off_t offset, std::uint32_t value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return ::pwrite(fd, bytes, 4, offset) == 4;
}

}  // namespace

bool repair_wav_header(const std::filesystem::path& path) {
  std::uint64_t len = 0;
  std::uint32_t data_size = 0;
  {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
      return false;
    len = static_cast<std::uint64_t>(st.st_size);
    if (len < 45)
      return false;  // a header alone holds no audio
    unsigned char field[4];
    // Reading proves the file can be read at all (a folder opens, but does not read).
    if (::pread(in.get(), field, 4, 40) != 4)
      return false;
    data_size = std::uint32_t{field[0]} | std::uint32_t{field[1]} << 8 |
                std::uint32_t{field[2]} << 16 | std::uint32_t{field[3]} << 24;
  }
  if (data_size == static_cast<std::uint32_t>(len - 44))
    return true;

  // Only the two fields are written, in place: the samples are never rewritten, so a crash
  // during the repair cannot cost the recording.
  Fd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.get() < 0)
    return false;
  if (!pwrite_u32(out.get(), 4, static_cast<std::uint32_t>(len - 8)))
    return false;
  if (!pwrite_u32(out.get(), 40, static_cast<std::uint32_t>(len - 44)))
    return false;
  return out.close();
}

}  // namespace quillet
