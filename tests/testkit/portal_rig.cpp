/*
 * Runs a private D-Bus daemon and, on it, the test portal, both as child processes with their
 * files in a temporary folder. The portal reports through the "record" file, one JSON value per
 * line, from which the rig reads both its readiness and the calls it got. Orders go the other way
 * as D-Bus calls made with dbus-send. The bus has to be up before the portal starts and is stopped
 * after it.
 */
#include "portal_rig.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PortalRig::PortalRig(fs::path portal_program, std::vector<std::string> portal_args,
                     bool with_portal)
    : program_(std::move(portal_program)) {
  const fs::path socket = dir_.path() / "bus";
  const fs::path printed = dir_.path() / "address";
  // A session bus that starts nothing by itself: the desktop's own services (a real portal, when
  // the machine has one installed) must not answer in place of the test's.
  const fs::path config = dir_.path() / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 socket.string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // "--nofork" keeps the daemon in the process started here, so its pid is the one freeze_bus()
  // must signal.
  bus_ = std::make_unique<BackgroundProgram>(
      "dbus-daemon",
      std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile",
                               "--print-address"},
      EnvList{}, printed, dir_.path() / "bus.log");
  // The daemon prints its address once it listens.
  const auto printed_line = [&] {
    std::ifstream in(printed);
    std::string line;
    // getline also returns a last line without its newline, but then good() is false. An address
    // still being written is therefore treated as absent, and the wait goes on.
    return std::getline(in, line) && in.good() ? line : std::string();
  };
  if (!wait_until([&] { return !printed_line().empty(); }, 30s)) {
    throw std::runtime_error("dbus-daemon did not start: " + read_file(dir_.path() / "bus.log"));
  }
  address_ = printed_line();
  // Without this the bus runs with no portal on it until restart_portal() is called.
  if (with_portal) {
    start_portal(portal_args);
  }
}

PortalRig::~PortalRig() {
  // The portal is a client of the bus, so it goes first.
  portal_.reset();
  bus_.reset();
}

void PortalRig::freeze_bus(bool frozen) {
  // kill() with a pid of 0 or below would signal a whole group of processes, hence the check. A
  // stopped daemon keeps its sockets open, so clients see silence rather than a lost connection.
  if (bus_ && bus_->pid() > 0) {
    ::kill(bus_->pid(), frozen ? SIGSTOP : SIGCONT);
  }
}

void PortalRig::start_portal(const std::vector<std::string>& args) {
  // The record outlives a restart and may hold "ready" lines of earlier portals. With one there
  // already, the wait below ends only at the second.
  const std::size_t ready_before = [&] {
    std::size_t n = 0;
    for (const auto& line : record()) {
      n += line.contains("ready") ? 1 : 0;
    }
    return n;
  }();
  std::vector<std::string> all{(dir_.path() / "record").string()};
  all.insert(all.end(), args.begin(), args.end());
  portal_ = std::make_unique<BackgroundProgram>(program_.string(), all, bus_env(), "/dev/null",
                                                dir_.path() / "portal.log");
  const bool ready = wait_until(
      [&] {
        std::size_t n = 0;
        for (const auto& line : record()) {
          n += line.contains("ready") ? 1 : 0;
        }
        return n > ready_before;
      },
      30s);
  if (!ready) {
    throw std::runtime_error("the test portal did not start: " +
                             read_file(dir_.path() / "portal.log"));
  }
}

void PortalRig::clear_record() {
  // A record that does not exist yet is no error here.
  std::error_code ignored;
  fs::remove(dir_.path() / "record", ignored);
}

void PortalRig::restart_portal(const std::vector<std::string>& portal_args) {
  // Stopped explicitly, because the assignment in start_portal() creates the new process before it
  // destroys the old one, and the two would overlap on the bus.
  portal_.reset();
  start_portal(portal_args);
}

// Reads the whole file on each call; a missing file gives an empty list.
std::vector<nlohmann::json> PortalRig::record() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(dir_.path() / "record");
  for (std::string line; std::getline(in, line);) {
    // A line being written is not whole yet.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) {
      lines.push_back(std::move(parsed));
    }
  }
  return lines;
}

std::vector<nlohmann::json> PortalRig::calls(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (auto& line : record()) {
    // Lines without a "method", such as the ready line, fall back to the empty string.
    if (line.value("method", "") == method) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

bool PortalRig::wait_calls(const std::string& method, std::size_t count,
                           std::chrono::milliseconds limit) const {
  // Counts from the last clear_record(), not from this call: after two earlier calls, waiting for
  // one more needs count = 3.
  return wait_until([&] { return calls(method).size() >= count; }, limit);
}

bool PortalRig::send_control(const std::string& member, const std::vector<std::string>& args,
                             std::string* out) {
  platform::ProcessSpec job;
  job.program = "/usr/bin/dbus-send";
  // "--print-reply" makes dbus-send wait for the answer, so success means the portal has handled
  // the call. "--session" finds this rig's bus through the environment set below.
  job.args = {"--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
              "/org/quillet/TestPortal", "org.quillet.TestPortal." + member};
  job.args.insert(job.args.end(), args.begin(), args.end());
  job.extra_env = bus_env();
  job.time_limit = 30s;
  auto output = platform::run_process(job);
  if (!output || output->timed_out || output->exit_code != 0) {
    return false;
  }
  // Written only on success; after a failure the caller's string is unchanged.
  if (out != nullptr) {
    *out = output->out;
  }
  return true;
}

int PortalRig::activate(const std::string& id) {
  std::string out;
  if (!send_control("Activate", {"string:" + id}, &out)) {
    return -1;
  }
  // dbus-send prints the returned number as "int32 7"; skipping those 6 characters leaves "7" for
  // stoi. A failed call and a reply without a number both give -1.
  const auto at = out.find("int32 ");
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + 6));
}

void PortalRig::close_sessions() {
  // Throws instead of returning false, so a test cannot go on with its sessions still open.
  if (!send_control("CloseSessions", {}, nullptr)) {
    throw std::runtime_error("the test portal did not close its sessions");
  }
}

void PortalRig::answer() {
  if (!send_control("Answer", {}, nullptr)) {
    throw std::runtime_error("the test portal did not answer");
  }
}

}  // namespace quillet::testkit
