/*
 * Cuts a window to the pixels it draws on a screen without a compositing manager, and signals when
 * such a manager comes or goes. A picture becomes one-row rectangles in drawn_rectangles,
 * convex_rows can widen those into a region for the pointer, and x11_set_shape sends both to the X
 * server. x11_compositing asks who owns the compositor's selection at the moment of the call,
 * while CompositorWatch waits for events about that same selection. Requests go over Qt's own
 * connection.
 */
#include "platform/qt/x11_shape.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The screen number of DISPLAY (":1.2" is screen 2); the selection's name carries it.
int screen_number() {
  const char* display = std::getenv("DISPLAY");
  const std::string d = display != nullptr ? display : "";
  // The dot is searched for only from the last colon on, since a host name may hold dots:
  // "my.host:1.2" gives 2, and "my.host:1" has no dot left and gives 0.
  const auto colon = d.rfind(':');
  const auto dot = d.find('.', colon == std::string::npos ? 0 : colon);
  return dot == std::string::npos ? 0 : std::atoi(d.c_str() + dot + 1);
}

// Creates the atom if no client has used the name yet (the 0 argument), so the selection can be
// watched before a first compositor starts. A failed request gives XCB_ATOM_NONE.
xcb_atom_t compositor_selection(xcb_connection_t* c) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number());
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr),
      &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

bool has_shape(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  return shape != nullptr && shape->present != 0;
}

}  // namespace

bool x11_compositing() {
  auto* c = qt_x11_connection();
  if (c == nullptr) {
    return false;
  }
  const xcb_atom_t selection = compositor_selection(c);
  if (selection == XCB_ATOM_NONE) {
    return false;
  }
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

// Scans each row for runs with alpha 128 or more: alphas 0, 200, 255, 127, 128 give x 1 width 2
// and x 4 width 1. The resulting order is the one x11_set_shape promises to the server.
std::vector<xcb_rectangle_t> drawn_rectangles(const QImage& picture) {
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  std::vector<xcb_rectangle_t> out;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int x = 0;
    while (x < image.width()) {
      while (x < image.width() && qAlpha(row[x]) < 128) {
        ++x;
      }
      const int start = x;
      while (x < image.width() && qAlpha(row[x]) >= 128) {
        ++x;
      }
      if (x > start) {
        out.push_back({static_cast<std::int16_t>(start), static_cast<std::int16_t>(y),
                       static_cast<std::uint16_t>(x - start), 1});
      }
    }
  }
  return out;
}

