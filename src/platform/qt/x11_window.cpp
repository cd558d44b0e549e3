/*
 * Talks to the X server over Qt's own connection, to write window manager hints on a window before
 * it is mapped and to read or set geometry in physical pixels. The hint and geometry functions
 * fetch that connection first and, without one, do nothing or give an empty or false answer. Atoms
 * and properties are looked up with a wait for the server's reply, while property writes and moves
 * are only queued, so the functions that make them end with a flush.
 */
#include "platform/qt/x11_window.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>
#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/session.h"

namespace quillet::platform::qt {

// Can be called before the application object exists, since running_on_x11 checks for it first.
// The connection stays Qt's: callers must not close it.
xcb_connection_t* qt_x11_connection() {
  if (!running_on_x11()) {
    return nullptr;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

namespace {

xcb_connection_t* connection() {
  return qt_x11_connection();
}

xcb_window_t root_of(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  return xcb_setup_roots_iterator(setup).data->root;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Reads a list of 32-bit items, atoms as well as numbers, up to 1024 of them. A missing property,
// another type or a failed request all give an empty list, so callers cannot tell these apart. The
// length comes in bytes, hence the division by 4.
std::vector<std::uint32_t> cardinal_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                             xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1024), nullptr),
      &std::free);
  std::vector<std::uint32_t> out;
  if (reply && reply->format == 32 && reply->type == type) {
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    out.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
  }
  return out;
}

}  // namespace

bool running_on_x11() {
  return qGuiApp != nullptr && QGuiApplication::platformName() == QLatin1String("xcb");
}

bool running_on_xwayland() {
  return running_on_x11() && wayland_session();
}

// Has to run before the window is mapped: once it is, _NET_WM_STATE belongs to the window manager,
// and a client asks for changes by message instead of writing the property.
void set_window_manager_hints_before_map(QWindow* window, WindowManagerHints hints) {
  auto* c = connection();
  if (c == nullptr || window == nullptr) {
    return;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  if (hints.unmanaged && hints.never_focus) {
    const xcb_atom_t utility = atom(c, "_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, 1, &utility);
  }
  if (hints.never_focus) {
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t take_focus = atom(c, "WM_TAKE_FOCUS");
    auto list = cardinal_property(c, w, protocols, XCB_ATOM_ATOM);
    // Written back only if something was removed, so the other protocols stay in the list and a
    // window without this one is left alone.
    if (std::erase(list, take_focus) > 0) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
    }
  }
  // The type and protocol changes above may still be queued, so they are flushed before leaving.
  if (!hints.skip_taskbar && !hints.all_workspaces) {
    xcb_flush(c);
    return;
  }
  const xcb_atom_t state = atom(c, "_NET_WM_STATE");
  // The write below replaces the whole property, so it starts from the states already there; add
  // skips one that is present.
  std::vector<std::uint32_t> states = cardinal_property(c, w, state, XCB_ATOM_ATOM);
  const auto add = [&](const char* name) {
    const xcb_atom_t a = atom(c, name);
    if (a != XCB_ATOM_NONE && std::find(states.begin(), states.end(), a) == states.end()) {
      states.push_back(a);
    }
  };
  if (hints.skip_taskbar) {
    add("_NET_WM_STATE_SKIP_TASKBAR");
  }
  if (hints.all_workspaces) {
    add("_NET_WM_STATE_STICKY");
    const std::uint32_t all_desktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL,
                        32, 1, &all_desktops);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(states.size()), states.data());
  xcb_flush(c);
}

std::optional<PhysicalPoint> x11_inner_position(QWindow* window) {
  auto* c = connection();
  if (c == nullptr || window == nullptr) {
    return std::nullopt;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  // Translates the window's own origin to root coordinates, which holds even when a window manager
  // has put the window inside a frame, where its plain position would be relative to that frame.
  Reply<xcb_translate_coordinates_reply_t> reply(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root_of(c), 0, 0),
                                      nullptr),
      &std::free);
  if (!reply) {
    return std::nullopt;
  }
  return PhysicalPoint{reply->dst_x, reply->dst_y};
}

