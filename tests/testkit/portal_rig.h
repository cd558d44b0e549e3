#pragma once
// A private session bus (Debian's dbus-daemon) with the tests' desktop portal on it
// (test_portal.cpp), which records every call it gets. Programs started with bus_env() talk to
// it as to a desktop's own portal; the test steers the portal with dbus-send and reads what it
// was asked from its record.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "background_program.h"
#include "testkit.h"

namespace quillet::testkit {

class PortalRig {
 public:
  // Starts the bus, then the portal program with `portal_args` (none: no portal at all).
  PortalRig(std::filesystem::path portal_program, std::vector<std::string> portal_args,
            bool with_portal = true);
  ~PortalRig();
  PortalRig(const PortalRig&) = delete;
  PortalRig& operator=(const PortalRig&) = delete;

  const std::string& bus_address() const { return address_; }
  EnvList bus_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // Ends the portal (its sessions go with it) and starts it again with these arguments; the
  // record is kept.
  void restart_portal(const std::vector<std::string>& portal_args);
  // Forgets what the portal was asked so far.
  void clear_record();
  // Ends the portal and leaves the bus without one.
  void stop_portal() { portal_.reset(); }
  // Stops the bus daemon where it stands (SIGSTOP), or lets it go on: calls to it get no answer
  // meanwhile.
  void freeze_bus(bool frozen);

  // Every line of the record so far; those with "method" equal to `method` alone.
  std::vector<nlohmann::json> record() const;
  std::vector<nlohmann::json> calls(const std::string& method) const;
  // Waits until `method` was called `count` times.
  bool wait_calls(const std::string& method, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The desktop's user presses and lets go of the shortcut with this id; answers in how many
  // sessions it was bound.
  int activate(const std::string& id);
  // The desktop closes every session it holds (the Closed signal).
  void close_sessions();
  // The user confirms the desktop's dialog: the held answers go out (--hold-bind).
  void answer();

 private:
  void start_portal(const std::vector<std::string>& args);
  bool send_control(const std::string& member, const std::vector<std::string>& args,
                    std::string* out);

  TempDir dir_;
  std::filesystem::path program_;
  std::string address_;
  std::unique_ptr<BackgroundProgram> bus_;
  std::unique_ptr<BackgroundProgram> portal_;
};

}  // namespace quillet::testkit
