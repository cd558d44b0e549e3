#pragma once
// Small helpers shared by the tests: temporary folders, scoped environment changes, file I/O.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testkit {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) environment variables for the scope and puts them back after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points LOCALAPPDATA and APPDATA (and the XDG folders) at folders inside `root`.
class IsolatedUserDirs {
 public:
  IsolatedUserDirs();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path local() const { return dir_ / "local"; }
  std::filesystem::path roaming() const { return dir_ / "roaming"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path saved_;
};

// Leaves the process without a free file handle for the scope, the way thousands of open
// connections would: the soft limit is lowered and every handle under it is taken.
class NoFileHandlesLeft {
 public:
  NoFileHandlesLeft();
  ~NoFileHandlesLeft();
  NoFileHandlesLeft(const NoFileHandlesLeft&) = delete;
  NoFileHandlesLeft& operator=(const NoFileHandlesLeft&) = delete;

 private:
  std::vector<int> taken_;
  unsigned long long soft_limit_ = 0;
};

// Lets the process start only `allowed` more threads for the scope, the way a system out of
// threads or memory refuses them: every thread started from now on asks for a large stack, and
// the address space is capped just above room for `allowed` of them. Threads started meanwhile
// keep running after the scope.
class ThreadsRefused {
 public:
  explicit ThreadsRefused(int allowed = 0);
  ~ThreadsRefused();
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;

 private:
  unsigned long long address_space_ = 0;
  std::size_t stack_size_ = 0;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The threads of this process, as the kernel counts them; -1 when that cannot be read.
int thread_count();

// Polls `done` until it holds or `limit` passes; answers whether it held.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quillet::testkit
