/*
 * Describes monitors in physical pixels and converts points between physical and logical ones.
 * When Qt knows a single screen, the X server is asked first, since it may split that screen into
 * several monitors and its numbers are exact. Otherwise the values are computed from Qt's logical
 * geometry. all_monitors and monitor_of both try x11_heads and fall back to monitor_info when it
 * returns nothing.
 */
#include "platform/qt/screen_geometry.h"

#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/qt/x11_window.h"

namespace quillet::platform::qt {

namespace {

std::int32_t round_px(double v) {
  return static_cast<std::int32_t>(std::lround(v));
}

// The corner and the size are rounded separately. A logical width of 1707 at a factor of 1.5 gives
// 2560.5 and becomes 2561, so the result can be a pixel off.
PhysicalRect physical_rect(const QRect& logical, const QScreen* screen) {
  const auto top_left = to_physical(QPointF(logical.topLeft()), screen);
  const double f = screen->devicePixelRatio();
  return {top_left.x, top_left.y, round_px(logical.width() * f), round_px(logical.height() * f)};
}

PhysicalRect intersect(const PhysicalRect& a, const PhysicalRect& b) {
  const auto x1 = std::max(a.x, b.x);
  const auto y1 = std::max(a.y, b.y);
  const auto x2 = std::min(a.x + a.width, b.x + b.width);
  const auto y2 = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that only touch share nothing: one from 0 to 1920 and one starting at 1920 give x2
  // equal to x1. Returning zero sizes matters, as two negative ones would multiply to a positive
  // area in monitor_of.
  if (x2 <= x1 || y2 <= y1) {
    return {x1, y1, 0, 0};
  }
  return {x1, y1, x2 - x1, y2 - y1};
}

}  // namespace

PhysicalPoint to_physical(QPointF logical, const QScreen* screen) {
  if (screen == nullptr) {
    return {round_px(logical.x()), round_px(logical.y())};
  }
  const QPointF origin = screen->geometry().topLeft();
  const double f = screen->devicePixelRatio();
  // Scales around the screen's corner, not around zero. With the corner at 1920 and a factor of 2,
  // logical 2020 becomes 100 * 2 + 1920 = 2120.
  const QPointF p = (logical - origin) * f + origin;
  return {round_px(p.x()), round_px(p.y())};
}

QPointF to_logical(PhysicalPoint physical, const QScreen* screen) {
  const QPointF p(physical.x, physical.y);
  if (screen == nullptr) {
    return p;
  }
  const QPointF origin = screen->geometry().topLeft();
  // The inverse of to_physical, but left unrounded: at a factor of 1.5 the result may be a
  // fraction.
  return (p - origin) / screen->devicePixelRatio() + origin;
}

MonitorInfo monitor_info(const QScreen* screen) {
  MonitorInfo info;
  info.scale_factor = screen->devicePixelRatio();
  info.bounds = physical_rect(screen->geometry(), screen);
  info.work_area = physical_rect(screen->availableGeometry(), screen);
  if (QGuiApplication::screens().size() == 1) {
    // One screen: the X server's own numbers, free of the rounding through logical pixels.
    if (const auto root = x11_root_geometry()) {
      info.bounds = *root;
    }
    if (const auto area = x11_work_area()) {
      // Uses the bounds as just updated, so the work area cannot reach beyond them.
      info.work_area = intersect(*area, info.bounds);
    }
  }
  return info;
}

// The monitors of the one screen Qt knows, as the X server lists them; none when it lists one.
std::vector<MonitorInfo> x11_heads(const QScreen* screen) {
  std::vector<MonitorInfo> out;
  if (QGuiApplication::screens().size() != 1) {
    return out;
  }
  const auto area = x11_work_area();
  for (const PhysicalRect& head : x11_monitors()) {
    MonitorInfo info;
    info.scale_factor = screen->devicePixelRatio();
    info.bounds = head;
    // The window manager publishes one work area for the whole screen; each monitor has its
    // share of it.
    info.work_area = area ? intersect(*area, head) : head;
    // A work area that misses this monitor would leave no room to place a window, so the whole
    // monitor is used.
    if (info.work_area.width <= 0 || info.work_area.height <= 0) {
      info.work_area = head;
    }
    out.push_back(info);
  }
  return out;
}

std::vector<MonitorInfo> all_monitors() {
  const auto screens = QGuiApplication::screens();
  if (screens.size() == 1) {
    if (auto heads = x11_heads(screens.front()); !heads.empty()) {
      return heads;
    }
  }
  std::vector<MonitorInfo> out;
  for (const QScreen* s : screens) {
    out.push_back(monitor_info(s));
  }
  return out;
}

MonitorInfo monitor_of(const PhysicalRect& window, const QScreen* screen) {
  const auto heads = x11_heads(screen);
  if (heads.empty()) {
    return monitor_info(screen);
  }
  const auto area = [](const PhysicalRect& r) { return std::int64_t{r.width} * r.height; };
  const auto distance = [&](const PhysicalRect& r) {
    // Measured from the window's centre to the nearest point of the monitor, squared, and 0 when
    // the centre is inside. For a monitor from 0 to 1920 and a centre at x 2000, dx is 80; level
    // with the monitor that makes 6400.
    const std::int64_t cx = std::int64_t{window.x} + window.width / 2;
    const std::int64_t cy = std::int64_t{window.y} + window.height / 2;
    const std::int64_t dx =
        std::max<std::int64_t>({r.x - cx, 0, cx - (std::int64_t{r.x} + r.width)});
    const std::int64_t dy =
        std::max<std::int64_t>({r.y - cy, 0, cy - (std::int64_t{r.y} + r.height)});
    return dx * dx + dy * dy;
  };
  const MonitorInfo* best = &heads.front();
  for (const MonitorInfo& m : heads) {
    const auto overlap = area(intersect(m.bounds, window));
    const auto best_overlap = area(intersect(best->bounds, window));
    // Distance decides only when neither monitor overlaps the window. On a tie the earlier monitor
    // in the list stays.
    if (overlap > best_overlap ||
        (overlap == best_overlap && overlap == 0 && distance(m.bounds) < distance(best->bounds))) {
      best = &m;
    }
  }
  return *best;
}

QScreen* screen_at_physical(PhysicalPoint point) {
  for (QScreen* s : QGuiApplication::screens()) {
    const auto b = monitor_info(s).bounds;
    // The right and bottom edges are excluded, so x 1920 belongs to the screen that starts there
    // and not to the one that ends there.
    if (b.x <= point.x && point.x < b.x + b.width && b.y <= point.y && point.y < b.y + b.height) {
      return s;
    }
  }
  return QGuiApplication::primaryScreen();
}

}  // namespace quillet::platform::qt