// True means that the request was sent, not that the window has moved: the window manager may
// carry it out later or differently.
bool x11_move(QWindow* window, PhysicalPoint position) {
  auto* c = connection();
  if (c == nullptr || window == nullptr) {
    return false;
  }
  // The values must follow the order of the mask bits, x before y. A negative coordinate keeps its
  // bits in the cast, so -10 travels as 0xFFFFFFF6 and the server reads it as -10 again.
  const std::uint32_t values[] = {static_cast<std::uint32_t>(position.x),
                                  static_cast<std::uint32_t>(position.y)};
  xcb_configure_window(c, static_cast<xcb_window_t>(window->winId()),
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  xcb_flush(c);
  return true;
}

std::optional<PhysicalRect> x11_work_area() {
  auto* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  const xcb_window_t root = root_of(c);
  const auto areas = cardinal_property(c, root, atom(c, "_NET_WORKAREA"), XCB_ATOM_CARDINAL);
  const auto current =
      cardinal_property(c, root, atom(c, "_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
  // The property holds x, y, width and height for each desktop in turn, so desktop 1 uses items 4
  // to 7 and needs at least 8. Without a current desktop the first is taken; a list too short for
  // the desktop gives no answer.
  const std::size_t desktop = current.empty() ? 0 : current[0];
  if (areas.size() < (desktop + 1) * 4) {
    return std::nullopt;
  }
  const auto* a = &areas[desktop * 4];
  return PhysicalRect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                      static_cast<std::int32_t>(a[2]), static_cast<std::int32_t>(a[3])};
}

std::optional<PhysicalRect> x11_root_geometry() {
  auto* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  // Comes from the data the connection already holds, so there is no wait for the server.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  return PhysicalRect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
}

// Tries Xinerama first and asks RandR only if that gave fewer than two monitors. A failed or
// missing extension just adds nothing, and a single monitor ends up as an empty list.
std::vector<PhysicalRect> x11_monitors() {
  auto* c = connection();
  std::vector<PhysicalRect> out;
  if (c == nullptr) {
    return out;
  }
  const xcb_query_extension_reply_t* xinerama = xcb_get_extension_data(c, &xcb_xinerama_id);
  if (xinerama != nullptr && xinerama->present != 0) {
    Reply<xcb_xinerama_is_active_reply_t> active(
        xcb_xinerama_is_active_reply(c, xcb_xinerama_is_active(c), nullptr), &std::free);
    Reply<xcb_xinerama_query_screens_reply_t> heads(
        active && active->state != 0
            ? xcb_xinerama_query_screens_reply(c, xcb_xinerama_query_screens(c), nullptr)
            : nullptr,
        &std::free);
    if (heads) {
      const xcb_xinerama_screen_info_t* info = xcb_xinerama_query_screens_screen_info(heads.get());
      for (int i = 0; i < xcb_xinerama_query_screens_screen_info_length(heads.get()); ++i) {
        out.push_back({info[i].x_org, info[i].y_org, info[i].width, info[i].height});
      }
    }
  }
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (out.size() < 2 && randr != nullptr && randr->present != 0) {
    // Drops a lone Xinerama head, which RandR would otherwise list a second time and so make one
    // monitor look like two.
    out.clear();
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_of(c), 1), nullptr),
        &std::free);
    if (monitors) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        out.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
      }
    }
  }
  if (out.size() < 2) {
    out.clear();
  }
  return out;
}

std::optional<PhysicalPoint> x11_pointer_position() {
  auto* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  // Asked relative to the root window, so the answer is in the same physical coordinates as
  // x11_inner_position.
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, root_of(c)), nullptr), &std::free);
  if (!reply) {
    return std::nullopt;
  }
  return PhysicalPoint{reply->root_x, reply->root_y};
}

}  // namespace quillet::platform::qt
