/*
 * Gives tests small guards that put the process into some state and undo it when they go out of
 * scope, plus helpers for files and the thread count. The environment, the working folder, the
 * resource limits and the default thread stack belong to the whole process, so a guard affects all
 * its threads. Each constructor saves the old value before changing it, and the destructor puts it
 * back; guards over the same setting must therefore end in the reverse order of their making.
 */
#include "testkit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillet::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("quillet-test-" + std::to_string(rd()) + std::to_string(rd()));
    // Answers false when the folder already exists, so a name in use leads to another try instead
    // of a shared folder. Other failures throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  // With an error code the removal does not throw on a file system error, which would end the
  // program in a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone from the last change to the first: if a name went from A to B to C, B is restored first
  // and then A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

IsolatedUserDirs::IsolatedUserDirs() {
  env_.set("LOCALAPPDATA", local().string());
  env_.set("APPDATA", roaming().string());
  env_.set("XDG_DATA_HOME", (dir_ / "xdg-data").string());
  env_.set("XDG_CONFIG_HOME", (dir_ / "xdg-config").string());
}

ScopedCwd::ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) {
  fs::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream s;
  // An empty file sets the fail bit on `s` only, and the result is still an empty string.
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

NoFileHandlesLeft::NoFileHandlesLeft() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error("getrlimit failed");
  }
  // Only the soft limit is changed, since an unprivileged process could not raise a lowered hard
  // limit again.
  soft_limit_ = limit.rlim_cur;
  // A low limit keeps the number of handles to take small.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error("setrlimit failed");
  }
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // EMFILE, the process's own limit reached, is the state wanted; any other error means it was
      // not reached.
      if (errno != EMFILE) {
        throw std::runtime_error("open /dev/null failed");
      }
      break;
    }
    taken_.push_back(fd);
  }
}

NoFileHandlesLeft::~NoFileHandlesLeft() {
  for (const int fd : taken_) {
    ::close(fd);
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(soft_limit_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// A stack larger than any the process has had, so that no stack kept for reuse fits it.
constexpr std::size_t REFUSED_THREAD_STACK = std::size_t{256} << 20;
// Room for the small allocations made meanwhile, less than one such stack.
constexpr std::size_t REFUSED_THREAD_SLACK = std::size_t{96} << 20;

std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  // The first number in statm is the total virtual size, in pages.
  if (!(statm >> pages)) {
    throw std::runtime_error("/proc/self/statm cannot be read");
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

ThreadsRefused::ThreadsRefused(int allowed) {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) {
    throw std::runtime_error("pthread_getattr_default_np failed");
  }
  ::pthread_attr_getstacksize(&attr, &stack_size_);
  ::pthread_attr_setstacksize(&attr, REFUSED_THREAD_STACK);
  const int set = ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
  if (set != 0) {
    throw std::runtime_error("pthread_setattr_default_np failed");
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) {
    throw std::runtime_error("getrlimit failed");
  }
  address_space_ = limit.rlim_cur;
  // With `allowed` at 2 this leaves 2 x 257 + 96 = 610 MiB beyond what is in use. Two default
  // stacks of 256 MiB fit, and a third finds at most about 98 MiB, so creating that thread fails.
  limit.rlim_cur = address_space_in_use() +
                   static_cast<std::size_t>(allowed) * (REFUSED_THREAD_STACK + (1 << 20)) +
                   REFUSED_THREAD_SLACK;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    throw std::runtime_error("setrlimit failed");
  }
}

ThreadsRefused::~ThreadsRefused() {
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(address_space_);
  ::setrlimit(RLIMIT_AS, &limit);
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, stack_size_);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
}

}  // namespace quillet::testkit
