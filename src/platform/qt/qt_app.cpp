#include "platform/qt/qt_app.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "platform/qt/page_scheme.h"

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

QtApp::QtApp(int& argc, char** argv, AppContext context,
             std::optional<std::string> window_platform) {
  auto args = arguments_of(argc, argv);
  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (window_platform) {
    // Given on Qt's command line rather than in QT_QPA_PLATFORM, which the programs we start
    // (a file manager through xdg-open) would inherit and start under.
    qt_arg_texts_.assign(argv, argv + argc);
    qt_arg_texts_.insert(qt_arg_texts_.begin() + (argc > 0 ? 1 : 0),
                         {"-platform", std::move(*window_platform)});
    for (std::string& text : qt_arg_texts_) {
      qt_argv_.push_back(text.data());
    }
    qt_argc_ = static_cast<int>(qt_argv_.size());
    qt_argv_.push_back(nullptr);
    application_ = std::make_unique<QApplication>(qt_argc_, qt_argv_.data());
  } else {
    application_ = std::make_unique<QApplication>(argc, argv);
  }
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
