/*
 * Connects to the Wayland compositor and keeps the list of global objects it advertises. open()
 * makes the connection, waits for the list and removes the interfaces that an environment variable
 * names; after that offered() tells whether an interface is there and bind() takes hold of it.
 * Later additions and removals by the compositor change the same list when events are dispatched.
 */
#include "platform/linux/wayland_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/env.h"
#include "platform/session.h"

namespace quillet::platform::wayland {

namespace {

// Splits at commas and skips empty parts: "a,,b" gives a and b. Spaces are kept, and open()
// compares whole names, so "a, b" does not match b.
std::vector<std::string> ignored_interfaces() {
  std::vector<std::string> names;
  std::istringstream list(env_var("QUILLET_WAYLAND_IGNORE").value_or(""));
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

Result<Connection> Connection::open() {
  if (!wayland_session()) {
    return make_error(std::string("this is no Wayland session (WAYLAND_DISPLAY is unset)"));
  }
  Connection c;
  c.display_.reset(wl_display_connect(nullptr));
  if (!c.display_) {
    const std::string name = env_var("WAYLAND_DISPLAY").value_or("wayland-0");
    return make_error("the Wayland compositor at \"" + name + "\" cannot be reached (" +
                      std::strerror(errno) + ")");
  }
  c.ignored_ = ignored_interfaces();
  c.registry_ = wl_display_get_registry(c.display_.get());
  static const wl_registry_listener listener = {&Connection::on_global,
                                                &Connection::on_global_remove};
  // The listener gets the list, not the Connection: the list is held by pointer and keeps its
  // address when the Connection is moved.
  wl_registry_add_listener(c.registry_, &listener, c.globals_.get());
  // The compositor sends its globals before it answers the round trip, so the list is filled when
  // this returns.
  if (wl_display_roundtrip(c.display_.get()) < 0) {
    return make_error(c.failure());
  }
  // The ignore list is applied once the globals are in: a bind looks only at what is kept.
  std::erase_if(*c.globals_, [&](const Global& g) {
    for (const auto& name : c.ignored_) {
      if (g.interface == name) {
        return true;
      }
    }
    return false;
  });
  return c;
}

void Connection::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
  static_cast<std::vector<Global>*>(data)->push_back(Global{name, interface, version});
}

void Connection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  std::erase_if(*static_cast<std::vector<Global>*>(data),
                [&](const Global& g) { return g.name == name; });
}

// The highest version advertised, or 0 when the interface is not in the list; advertised versions
// begin at 1.
std::uint32_t Connection::offered(const char* interface) const {
  std::uint32_t best = 0;
  for (const auto& g : *globals_) {
    if (g.interface == interface && g.version > best) {
      best = g.version;
    }
  }
  return best;
}

void* Connection::bind(const wl_interface* interface, std::uint32_t version) {
  for (const auto& g : *globals_) {
    if (g.interface == interface->name) {
      // Asking for more than was advertised is a protocol error, hence the smaller number: 4
      // advertised and 1 asked binds 1.
      return wl_registry_bind(registry_, g.name, interface, std::min(g.version, version));
    }
  }
  return nullptr;
}

Status Connection::roundtrip() {
  if (wl_display_roundtrip(display_.get()) < 0) {
    return make_error(failure());
  }
  return {};
}

std::string Connection::failure() const {
  const int code = wl_display_get_error(display_.get());
  std::uint32_t protocol_code = 0;
  const wl_interface* interface = nullptr;
  if (code == EPROTO) {
    wl_display_get_protocol_error(display_.get(), &interface, &protocol_code);
    return "the Wayland compositor refused a request (" +
           std::string(interface != nullptr ? interface->name : "unknown") + " error " +
           std::to_string(protocol_code) + ")";
  }
  // With no error recorded the code is 0, whose text would speak of success, so EPIPE is used.
  return "the connection to the Wayland compositor broke (" +
         std::string(std::strerror(code != 0 ? code : EPIPE)) + ")";
}

// The registry pointer is taken out of `other`, whose destructor would otherwise destroy it a
// second time.
Connection::Connection(Connection&& other) noexcept
    : display_(std::move(other.display_)),
      registry_(std::exchange(other.registry_, nullptr)),
      ignored_(std::move(other.ignored_)),
      globals_(std::move(other.globals_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The registry belongs to the old display, so it goes before that display is replaced.
    if (registry_ != nullptr) {
      wl_registry_destroy(registry_);
    }
    registry_ = std::exchange(other.registry_, nullptr);
    display_ = std::move(other.display_);
    ignored_ = std::move(other.ignored_);
    globals_ = std::move(other.globals_);
  }
  return *this;
}

Connection::~Connection() {
  if (registry_ != nullptr) {
    wl_registry_destroy(registry_);
  }
}

}  // namespace quillet::platform::wayland
