#pragma once
// The one launcher of the rigs' background children (servers, players, recorders, the app under
// test): an argument vector with the program found on PATH unless it is a path, never a shell,
// and each stream sent to a file. Built on the platform's watched child, so a child dies with the
// thread that started it (start it from the test's main thread): a test killed by a time-out
// leaves no X server or sound server behind. Stopped and reaped when destroyed.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace quillet::testkit {

using EnvList = std::vector<std::pair<std::string, std::string>>;

class BackgroundProgram {
 public:
  // Throws when the program is not installed or cannot be started. Standard output replaces
  // `stdout_path`, standard error is appended to `stderr_path`.
  BackgroundProgram(const std::string& tool, const std::vector<std::string>& args,
                    const EnvList& extra_env = {},
                    const std::filesystem::path& stdout_path = "/dev/null",
                    const std::filesystem::path& stderr_path = "/dev/null");
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Waits for its end: the exit code, or -N after signal N.
  int wait();
  // Asks it to end (SIGTERM), then kills it with what it started when it has not within
  // `patience`; the exit code, or -N after signal N.
  int stop(std::chrono::milliseconds patience = std::chrono::seconds(10));
  // Kills it and what it started at once (SIGKILL); the same answer.
  int kill();

 private:
  int ended_code() const;

  platform::WatchedChild child_;
  int pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace quillet::testkit
