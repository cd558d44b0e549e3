// The modal error box of the platform layer, as a Qt message box. It can be needed before the app
// exists (the processor check at start-up), so it brings up a QApplication of its own then; with
// no display to show it on, the message goes to standard error instead.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/log.h"
#include "platform/message_box.h"
#include "platform/qt/display_probe.h"

namespace quillet::platform {

void show_error_box(const std::string& title, const std::string& message) {
  std::unique_ptr<QApplication> own;
  if (QApplication::instance() == nullptr) {
    if (!qt::display_reachable()) {
      log_line(title + ": " + message);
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
