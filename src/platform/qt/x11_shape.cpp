#include "platform/qt/x11_shape.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_connection_t* connection() {
  if (!running_on_x11()) {
    return nullptr;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The screen number of DISPLAY (":1.2" is screen 2); the selection's name carries it.
int screen_number() {
  const char* display = std::getenv("DISPLAY");
  const std::string d = display != nullptr ? display : "";
  const auto colon = d.rfind(':');
  const auto dot = d.find('.', colon == std::string::npos ? 0 : colon);
  return dot == std::string::npos ? 0 : std::atoi(d.c_str() + dot + 1);
}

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
  auto* c = connection();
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

void x11_set_shape(QWindow* window, const std::vector<xcb_rectangle_t>& rectangles, bool input) {
  auto* c = connection();
  if (c == nullptr || window == nullptr || !has_shape(c)) {
    return;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  const auto count = static_cast<std::uint32_t>(rectangles.size());
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_SORTED, w,
                       0, 0, count, rectangles.data());
  if (input) {
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_YX_SORTED, w, 0,
                         0, count, rectangles.data());
  }
  xcb_flush(c);
}

void x11_clear_shape(QWindow* window, bool input) {
  auto* c = connection();
  if (c == nullptr || window == nullptr || !has_shape(c)) {
    return;
  }
  const auto w = static_cast<xcb_window_t>(window->winId());
  xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, w, 0, 0, XCB_NONE);
  if (input) {
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, w, 0, 0, XCB_NONE);
  }
  xcb_flush(c);
}

CompositorWatch& CompositorWatch::instance() {
  static CompositorWatch* watch = new CompositorWatch();
  return *watch;
}

CompositorWatch::CompositorWatch() {
  auto* c = connection();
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
  if ((event->response_type & 0x7f) == selection_notify_ &&
      reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection ==
          selection_) {
    emit changed();
  }
  // Qt's own clipboard reads XFixes events too: pass every one on.
  return false;
}

}  // namespace quillet::platform::qt
