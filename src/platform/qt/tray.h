#pragma once
// The icon in the desktop's notification area and its menu. The menu opens on the right mouse
// button; the left button is the shell's (it toggles the widget), so a left click never opens it.

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/app_context.h"
#include "platform/result.h"

class QMenu;
class QSystemTrayIcon;

namespace quillet::platform::qt {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

enum class TrayButton { left, right, middle };
enum class TrayButtonState { down, up };

// A click on the icon. Where the icon is a window of ours (the X tray protocol) the left button
// is given as its press (down) and its release (up); where the desktop reports only the
// activation (a status-notifier host) that comes as the release. A double click comes as its own
// kind, and its second release is not reported.
struct TrayIconEvent {
  enum class Kind { click, double_click };
  Kind kind = Kind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};

using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

// A menu of plain items, every one enabled and without a keyboard accelerator.
class TrayMenu {
 public:
  // Fails for an item without id or text, or two items with one id.
  static Result<std::shared_ptr<TrayMenu>> create(const std::vector<TrayMenuItem>& items);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  QMenu* menu() const { return menu_.get(); }
  std::vector<TrayMenuItem> items() const { return items_; }
  // Runs the item's action as a click on it would.
  void trigger(const std::string& id);
  void set_handler(TrayMenuHandler handler) { handler_ = std::move(handler); }

 private:
  TrayMenu() = default;
  std::unique_ptr<QMenu> menu_;
  std::vector<TrayMenuItem> items_;
  TrayMenuHandler handler_;
};

class Tray : public QObject {
  Q_OBJECT

 public:
  // Fails when the image is empty. Success does not mean visible: a desktop without a tray
  // host shows nothing.
  static Result<std::unique_ptr<Tray>> create(const IconImage& image, const std::string& tooltip,
                                              std::shared_ptr<TrayMenu> menu,
                                              TrayMenuHandler on_menu, TrayIconHandler on_icon);
  ~Tray() override;

  QSystemTrayIcon* icon() const { return icon_; }
  const std::shared_ptr<TrayMenu>& menu() const { return menu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Tray() = default;
  QSystemTrayIcon* icon_ = nullptr;
  std::shared_ptr<TrayMenu> menu_;
  TrayIconHandler on_icon_;
  // A left press on the icon's own window, whose release is still to come.
  bool left_press_pending_ = false;
};

}  // namespace quillet::platform::qt
