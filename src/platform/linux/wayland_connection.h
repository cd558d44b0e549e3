#pragma once
// Connections to the Wayland compositor for the clipboard and the paste keys. Each user opens its
// own, as with X11: the clipboard's thread keeps serving while an injection talks to the
// compositor. Only in a Wayland session; everything answers an error text outside one.

#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillet::platform::wayland {

struct Disconnect {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using Display = std::unique_ptr<wl_display, Disconnect>;

// A connection with the globals the compositor announced in its first round trip.
//
// QUILLET_WAYLAND_IGNORE, a comma-separated list of interface names, hides those globals from
// this process as if the compositor did not offer them: the desktop tests use it to take the
// virtual keyboard away from a compositor that cannot be configured without one.
class Connection {
 public:
  static Result<Connection> open();

  wl_display* display() const { return display_.get(); }
  // The highest version of `interface` that the compositor offers, 0 when it offers none.
  std::uint32_t offered(const char* interface) const;
  // Binds the first global of `interface` at min(offered, `version`); null when not offered.
  void* bind(const wl_interface* interface, std::uint32_t version);
  // A round trip; the compositor's complaint when the connection broke meanwhile.
  Status roundtrip();
  // The reason the connection is unusable, after a failed call.
  std::string failure() const;

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

 private:
  struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
  };
  Connection() = default;
  static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                        const char* interface, std::uint32_t version);
  static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);

  Display display_;
  wl_registry* registry_ = nullptr;
  std::vector<std::string> ignored_;
  std::unique_ptr<std::vector<Global>> globals_ = std::make_unique<std::vector<Global>>();
};

}  // namespace quillet::platform::wayland
