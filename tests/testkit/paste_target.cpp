/*
 * Runs the paste window as a child process and learns about it only through files in its state
 * folder: "focused" appears once it has the keyboard, "text" and "keys" hold what it received. The
 * constructor blocks until the first exists, and the readers load the others afresh on each call,
 * so tests can poll them.
 */
#include "paste_target.h"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file the program has not written yet reads as empty, so polling may start early.
std::string read_if_there(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? read_file(file) : std::string();
}

}  // namespace

PasteTarget::PasteTarget(X11Rig& rig, const fs::path& program, const EnvList& extra_env,
                         std::chrono::milliseconds patience)
    : rig_(rig) {
  // The folders must exist before the program starts, as it is handed their paths.
  fs::create_directories(state());
  fs::create_directories(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  EnvList env{{"DISPLAY", rig.display()},
              {"QT_QPA_PLATFORM", "xcb"},
              {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
              {"ASAN_OPTIONS", "detect_leaks=0"}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  program_ = std::make_unique<BackgroundProgram>(program.string(),
                                                 std::vector<std::string>{state().string()}, env,
                                                 "/dev/null", dir_ / "target.log");
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The deadline and a dead program are noticed only between rounds of 5 s: with a patience of 12
  // s the throw comes after about 15 s, plus the time the tools took.
  while (!wait_until([&] { return fs::exists(state() / "focused"); }, 5s)) {
    if (std::chrono::steady_clock::now() >= deadline || !program_->running()) {
      throw std::runtime_error("the paste target never got the keyboard focus; its log: " + log());
    }
    std::cerr << "[test] the paste target has no focus yet; focusing it directly\n";
    // A failed search gives no ids, so the loop does nothing and the next round tries again.
    std::istringstream ids(
        rig_.run_tool("xdotool", {"search", "--name", "^paste target$"}, 10s).value_or(""));
    for (std::string id; ids >> id;) {
      rig_.run_tool("xdotool", {"windowmap", "--sync", id}, 10s);
      rig_.run_tool("xdotool", {"windowactivate", "--sync", id}, 10s);
      rig_.run_tool("xdotool", {"windowfocus", "--sync", id}, 10s);
    }
  }
}

std::string PasteTarget::text() const {
  return read_if_there(state() / "text");
}

bool PasteTarget::shows(const std::string& expected, std::chrono::milliseconds limit) const {
  return wait_until([&] { return text() == expected; }, limit, 50ms);
}

std::vector<std::string> PasteTarget::keys() const {
  std::vector<std::string> lines;
  std::istringstream in(read_if_there(state() / "keys"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string PasteTarget::log() const {
  const std::string text = read_if_there(dir_ / "target.log");
  return text.empty() ? "(empty)" : text;
}

}  // namespace quillet::testkit
