#pragma once
// Exclusive advisory locks on files (flock on Linux), taken without waiting. The lock belongs to
// the open file, not to the process: a second open of the same file, in this process or another,
// cannot take it while the first lives, and the system drops it when the file is closed, also
// when its process is killed. So a lock that can be taken has no living holder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace quillet::platform {

class LockedFile {
 public:
  // Creates `path` (mode 0644), failing when anything is there already, and locks it.
  // `existed` tells that failure apart from the others.
  static Result<LockedFile> create_new(const std::filesystem::path& path, bool& existed);
  // Opens the existing file (read and write, no symbolic link followed) and tries its lock:
  // nothing when another open file holds it.
  static Result<std::optional<LockedFile>> lock_existing(const std::filesystem::path& path);
  // Opens a folder and takes its lock, waiting for it; for short critical sections only.
  static Result<LockedFile> lock_folder(const std::filesystem::path& folder);
  // The same without waiting: nothing when it is held.
  static Result<std::optional<LockedFile>> try_lock_folder(const std::filesystem::path& folder);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();  // closes the file, which drops the lock

  // The file's last-modified time, read through the open file.
  Result<std::chrono::system_clock::time_point> modified() const;
  // Replaces the whole content through the open file (which also dates it now); the file is
  // written even when its name was removed meanwhile.
  Status rewrite(std::string_view content) const;
  // Whether `path` still names this very file (not one created there since).
  bool named_by(const std::filesystem::path& path) const;

 private:
  explicit LockedFile(int fd) : fd_(fd) {}
  static Result<std::optional<LockedFile>> try_lock_opened(int fd);
  int fd_ = -1;
};

// The last-modified time of whatever `path` names, without following a symbolic link.
Result<std::chrono::system_clock::time_point> modified_time(const std::filesystem::path& path);
// Sets the last-modified (and access) time of `path`.
Status set_modified_time(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point when);

}  // namespace quillet::platform
