/*
 * Starts the running executable again as a detached process. The descriptors of this process are
 * marked first and the new process is started afterwards, because the mark takes effect at the
 * exec. Marked descriptors stay open and usable here, even when the start fails.
 */
#include "platform/qt/relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdlib>

namespace quillet::platform::qt {

namespace {

void mark_descriptors_close_on_exec() {
#ifdef SYS_close_range
  // Covers the numbers from 3 up to the largest possible in one call, and the flag marks them
  // instead of closing them. Any failure falls through to the loop below.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
#endif
  // Kernels before 5.11: one descriptor at a time.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) {
    return;
  }
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // The entries "." and ".." turn into 0 and drop out here with the standard streams. The
    // descriptor reading the directory is closed below and needs no mark.
    if (fd > 2 && fd != own) {
      const int flags = ::fcntl(fd, F_GETFD);
      // Negative when the descriptor was closed after it was listed.
      if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
  }
  ::closedir(fds);
}

}  // namespace

Status relaunch_self(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& extra_env) {
  // Needs a living QCoreApplication; without one Qt returns an empty path.
  const QString program = QCoreApplication::applicationFilePath();
  if (program.isEmpty()) {
    return make_error("cannot locate the running executable");
  }
  QStringList list;
  for (const auto& a : args) {
    list << QString::fromStdString(a);
  }
  mark_descriptors_close_on_exec();
  QProcess process;
  process.setProgram(program);
  process.setArguments(list);
  if (!extra_env.empty()) {
    // A set environment replaces the inherited one, so it starts from a full copy. A name already
    // there gets the new value.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : extra_env) {
      environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    process.setProcessEnvironment(environment);
  }
  qint64 pid = 0;
  if (!process.startDetached(&pid)) {
    return make_error("cannot start " + program.toStdString() + ": " +
                      process.errorString().toStdString());
  }
  return {};
}

}  // namespace quillet::platform::qt
