#include "platform/qt/gui_executor.h"

#include <QMetaObject>

namespace quillet::platform::qt {

GuiExecutor::GuiExecutor(QObject* target) : target_(target), thread_(target->thread()) {}

bool GuiExecutor::on_gui_thread() const {
  return QThread::currentThread() == thread_;
}

bool GuiExecutor::post(std::function<void()> work) {
  std::lock_guard l(mutex_);
  if (closed_) {
    return false;
  }
  // Under the lock: close() cannot complete, and so the target cannot be destroyed, meanwhile.
  return QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
}

void GuiExecutor::close() {
  std::lock_guard l(mutex_);
  closed_ = true;
}

bool GuiExecutor::closed() const {
  std::lock_guard l(mutex_);
  return closed_;
}

}  // namespace quillet::platform::qt
