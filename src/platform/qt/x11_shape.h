#pragma once
// A see-through window without a compositing manager. An ARGB window's see-through pixels reach
// the screen as black when nobody composites the screen, so such a window is cut, with the X
// Shape extension, to the pixels it draws: its bounding region (what shows) and its input region
// (what takes the pointer; the rest lets clicks through to the window beneath). With a
// compositing manager the window keeps its plain rectangle. Whether one runs is the owner of the
// screen's `_NET_WM_CM_Sn` selection, watched through XFixes so that a compositor starting or
// stopping is followed. Off X11 every function does nothing.

#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QObject>
#include <QWindow>

#include <vector>

#include <xcb/xproto.h>

namespace quillet::platform::qt {

// Whether a compositing manager owns the `_NET_WM_CM_Sn` selection of the app's screen.
bool x11_compositing();

// The rows of `image` (physical pixels) where it draws: runs of pixels at least half opaque, one
// rectangle a run, top to bottom and left to right. Half opaque is where an edge's smoothing
// looks more like the shape than like the black it would be drawn on.
std::vector<xcb_rectangle_t> drawn_rectangles(const QImage& image);

// The rows of the smallest convex region holding `drawn` (rows as drawn_rectangles gives them):
// the input region, so that the pointer crossing a see-through gap between two drawn parts (the
// orb and a ring control) does not leave the window on its way.
std::vector<xcb_rectangle_t> convex_rows(const std::vector<xcb_rectangle_t>& drawn);

// Cuts the window's bounding region to `shown` and, unless `input` is false (a window that lets
// every click through keeps its empty input region), its input region to `takes_pointer`
// (window coordinates).
void x11_set_shape(QWindow* window, const std::vector<xcb_rectangle_t>& shown,
                   const std::vector<xcb_rectangle_t>& takes_pointer, bool input);
// Gives the window back its whole rectangle; the input region too unless `input` is false.
void x11_clear_shape(QWindow* window, bool input);

// Tells, through `changed`, that a compositing manager started or stopped. One for the app,
// made on the window thread once the app's windowing connection exists.
class CompositorWatch : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  static CompositorWatch& instance();
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 signals:
  void changed();

 private:
  CompositorWatch();
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  std::uint8_t selection_notify_ = 0;  // the XFixes event's response type; 0 without XFixes
};

}  // namespace quillet::platform::qt
