/*
 * Starts a child process with its output sent to files, then follows it until it ends. The
 * constructor resolves the program, prepares the output files and launches, throwing if either the
 * lookup or the launch fails. Afterwards wait, stop and kill all go through running(), which polls
 * the child and records its end once in reaped_ and code_, so calling them again after the end is
 * harmless.
 */
#include "background_program.h"

#include <fstream>
#include <stdexcept>

namespace quillet::testkit {

namespace fs = std::filesystem;

namespace {

fs::path program_path(const std::string& tool) {
  if (tool.find('/') != std::string::npos) {
    return tool;
  }
  auto path = platform::find_tool(tool);
  if (!path) {
    throw std::runtime_error(tool + " is not installed (scripts/bootstrap installs it)");
  }
  return *path;
}

platform::WatchedChild start(const std::string& tool, const std::vector<std::string>& args,
                             const EnvList& extra_env, const fs::path& stdout_path,
                             const fs::path& stderr_path) {
  const fs::path program = program_path(tool);
  // The watched child appends to files that exist; standard output starts empty as a fresh
  // capture must (a recorder's raw samples, Xvfb's display number).
  if (stdout_path != "/dev/null") {
    std::ofstream(stdout_path, std::ios::trunc).close();
  }
  // Append mode creates a missing file but keeps earlier content; a path shared with standard
  // output was already created above.
  if (stderr_path != "/dev/null" && stderr_path != stdout_path) {
    std::ofstream(stderr_path, std::ios::app).close();
  }
  auto child = platform::WatchedChild::start(
      {.program = program, .args = args, .extra_env = extra_env}, stdout_path, stderr_path);
  if (!child) {
    throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
  }
  return std::move(*child);
}

}  // namespace

// pid_ reads child_, so child_ must stay declared first in the class.
BackgroundProgram::BackgroundProgram(const std::string& tool, const std::vector<std::string>& args,
                                     const EnvList& extra_env, const fs::path& stdout_path,
                                     const fs::path& stderr_path)
    : child_(start(tool, args, extra_env, stdout_path, stderr_path)), pid_(child_.pid()) {}

BackgroundProgram::~BackgroundProgram() {
  stop();
}

// A signal outranks code_: an end by signal 15 gives -15.
int BackgroundProgram::ended_code() const {
  return child_.end_signal() != 0 ? -child_.end_signal() : code_;
}

// A failed poll counts as ended, with code -1, so that wait() cannot loop forever on it; an empty
// answer means still running.
bool BackgroundProgram::running() {
  if (!reaped_) {
    auto ended = child_.poll();
    if (!ended || *ended) {
      reaped_ = true;
      code_ = ended ? **ended : -1;
    }
  }
  return !reaped_;
}

int BackgroundProgram::wait() {
  while (running()) {
    child_.wait_for(std::chrono::seconds(1));
  }
  return ended_code();
}

int BackgroundProgram::stop(std::chrono::milliseconds patience) {
  if (running() && child_.ask_to_end()) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      child_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
    }
  }
  // Polls once more, so a child that ended right at the deadline keeps its own code.
  return running() ? kill() : ended_code();
}

int BackgroundProgram::kill() {
  if (running()) {
    child_.kill_and_wait();
    reaped_ = true;
  }
  return ended_code();
}

}  // namespace quillet::testkit