std::vector<xcb_rectangle_t> convex_rows(const std::vector<xcb_rectangle_t>& drawn) {
  // Every run's two ends on its row's upper and lower edge, then the hull of those points
  // (Andrew's monotone chain), then the hull cut back into one run a row.
  struct Point {
    std::int64_t x, y;
  };
  std::vector<Point> points;
  for (const auto& r : drawn) {
    const std::int64_t x0 = r.x;
    const std::int64_t x1 = std::int64_t{r.x} + r.width;
    const std::int64_t y0 = r.y;
    const std::int64_t y1 = std::int64_t{r.y} + r.height;
    points.insert(points.end(), {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}});
  }
  if (points.empty()) {
    return {};
  }
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  const auto cross = [](const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  };
  std::vector<Point> hull(2 * points.size());
  std::size_t k = 0;
  for (const Point& p : points) {
    // Zero turns are dropped too, which removes points along a straight edge and the duplicate
    // corners that touching rows share.
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) {
      --k;
    }
    hull[k++] = p;
  }
  // The way back along the hull's other side. It starts at the last point but one, as the last
  // already ends the first chain, and the lower limit keeps that chain from being popped.
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) {
      --k;
    }
    hull[k++] = points[i];
  }
  hull.resize(k > 1 ? k - 1 : k);
  std::int64_t top = hull.front().y;
  std::int64_t bottom = top;
  for (const Point& p : hull) {
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  std::vector<xcb_rectangle_t> out;
  // With runs x 0 width 2 on row 0 and x 4 width 2 on row 2, row 1's line at 1.5 meets the edge
  // (0,1)-(4,3) at x 1 and the edge (2,0)-(6,2) at x 5, so the gap row becomes x 1 width 4.
  for (std::int64_t y = top; y < bottom; ++y) {
    // Where the row's middle line crosses the hull's edges.
    const double line = static_cast<double>(y) + 0.5;
    double left = 1e18;
    double right = -1e18;
    for (std::size_t i = 0; i < hull.size(); ++i) {
      const Point& a = hull[i];
      const Point& b = hull[(i + 1) % hull.size()];
      if ((a.y <= line && b.y >= line) || (b.y <= line && a.y >= line)) {
        const double ax = static_cast<double>(a.x);
        const double ay = static_cast<double>(a.y);
        const double x = a.y == b.y ? ax
                                    : ax + static_cast<double>(b.x - a.x) * (line - ay) /
                                               static_cast<double>(b.y - a.y);
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    // Rounded outwards, so that a partly covered pixel is kept: 1.25 to 4.5 becomes 1 to 5.
    const auto x0 = static_cast<std::int64_t>(std::floor(left));
    const auto x1 = static_cast<std::int64_t>(std::ceil(right));
    if (x1 > x0) {
      out.push_back({static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y),
                     static_cast<std::uint16_t>(x1 - x0), 1});
    }
  }
  return out;
}

// Replaces the regions instead of adding to them, so a call must pass complete lists, sorted by y
// and then x. An empty list makes an empty region, not a reset: nothing shows, or nothing takes
// the pointer.
void x11_set_shape(QWindow* window, const std::vector<xcb_rectangle_t>& shown,
                   const std::vector<xcb_rectangle_t>& takes_pointer, bool input) {
  auto* c = qt_x11_connection();
  if (c == nullptr || window == nullptr || !has_shape(c)) {
    return;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_SORTED, w,
                       0, 0, static_cast<std::uint32_t>(shown.size()), shown.data());
  if (input) {
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_YX_SORTED, w, 0,
                         0, static_cast<std::uint32_t>(takes_pointer.size()), takes_pointer.data());
  }
  xcb_flush(c);
}

void x11_clear_shape(QWindow* window, bool input) {
  auto* c = qt_x11_connection();
  if (c == nullptr || window == nullptr || !has_shape(c)) {
    return;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  // No mask removes the region altogether, so the window's default rectangle applies again and
  // follows later size changes.
  xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, w, 0, 0, XCB_NONE);
  if (input) {
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, w, 0, 0, XCB_NONE);
  }
  xcb_flush(c);
}

// Made on the first call and never deleted, so no destructor runs after the application object is
// gone.
CompositorWatch& CompositorWatch::instance() {
  static CompositorWatch* watch = new CompositorWatch();
  return *watch;
}

// Runs once and does not try again: each early return leaves selection_notify_ at 0 and no filter
// installed, so changed is then never emitted.
CompositorWatch::CompositorWatch() {
  auto* c = qt_x11_connection();
  if (c == nullptr) {
    return;
  }
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  selection_ = compositor_selection(c);
  if (xfixes == nullptr || xfixes->present == 0 || selection_ == XCB_ATOM_NONE) {
    return;
  }
  // Every client must say which version it speaks before its first XFixes request.
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Ownership can change by a new owner being set, by the owner's window being destroyed or by its
  // connection closing; the last two cover a compositor that ends without giving the selection up.
  xcb_xfixes_select_selection_input(c, root, selection_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(c);
  selection_notify_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  qGuiApp->installNativeEventFilter(this);
}

bool CompositorWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (selection_notify_ == 0 || type != "xcb_generic_event_t") {
    return false;
  }
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The mask strips the bit that marks events sent by another client. The selection is compared
  // because XFixes events for other selections, such as the clipboard, carry the same code.
  if ((event->response_type & 0x7f) == selection_notify_ &&
      reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection ==
          selection_) {
    emit changed();
  }
  // Qt's own clipboard reads XFixes events too: pass every one on.
  return false;
}

}  // namespace quillet::platform::qt
