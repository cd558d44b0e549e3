// The keyboard focus on X11: which application has it, and the application the user was in
// before one of our own windows took it.
//
// Under a window manager an application's window is one the manager manages (WM_STATE); the
// manager's own windows (frames, the desktop, the window that holds the focus while no
// application has it) are no application's. Our own windows are told by the process id the
// toolkit puts on them (_NET_WM_PID).

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/app_focus.h"
#include "platform/linux/paste_key_paths.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_focus.h"
#include "platform/session.h"

namespace quillet::platform {

namespace x11 {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                         std::uint32_t words) {
  return {
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr),
      &std::free};
}

// The first 32-bit value of a property, nothing when the window has none.
std::optional<std::uint32_t> word(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  auto reply = property(c, window, name, 1);
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

xcb_window_t parent_of(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr),
                                     &std::free);
  return tree ? tree->parent : XCB_NONE;
}

// Deep nesting is no application's top level; the bound also ends a tree that changes under us.
constexpr int MAX_DEPTH = 64;

// The window manager's selection owner on the screen of `root`: none when no manager runs.
xcb_window_t window_manager(xcb_connection_t* c, xcb_window_t root) {
  int screen = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0;
       xcb_screen_next(&it), ++screen) {
    if (it.data->root == root) {
      break;
    }
  }
  const xcb_atom_t selection = atom(c, "WM_S" + std::to_string(screen));
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  return owner ? owner->owner : XCB_NONE;
}

}  // namespace

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_NONE;
}

bool managed(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
  const xcb_atom_t wm_state = atom(c, "WM_STATE");
  for (int depth = 0; depth < MAX_DEPTH && window != XCB_NONE && window != root; ++depth) {
    if (auto reply = property(c, window, wm_state, 0); reply && reply->type != XCB_NONE) {
      return true;
    }
    window = parent_of(c, window);
  }
  return false;
}

std::optional<std::uint32_t> window_pid(xcb_connection_t* c, xcb_window_t window,
                                        xcb_window_t root) {
  const xcb_atom_t pid = atom(c, "_NET_WM_PID");
  for (int depth = 0; depth < MAX_DEPTH && window != XCB_NONE && window != root; ++depth) {
    if (auto found = word(c, window, pid)) {
      return found;
    }
    window = parent_of(c, window);
  }
  return std::nullopt;
}

std::optional<X11Focus> focused_app(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
  if (!focus) {
    return std::nullopt;
  }
  const xcb_window_t window = focus->focus;
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root) {
    return std::nullopt;
  }
  // An X11 resource id is its client's base with the bits of the mask set as the client likes.
  const std::uint32_t mask = xcb_get_setup(c)->resource_id_mask;
  const std::uint32_t base = window & ~mask;
  // Without a window manager, the applications set the focus themselves.
  if (const xcb_window_t manager = window_manager(c, root); manager != XCB_NONE) {
    if ((manager & ~mask) == base || !managed(c, window, root)) {
      return std::nullopt;
    }
  }
  return X11Focus{window, base, mask};
}

}  // namespace x11

namespace {

// Whether `inner` is `outer` or lies inside it (a client's focused child, or the client inside
// the manager's frame).
bool inside(xcb_connection_t* c, xcb_window_t inner, xcb_window_t outer, xcb_window_t root) {
  for (int depth = 0; depth < x11::MAX_DEPTH && inner != XCB_NONE && inner != root; ++depth) {
    if (inner == outer) {
      return true;
    }
    inner = x11::parent_of(c, inner);
  }
  return false;
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
  x11::Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr),
      &std::free);
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The application with the keyboard focus on the current display; with `strict`, only one that
// the window manager names active (x11_focus_on_window).
Result<std::optional<X11Focus>> focused_app_on_current(bool strict) {
  auto current = x11::connect_to_current();
  if (!current) {
    return make_error(current.error());
  }
  const std::string& display = current->display;
  x11::Opened& opened = current->opened;
  xcb_connection_t* c = opened.connection.get();
  const xcb_window_t root = opened.root;
  x11::SigpipeBlock no_sigpipe;
  auto focus = x11::focused_app(c, root);
  if (focus && strict) {
    // A real client has it only when the window manager names that same window active and it is
    // on the screen.
    const auto active = x11::word(c, root, x11::atom(c, "_NET_ACTIVE_WINDOW"));
    if (!active || *active == XCB_NONE || !viewable(c, *active) ||
        !(inside(c, focus->window, *active, root) || inside(c, *active, focus->window, root))) {
      focus.reset();
    }
  }
  if (xcb_connection_has_error(c) != 0) {
    return make_error(x11::lost_connection(display));
  }
  return focus;
}

}  // namespace

Result<std::optional<X11Focus>> x11_focused_app() {
  return focused_app_on_current(/*strict=*/false);
}

