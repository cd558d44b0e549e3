#pragma once
// Child processes: always an argument vector with an absolute program path, never a shell.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillet::platform {

struct ProcessSpec {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // not including the program itself
  std::optional<std::filesystem::path> working_dir;
  // Extra variables for the child, on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::chrono::milliseconds> time_limit;  // the child is killed when it runs over
  // Called with each chunk of standard output as it arrives (progress parsing); optional.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the child to its end and collects its output. Fails only when it cannot be started.
Result<ProcessOutput> run_process(const ProcessSpec& job);

// Resolves a tool name to an absolute path through PATH; nothing when it is not installed.
std::optional<std::filesystem::path> find_tool(const std::string& name);

// Starts a child detached from this process (for opening links); no output is collected.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// A child whose standard output and standard error both go to one file, and whose end is asked
// about without waiting (a caller that polls it can keep its own time limit). Standard input is
// the null device. A child still running when this is destroyed is killed with what it started,
// and the child is killed by the system when the thread that started it ends (a killed process
// leaves no download tool behind).
class WatchedChild {
 public:
  // Starts `job` (its program, arguments and environment; the time limit and callbacks are not
  // used) writing into `output`, which must exist. Fails with the system's text.
  static Result<WatchedChild> start(const ProcessSpec& job, const std::filesystem::path& output);
  // The same with standard error in a file of its own (appended to; it must exist too), for a
  // child whose standard output is data rather than a log.
  static Result<WatchedChild> start(const ProcessSpec& job, const std::filesystem::path& output,
                                    const std::filesystem::path& error_output);

  WatchedChild(WatchedChild&& other) noexcept;
  WatchedChild& operator=(WatchedChild&&) = delete;
  ~WatchedChild();

  // Nothing while it runs; its exit code once it has ended (-1 for an end by a signal).
  Result<std::optional<int>> poll();
  // Returns once the child has ended or `limit` has passed, whichever comes first; the end is
  // then read with `poll`. A caller that looks at its own clock between waits wakes as soon as
  // the child ends instead of at the next tick.
  void wait_for(std::chrono::milliseconds limit);
  // Ends it and everything it started, and waits for it.
  void kill_and_wait();
  // Asks the child alone to end (SIGTERM), as a system shut-down does; it may still clean up.
  // Fails once it has been reaped.
  Status ask_to_end();

  // The system's id of the child, -1 once it has been reaped.
  int pid() const { return pid_; }
  // The signal that ended it once it has been reaped by `poll` or `kill_and_wait`; 0 when it
  // exited by itself or is still running.
  int end_signal() const { return end_signal_; }

 private:
  explicit WatchedChild(int pid) : pid_(pid) {}
  // Notes how a reaped child ended and forgets its id.
  void reaped(int status);

  int pid_ = -1;  // -1 once reaped
  int end_signal_ = 0;
};

}  // namespace quillet::platform
