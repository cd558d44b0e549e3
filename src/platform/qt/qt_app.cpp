#include "platform/qt/qt_app.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "platform/key_injector.h"
#include "platform/qt/page_scheme.h"
#include "platform/qt/portal_keyboard.h"

namespace quillet::platform::qt {

namespace {

std::vector<std::string> arguments_of(int argc, char** argv) {
  // Copied before QApplication takes out the arguments it understands: a relaunch passes on
  // exactly what this launch was given.
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    out.emplace_back(argv[i]);
  }
  return out;
}

}  // namespace

QtApp::QtApp(int& argc, char** argv, AppContext context) {
  auto args = arguments_of(argc, argv);
  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  application_ = std::make_unique<QApplication>(argc, argv);
  // The paste keys may go through the desktop portal where the compositor has no virtual keyboard.
  set_portal_key_opener(&open_portal_key_sender);
  QCoreApplication::setApplicationName(QString::fromStdString(context.identity.package_name));
  QCoreApplication::setApplicationVersion(QString::fromStdString(context.identity.version));
  // The app lives in the tray: hiding or closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  if (const auto& icon = context.default_window_icon; icon && !icon->rgba.empty()) {
    const QImage image(icon->rgba.data(), icon->width, icon->height, icon->width * 4,
                       QImage::Format_RGBA8888);
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  core_ = std::make_unique<AppCore>(std::move(context), std::move(args));
  bridge_ = std::make_shared<QtAppBridge>(core_.get(), core_->executor());
}

QtApp::~QtApp() {
  core_->executor()->close();
  core_.reset();
  application_.reset();
}

Status QtApp::create_windows() {
  for (const auto& definition : core_->context().windows) {
    if (!definition.create) {
      continue;
    }
    if (auto status = core_->create_window(definition.label); !status) {
      return status;
    }
  }
  return {};
}

int QtApp::exec() {
  if (const auto code = core_->exit_requested()) {
    return *code;
  }
  const int code = QApplication::exec();
  // Nothing runs on the window thread any more: callers on other threads are told at once.
  core_->executor()->close();
  return code;
}

}  // namespace quillet::platform::qt
