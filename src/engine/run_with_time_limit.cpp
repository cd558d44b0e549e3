/*
 * Starts a command with its output going to a private log, then alternates between polling the
 * child and sleeping until it ends or the deadline passes. A command that ends with a non-zero
 * exit code is still a result, with `success` false; errors are for a run that could not be
 * started, watched or finished in time.
 */
#include "engine/run_with_time_limit.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/private_temp_file.h"
#include "platform/system_info.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(150);
constexpr char LABEL[] = "downloading the model";

std::string read_log(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text that is not valid UTF-8 counts as no text.
  if (in.bad() || utf8_lossy(text) != text) {
    return {};
  }
  return text;
}

}  // namespace

Result<RunOutput> run_with_time_limit(const platform::ProcessSpec& command,
                                      std::uint64_t limit_seconds) {
  const auto thread_number = std::hash<std::thread::id>{}(std::this_thread::get_id());
  // Process and thread both go into the name, to keep concurrent runs apart.
  const std::string name =
      fmt::format("quillet-run-{}-{}.log", platform::process_id(), thread_number);
  auto log = platform::PrivateTempFile::create("quillet-run", name);
  if (!log) {
    return make_error(fmt::format("{}: {}", LABEL, log.error()));
  }
  auto child = platform::WatchedChild::start(command, log->path());
  if (!child) {
    return make_error(fmt::format("{}: {}", LABEL, child.error()));
  }
  // A steady clock, so setting the system's time does not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  for (;;) {
    auto ended = child->poll();
    if (!ended) {
      return make_error(fmt::format("{}: {}", LABEL, ended.error()));
    }
    // Checked before the deadline, so a child that has already ended counts as finished even when
    // the time is up. The log is read here, while `log` is still in scope.
    if (*ended) {
      return RunOutput{read_log(log->path()), **ended == 0};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_and_wait();
      return make_error(fmt::format("{}: gave up after {}s", LABEL, limit_seconds));
    }
    child->wait_for(POLL_INTERVAL);
  }
}

}  // namespace quillet
