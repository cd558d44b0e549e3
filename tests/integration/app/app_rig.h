#pragma once
// The real program under a desktop of the test's own: Xvfb with openbox and a tray host, user
// folders, a private runtime folder (the single-instance socket) and a free loopback port, so
// that tests run side by side. The program is driven as a user would: X tools, its control
// endpoint and its files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "settings/settings.h"
#include "testkit.h"
#include "x11_rig.h"

namespace quillet::testkit {

struct WindowFacts {
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;  // the client area, absolute
  std::string props;                        // xprop's output for the window
};

class AppRig {
 public:
  struct Options {
    bool tray_host = true;
    X11Rig::Options x11;
  };
  AppRig() : AppRig(Options{}) {}
  explicit AppRig(Options options);
  ~AppRig();

  X11Rig& x() { return x_; }
  const IsolatedUserDirs& dirs() const { return dirs_; }
  std::uint16_t port() const { return port_.port(); }
  const std::filesystem::path& runtime_dir() const { return runtime_.path(); }

  // Writes settings.json: the defaults with this rig's port, changed by `edit`.
  template <class Edit>
  void write_settings(Edit edit) {
    Settings s = default_settings();
    s.port = port_.port();
    edit(s);
    write_settings_record(s);
  }
  void write_settings_record(const Settings& settings);

  // Another build of the program for start() to run (a benchmark's peer); the one built beside
  // the tests when empty.
  void use_binary(std::filesystem::path binary) { binary_ = std::move(binary); }

  // Starts the program; its standard error goes to `log` in the rig's folder.
  std::unique_ptr<BackgroundProgram> start(
      const std::vector<std::string>& args = {}, const std::string& log = "app.log",
      const std::vector<std::pair<std::string, std::string>>& env = {});
  std::string log(const std::string& name = "app.log") const;

  // The endpoint answers only its own user's programs: for a program started as another user,
  // the account the requests below are sent as.
  void send_requests_as(std::string user) { requests_user_ = std::move(user); }
  // A request to the running program's endpoint with curl: the body, nothing when none answered.
  std::optional<std::string> request(const std::string& method, const std::string& path,
                                     std::optional<std::uint16_t> port = {});
  std::optional<nlohmann::json> request_json(const std::string& method, const std::string& path);
  // Waits until GET /status answers.
  bool wait_for_endpoint(std::chrono::milliseconds limit);

  // The client windows whose WM_NAME is exactly `title`.
  std::vector<std::string> windows_named(const std::string& title);
  std::optional<WindowFacts> window_facts(const std::string& title);
  bool wait_mapped(const std::string& title, bool mapped, std::chrono::milliseconds limit);

  // Runs the program itself to its end (a tool option): exit code and output.
  struct Run {
    int code = -1;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {});

 private:
  X11Rig x_;
  IsolatedUserDirs dirs_;
  TempDir runtime_;
  ScopedEnv env_;
  ReservedPort port_;
  std::string requests_user_;
  std::unique_ptr<BackgroundProgram> tray_;
  std::filesystem::path binary_;
};

}  // namespace quillet::testkit