Result<bool> x11_focus_on_window(bool strict) {
  auto focus = focused_app_on_current(strict);
  if (!focus) {
    return make_error(focus.error());
  }
  return focus->has_value();
}

// ---- the application before ours ----------------------------------------------------------------

namespace {

// The last application outside this process to have the focus, on the display it was seen on.
struct Remembered {
  std::mutex mutex;
  std::string display;
  std::optional<std::uint32_t> window;
  bool watching = false;
};

Remembered& remembered() {
  // Never destroyed: the watching thread may note a window while the program's statics go.
  static Remembered* const memory = new Remembered();
  return *memory;
}

bool ours(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
  const auto pid = x11::window_pid(c, window, root);
  return pid && *pid == static_cast<std::uint32_t>(::getpid());
}

// `watcher`: a watcher of an earlier display, still running, must not take the memory over.
void note(const std::string& display, xcb_window_t window, bool watcher) {
  auto& memory = remembered();
  std::lock_guard lock(memory.mutex);
  if (memory.display != display) {
    if (watcher) {
      return;
    }
    memory.display = display;
    memory.watching = false;
  }
  memory.window = window;
}

// Follows the window manager's active window on a connection of its own until the connection
// ends (the server went away); a later remember_focus_outside_us starts another.
void watch(std::string display, x11::Connection connection, xcb_window_t root) {
  xcb_connection_t* c = connection.get();
  x11::SigpipeBlock no_sigpipe;
  const xcb_atom_t active = x11::atom(c, "_NET_ACTIVE_WINDOW");
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &events);
  xcb_flush(c);
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const bool changed = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                         reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == active;
    std::free(event);
    if (!changed) {
      continue;
    }
    const auto window = x11::word(c, root, active);
    if (window && *window != XCB_NONE && x11::managed(c, *window, root) &&
        !ours(c, *window, root)) {
      note(display, *window, /*watcher=*/true);
    }
  }
  auto& memory = remembered();
  std::lock_guard lock(memory.mutex);
  if (memory.display == display) {
    memory.watching = false;
  }
}

}  // namespace

void remember_focus_outside_us() {
  if (wayland_session()) {
    return;
  }
  auto current = x11::connect_to_current();
  if (!current) {
    return;
  }
  const std::string& display = current->display;
  x11::Opened& opened = current->opened;
  {
    xcb_connection_t* c = opened.connection.get();
    x11::SigpipeBlock no_sigpipe;
    if (auto focus = x11::focused_app(c, opened.root);
        focus && !ours(c, focus->window, opened.root)) {
      note(display, focus->window, /*watcher=*/false);
    }
  }
  auto& memory = remembered();
  {
    std::lock_guard lock(memory.mutex);
    if (memory.watching && memory.display == display) {
      return;
    }
    if (memory.display != display) {
      memory.display = display;
      memory.window.reset();
    }
    memory.watching = true;
  }
  // The first connection serves as the watcher's: it already works.
  try {
    std::thread(watch, display, std::move(opened.connection), opened.root).detach();
  } catch (const std::exception&) {
    std::lock_guard lock(memory.mutex);
    memory.watching = false;
  }
}

Result<PasteFocus> focus_outside_us(std::chrono::milliseconds limit) {
  if (wayland_session()) {
    return paste_focus();
  }
  auto current = x11::connect_to_current();
  if (!current) {
    return make_error(current.error());
  }
  const std::string& display = current->display;
  x11::Opened& opened = current->opened;
  xcb_connection_t* c = opened.connection.get();
  const xcb_window_t root = opened.root;
  x11::SigpipeBlock no_sigpipe;
  auto as_paste_focus = [](const X11Focus& focus) {
    return PasteFocus{.any = false, .client_base = focus.client_base, .id_mask = focus.id_mask};
  };
  const auto now = x11::focused_app(c, root);
  if (now && !ours(c, now->window, root)) {
    return as_paste_focus(*now);
  }
  std::optional<std::uint32_t> before;
  {
    auto& memory = remembered();
    std::lock_guard lock(memory.mutex);
    if (memory.display == display) {
      before = memory.window;
    }
  }
  if (!before || !x11::managed(c, *before, root)) {
    return make_error(std::string(NO_APP_BEFORE_OURS));
  }
  // Asked of the window manager as a pager asks it, which it honours without a user's time.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = *before;
  message.type = x11::atom(c, "_NET_ACTIVE_WINDOW");
  message.data.data32[0] = 2;
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
  const std::uint32_t mask = xcb_get_setup(c)->resource_id_mask;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto focus = x11::focused_app(c, root);
    if (focus && focus->client_base == (*before & ~mask)) {
      return as_paste_focus(*focus);
    }
    if (xcb_connection_has_error(c) != 0) {
      return make_error(x11::lost_connection(display));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error(std::string(
          "the application that had the keyboard focus before this window did not get it back"));
    }
    // The window manager moves the focus on its own time; this only looks again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillet::platform
