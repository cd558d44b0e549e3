#pragma once
// Connections to the X display for the clipboard and the key injection. Each user opens its own:
// the clipboard's thread must keep serving while an injection waits on the server.

#include <xcb/xcb.h>

#include <signal.h>

#include <memory>
#include <string>

#include "platform/result.h"

namespace quillet::platform::x11 {

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// The display that DISPLAY names; an error text when it is unset or empty.
Result<std::string> display_name();

// A working connection to `display` and its default screen's root window, or the reason there
// is none ("no display" is an ordinary answer, never a crash).
struct Opened {
  Connection connection;
  xcb_window_t root = XCB_NONE;
};
Result<Opened> connect(const std::string& display);
// A connection to the display that DISPLAY names now, with that name.
struct OpenedDisplay {
  std::string display;
  Opened opened;
};
Result<OpenedDisplay> connect_to_current();

// What to say when an open connection breaks.
std::string lost_connection(const std::string& display);

// Blocks SIGPIPE on the calling thread for the scope, and swallows one that a write to a dead
// server raised meanwhile: a server that goes away must break the connection, not end the
// process. libxcb writes with plain writev, which raises the signal.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t saved_;
  bool was_blocked_ = false;
};

}  // namespace quillet::platform::x11
