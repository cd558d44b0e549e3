/*
 * Shows an icon in the notification area and turns menu choices and clicks into calls of two
 * handlers. A menu choice travels as the item's id, from the QAction through the TrayMenu to its
 * handler. Left clicks arrive by two routes, the icon's activated signal and an event filter on
 * the whole application; left_press_pending_ links them, set by the filter and read by the
 * signal's handler to tell a press from a finished click.
 */
#include "platform/qt/tray.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstring>
#include <set>

namespace quillet::platform::qt {

Result<std::shared_ptr<TrayMenu>> TrayMenu::create(const std::vector<TrayMenuItem>& items) {
  std::set<std::string> ids;
  for (const auto& item : items) {
    if (item.id.empty() || item.text.empty()) {
      return make_error("a menu item needs an id and a text");
    }
    // Ids must be unique because trigger() finds an action by its id alone.
    if (!ids.insert(item.id).second) {
      return make_error("two menu items have the id \"" + item.id + "\"");
    }
  }
  std::shared_ptr<TrayMenu> out(new TrayMenu());
  out->items_ = items;
  out->menu_ = std::make_unique<QMenu>();
  for (const auto& item : items) {
    // "&" would make the next letter a keyboard accelerator; the texts are shown as written.
    QString text = QString::fromStdString(item.text);
    // "Save & quit" becomes "Save && quit", which Qt draws with a single ampersand.
    text.replace('&', QStringLiteral("&&"));
    QAction* action = out->menu_->addAction(text);
    action->setObjectName(QString::fromStdString(item.id));
    action->setEnabled(true);
    // A plain pointer, since a shared one held by the menu's own connection would keep the
    // TrayMenu alive for good. The handler is looked up at each click, so it can be set after the
    // menu is built.
    TrayMenu* raw = out.get();
    const std::string id = item.id;
    QObject::connect(action, &QAction::triggered, out->menu_.get(), [raw, id] {
      if (raw->handler_) {
        raw->handler_(id);
      }
    });
  }
  return out;
}

// Defined here, where QMenu is a complete type, as unique_ptr needs to delete it.
TrayMenu::~TrayMenu() = default;

void TrayMenu::trigger(const std::string& id) {
  for (QAction* action : menu_->actions()) {
    if (action->objectName().toStdString() == id) {
      action->trigger();
    }
  }
}

Result<std::unique_ptr<Tray>> Tray::create(const IconImage& image, const std::string& tooltip,
                                           std::shared_ptr<TrayMenu> menu, TrayMenuHandler on_menu,
                                           TrayIconHandler on_icon) {
  // QImage reads the buffer without knowing its length, so the size must match exactly: 32 by 32
  // pixels take 4096 bytes. The cast comes first so that the product is computed in size_t, not
  // int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return make_error("the tray icon image is empty");
  }
  const QImage qimage(image.rgba.data(), image.width, image.height, image.width * 4,
                      QImage::Format_RGBA8888);
  std::unique_ptr<Tray> tray(new Tray());
  tray->menu_ = std::move(menu);
  // The QImage above only borrows the caller's bytes; copy() gives the icon pixels of its own.
  tray->icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(qimage.copy())), tray.get());
  tray->icon_->setToolTip(QString::fromStdString(tooltip));
  if (tray->menu_) {
    // Replaces any handler the menu had, so a menu shared by two trays reports to the one created
    // last. Without a menu, on_menu is dropped.
    tray->menu_->set_handler(std::move(on_menu));
    tray->icon_->setContextMenu(tray->menu_->menu());
  }
  tray->on_icon_ = std::move(on_icon);
  Tray* raw = tray.get();
  QObject::connect(tray->icon_, &QSystemTrayIcon::activated, tray.get(),
                   [raw](QSystemTrayIcon::ActivationReason reason) {
                     if (!raw->on_icon_) {
                       return;
                     }
                     // Starts as a left click with the button up, so each case sets only what
                     // differs; a Trigger with no pending press goes out unchanged.
                     TrayIconEvent e;
                     switch (reason) {
                       case QSystemTrayIcon::Trigger:
                         // On the X tray protocol Qt says Trigger as the button goes down;
                         // the release follows through the event filter.
                         if (raw->left_press_pending_) {
                           e.state = TrayButtonState::down;
                         }
                         break;
                       case QSystemTrayIcon::DoubleClick:
                         e.kind = TrayIconEvent::Kind::double_click;
                         break;
                       case QSystemTrayIcon::Context:
                         e.button = TrayButton::right;
                         break;
                       case QSystemTrayIcon::MiddleClick:
                         e.button = TrayButton::middle;
                         break;
                       default:
                         return;
                     }
                     raw->on_icon_(e);
                   });
  // The icon's window on the X tray protocol is Qt's own and not reachable otherwise.
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->installEventFilter(tray.get());
  }
  tray->icon_->show();
  return tray;
}

Tray::~Tray() {
  // The application object may already be gone when the tray is destroyed.
  if (QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeEventFilter(this);
  }
}

// Runs before the icon's window gets the event, so the flag is set by the time Qt emits Trigger
// for a press. Returning false throughout leaves the event to Qt. A double click on such a window
// gives press, release, double click, release, and is reported as down, up, double_click and
// nothing more.
bool Tray::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseButtonDblClick) {
    return false;
  }
  // The class is private to Qt, so its window can only be recognised by name. If no object
  // matches, the flag stays false and a Trigger is reported as a release.
  if (std::strcmp(watched->metaObject()->className(), "QSystemTrayIconSys") != 0) {
    return false;
  }
  if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) {
    return false;
  }
  if (type == QEvent::MouseButtonPress) {
    left_press_pending_ = true;
  } else if (type == QEvent::MouseButtonDblClick) {
    // Its release ends the double click, not a click of its own.
    left_press_pending_ = false;
  } else if (left_press_pending_) {
    left_press_pending_ = false;
    if (on_icon_) {
      on_icon_(TrayIconEvent{});
    }
  }
  return false;
}

}  // namespace quillet::platform::qt
