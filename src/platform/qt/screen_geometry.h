#pragma once
// Physical (device) pixels and Qt's logical pixels. Qt places and sizes windows in logical
// pixels, which are physical pixels divided by the screen's scale factor around the screen's
// top-left corner (the corner is the same number in both). Positions the program reads and sets
// are physical; sizes it sets are logical.

#include <QPoint>
#include <QScreen>

#include <vector>

#include "platform/app_bridge.h"

namespace quillet::platform::qt {

// The monitor's bounds and work area in physical pixels, and its scale factor.
MonitorInfo monitor_info(const QScreen* screen);
// Every monitor, in the order the windowing system lists them (the primary first). A screen that
// the X server spreads over several monitors (Xinerama) counts as those monitors, each with its
// part of the work area.
std::vector<MonitorInfo> all_monitors();
// The monitor that holds most of `window` (physical pixels) on `screen`, else the one nearest to
// it; the screen itself when it is one monitor.
MonitorInfo monitor_of(const PhysicalRect& window, const QScreen* screen);

PhysicalPoint to_physical(QPointF logical, const QScreen* screen);
QPointF to_logical(PhysicalPoint physical, const QScreen* screen);
// The screen whose physical bounds hold the point, or else the primary screen.
QScreen* screen_at_physical(PhysicalPoint point);

}  // namespace quillet::platform::qt
