/*
 * Opens xcb connections to the display that DISPLAY names and keeps a dead server's SIGPIPE from
 * ending the process. connect_to_current feeds display_name into connect and passes on the error
 * text of either. SigpipeBlock covers only its own scope, so code that goes on using a returned
 * connection needs another.
 */
#include "platform/linux/x11_connection.h"

#include <pthread.h>
#include <time.h>

#include "platform/env.h"

namespace quillet::platform::x11 {

Result<std::string> display_name() {
  auto name = env_var("DISPLAY");
  if (!name || name->empty()) {
    return make_error("no X display: DISPLAY is not set");
  }
  return *name;
}

Result<Opened> connect(const std::string& display) {
  SigpipeBlock no_sigpipe;
  int screen_number = 0;
  Connection connection(xcb_connect(display.c_str(), &screen_number));
  // xcb_connect never answers null, but a failed connection must still be disconnected.
  if (const int error = xcb_connection_has_error(connection.get()); error != 0) {
    if (error == XCB_CONN_CLOSED_PARSE_ERR) {
      return make_error("the X display name \"" + display + "\" is not valid");
    }
    return make_error("cannot connect to the X display \"" + display + "\"");
  }
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // Screens can only be stepped through: for ":0.1" screen_number is 1, so one step is made. A
  // number past the end leaves rem at 0.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
    xcb_screen_next(&screens);
  }
  if (screens.rem <= 0 || screens.data == nullptr) {
    return make_error("the X display \"" + display + "\" has no screen " +
                      std::to_string(screen_number));
  }
  Opened opened;
  opened.root = screens.data->root;
  // Ownership leaves with the result; on the error returns above, the unique_ptr disconnects.
  opened.connection = std::move(connection);
  return opened;
}

Result<OpenedDisplay> connect_to_current() {
  auto display = display_name();
  if (!display) {
    return make_error(display.error());
  }
  auto opened = connect(*display);
  if (!opened) {
    return make_error(opened.error());
  }
  return OpenedDisplay{std::move(*display), std::move(*opened)};
}

std::string lost_connection(const std::string& display) {
  return "lost the connection to the X display \"" + display + "\"";
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
  // In a nested block this is true, so the inner destructor leaves a pending signal to the outer
  // one.
  was_blocked_ = sigismember(&saved_, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  if (!was_blocked_) {
    // A SIGPIPE raised by our own write is pending on this thread; take it before unblocking.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait{0, 0};
      // The zero timeout keeps the destructor from waiting if the signal is already gone.
      sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
  }
  // Restores the whole saved mask, so this must run on the constructing thread, inner blocks
  // first.
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace quillet::platform::x11
