/*
 * Takes exclusive flock locks on files and folders, each tied to an open descriptor that a
 * LockedFile owns and closes when it is destroyed or assigned over. A lock is gained by creating a
 * new file, by trying an existing file or folder, or by waiting for a folder; the holder can then
 * rewrite the file, read its date and compare it with a path. The lock is advisory, so it holds
 * off just those who also use flock. It belongs to the opened file and not to its name, which is
 * why named_by exists.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quillet::platform {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

Error errno_error(int e) {
  return make_error(std::strerror(e));
}

system_clock::time_point from_timespec(const timespec& t) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Returns 0 once locked; otherwise errno is left for the caller, EWOULDBLOCK meaning that another
// open of the same file holds the lock.
int lock_nb(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<LockedFile> LockedFile::create_new(const fs::path& path, bool& existed) {
  existed = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    existed = errno == EEXIST;
    return errno_error(errno);
  }
  // From here `file` owns the descriptor, so an early return closes it; the error is built from
  // errno before that close can change it.
  LockedFile file(fd);
  // A fresh file nobody else has opened yet, unless a rival opened it in this instant: then it
  // is theirs.
  if (lock_nb(fd) != 0) {
    existed = true;
    return errno_error(errno);
  }
  return file;
}

// Takes the lock of a descriptor just opened (`fd` < 0: the open failed, with errno), or answers
// nothing when someone else holds it.
Result<std::optional<LockedFile>> LockedFile::try_lock_opened(int fd) {
  if (fd < 0) {
    return errno_error(errno);
  }
  LockedFile file(fd);
  if (lock_nb(fd) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::optional<LockedFile>();
    }
    return errno_error(errno);
  }
  return std::optional<LockedFile>(std::move(file));
}

Result<std::optional<LockedFile>> LockedFile::lock_existing(const fs::path& path) {
  return try_lock_opened(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
}

// Blocks for as long as another holder keeps the folder, while try_lock_folder answers with an
// empty optional at once.
Result<LockedFile> LockedFile::lock_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno_error(errno);
  }
  LockedFile file(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return errno_error(errno);
  }
  return file;
}

Result<std::optional<LockedFile>> LockedFile::try_lock_folder(const fs::path& folder) {
  return try_lock_opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
LockedFile::LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<system_clock::time_point> LockedFile::modified() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return errno_error(errno);
  }
  return from_timespec(st.st_mtim);
}

Status LockedFile::rewrite(std::string_view content) const {
  if (::ftruncate(fd_, 0) != 0) {
    return errno_error(errno);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    // Writing at explicit offsets leaves the descriptor's own position alone, so a second rewrite
    // starts at 0 again; a short write goes on from `done`.
    const ssize_t n =
        ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // An empty rewrite still has to date the file.
  ::futimens(fd_, nullptr);
  return {};
}

bool LockedFile::named_by(const fs::path& path) const {
  // Device and inode together identify a file. lstat makes a symbolic link at `path` count as
  // itself, not as its target, and a path that is gone gives false.
  struct stat mine {};
  struct stat there {};
  return ::fstat(fd_, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

Result<system_clock::time_point> modified_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno_error(errno);
  }
  return from_timespec(st.st_mtim);
}

Status set_modified_time(const fs::path& path, system_clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // Division rounds towards zero, but tv_nsec may not be negative: 1.5 s before 1970 gives -1 s
  // and -500000000 ns, which becomes -2 s and +500000000 ns.
  if (ns % 1000000000 < 0) {
    times[0].tv_sec = times[1].tv_sec = times[0].tv_sec - 1;
    times[0].tv_nsec = times[1].tv_nsec = times[0].tv_nsec + 1000000000;
  }
  // Sets access and modification time alike, and dates a link itself, just as modified_time reads
  // it.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno_error(errno);
  }
  return {};
}

}  // namespace quillet::platform
