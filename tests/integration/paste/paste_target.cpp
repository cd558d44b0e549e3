// The program the paste tests paste into: one text field that takes the keyboard focus.
//
//   paste_target STATE_DIR
//
// In STATE_DIR it writes "focused" while the field has the focus of an active window, keeps
// "text" equal to the field's text (replaced whole at every change), and appends one line per
// key event to "keys" ("down Control", "up V", ...). Control+Shift+V pastes too, as it does in
// terminals, so that both paste combinations can be seen landing. With PASTE_TARGET_IGNORES_KEYS=1
// in its environment it writes the key events down and does nothing with them, as a field that
// knows no paste key. Standard error tells how far it got (window exposed, activated, focused),
// for a test that waits in vain.

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSaveFile>
#include <QString>

#include <cstdio>

namespace {

QString key_name(int key) {
  switch (key) {
    case Qt::Key_Control:
      return "Control";
    case Qt::Key_Shift:
      return "Shift";
    default:
      return key >= Qt::Key_A && key <= Qt::Key_Z ? QString(QChar(key)) : QString::number(key);
  }
}

class Field : public QLineEdit {
 public:
  explicit Field(QString dir) : dir_(std::move(dir)) {
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
      QSaveFile file(dir_ + "/text");
      if (file.open(QIODevice::WriteOnly)) {
        file.write(text.toUtf8());
        file.commit();
      }
    });
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      note("window exposed");
    } else if (event->type() == QEvent::WindowActivate) {
      note("window activated");
      const bool handled = QLineEdit::event(event);
      mark_if_focused();
      return handled;
    }
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (!key->isAutoRepeat()) {
        log((event->type() == QEvent::KeyPress ? "down " : "up ") + key_name(key->key()));
      }
    }
    return QLineEdit::event(event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (qEnvironmentVariable("PASTE_TARGET_IGNORES_KEYS") == "1") {
      event->accept();
      return;
    }
    if (event->key() == Qt::Key_V &&
        event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier)) {
      paste();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }

  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    note("field focused");
    mark_if_focused();
  }

  void focusOutEvent(QFocusEvent* event) override {
    QLineEdit::focusOutEvent(event);
    note("field lost the focus");
    QFile::remove(dir_ + "/focused");
  }

 private:
  void mark_if_focused() {
    if (hasFocus() && window()->isActiveWindow()) {
      QFile file(dir_ + "/focused");
      if (file.open(QIODevice::WriteOnly)) {
        file.write("yes\n");
      }
    }
  }

  static void note(const char* what) {
    std::fprintf(stderr, "paste target: %s\n", what);
    std::fflush(stderr);
  }

  void log(const QString& line) {
    QFile file(dir_ + "/keys");
    if (file.open(QIODevice::Append)) {
      file.write((line + "\n").toUtf8());
    }
  }

  QString dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: paste_target STATE_DIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  Field field{QString::fromLocal8Bit(argv[1])};
  field.setWindowTitle("paste target");
  field.resize(640, 48);
  field.show();
  field.raise();
  field.activateWindow();
  field.setFocus();
  return app.exec();
}
