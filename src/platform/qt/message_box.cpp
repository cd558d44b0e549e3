// The modal error box of the platform layer, as a Qt message box. It can be needed before the app
// exists (the processor check at start-up), so it brings up a QApplication of its own then; with
// no display to show it on, the message goes to standard error instead.
#include <xcb/xcb.h>
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/desktop.h"

namespace quillet::platform {

namespace {

bool display_reachable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string(platform) != "xcb") {
    return true;  // another platform plugin: Qt answers for itself
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace

void show_error_box(const std::string& title, const std::string& message) {
  std::unique_ptr<QApplication> own;
  if (QApplication::instance() == nullptr) {
    if (!display_reachable()) {
      std::fprintf(stderr, "[quillet] %s: %s\n", title.c_str(), message.c_str());
      return;
    }
    static int argc = 1;
    static char name[] = "quillet";
    static char* argv[] = {name, nullptr};
    own = std::make_unique<QApplication>(argc, argv);
  }
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(title),
                  QString::fromStdString(message), QMessageBox::Ok);
  box.exec();
}

}  // namespace quillet::platform
