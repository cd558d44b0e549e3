/*
 * Claims a per-user local socket for one identifier, or passes the launch to the process that
 * already answers on it. A claim checks the folder, tries a hand-over if something exists at the
 * path, and otherwise clears the path and listens. The file on disk is only a hint; the answer
 * decides. Both ends share one small protocol and must change together: one line of JSON with
 * "args" and "cwd", answered by the line "ok".
 */
#include "platform/qt/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/env.h"

namespace quillet::platform::qt {

namespace fs = std::filesystem;

namespace {

// Bounds each single wait, not the whole hand-over: connecting, writing and every wait for the
// answer may take this long in turn.
constexpr int HAND_OVER_LIMIT_MS = 3000;

Status ensure_private_dir(const fs::path& dir) {
  // EEXIST is no failure here: the checks below judge whatever stands at the path, new or old.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat: a link planted in the folder's place is refused, not followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return make_error("cannot examine " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return make_error(dir.string() + " is not a folder");
  }
  if (st.st_uid != ::getuid()) {
    return make_error(dir.string() + " belongs to another user");
  }
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 02700 both lead to a chmod,
  // and only exactly 0700 skips it.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return make_error("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return {};
}

// True only once the other side has answered "ok". A refused connection, a timeout and any other
// answer all give false, which claim() treats alike.
bool hand_over(const QString& path, const std::vector<std::string>& args) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(HAND_OVER_LIMIT_MS)) {
    return false;
  }
  // Without an indent the JSON stays on one line, and line breaks inside strings are escaped, so
  // the added "\n" is the only one and marks the end. Arguments need not be valid UTF-8; the
  // replace handler substitutes bad bytes where the default one would throw.
  const nlohmann::json message{{"args", args}, {"cwd", QDir::currentPath().toStdString()}};
  socket.write(QByteArray::fromStdString(
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
  if (!socket.waitForBytesWritten(HAND_OVER_LIMIT_MS)) {
    return false;
  }
  // The running instance answers once it has taken the launch.
  while (!socket.canReadLine()) {
    // Also fails when the other side closes the connection, which ends the loop if the message was
    // refused.
    if (!socket.waitForReadyRead(HAND_OVER_LIMIT_MS)) {
      return false;
    }
  }
  return socket.readLine().trimmed() == "ok";
}

}  // namespace

Result<fs::path> private_runtime_dir() {
  fs::path dir;
  const auto runtime = env_var("XDG_RUNTIME_DIR");
  // A relative value counts as unset: it would resolve against each launch's own working folder,
  // and two launches could miss each other.
  if (runtime && runtime->starts_with('/')) {
    dir = fs::path(*runtime) / "quillet";
  } else {
    dir = fs::path("/tmp") / ("quillet-" + std::to_string(::getuid()));
  }
  if (auto status = ensure_private_dir(dir); !status) {
    return make_error(status.error());
  }
  return dir;
}

// A null pointer is a success here: it comes with handed_over set to true, so callers must look at
// that before using the object. On an error handed_over stays false.
Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& identifier,
                                                              const std::vector<std::string>& args,
                                                              SecondInstanceHandler handler,
                                                              bool& handed_over) {
  handed_over = false;
  auto dir = private_runtime_dir();
  if (!dir) {
    return make_error(dir.error());
  }
  const fs::path path = *dir / (identifier + ".sock");
  const QString qpath = QString::fromStdString(path.string());
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->path_ = path;
  self->handler_ = std::move(handler);
  self->server_ = new QLocalServer(self.get());
  // Two attempts: a launch starting at the same moment may take the socket between our look and
  // our listen, and is then the one to hand over to.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fs::exists(fs::symlink_status(path)) && hand_over(qpath, args)) {
      handed_over = true;
      return std::unique_ptr<SingleInstance>();
    }
    // Nobody answers there: a socket left by an instance that ended without removing it.
    QLocalServer::removeServer(qpath);
    if (self->server_->listen(qpath)) {
      // Connecting after listen() loses no launch, since the server reports connections from the
      // event loop, which does not run in between.
      QObject::connect(self->server_, &QLocalServer::newConnection, self.get(),
                       &SingleInstance::on_connection);
      return self;
    }
  }
  return make_error("cannot listen on " + path.string() + ": " +
                    self->server_->errorString().toStdString());
}

SingleInstance::~SingleInstance() {
  release();
}

// The listening check keeps an object whose listen() failed from removing a socket that another
// instance may hold, and makes the destructor's call harmless after an explicit release.
void SingleInstance::release() {
  if (server_ != nullptr && server_->isListening()) {
    server_->close();
    QLocalServer::removeServer(QString::fromStdString(path_.string()));
  }
}

void SingleInstance::on_connection() {
  // One signal may stand for several waiting connections, so the queue is emptied each time.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // A line may arrive in pieces, so an incomplete one waits for the next readyRead; this
        // caps what is buffered while no line end has come.
        if (socket->bytesAvailable() > 65536) {
          socket->abort();
        }
        return;
      }
      const auto line = socket->readLine().toStdString();
      std::vector<std::string> args;
      std::string cwd;
      try {
        const auto message = nlohmann::json::parse(line);
        args = message.at("args").get<std::vector<std::string>>();
        cwd = message.at("cwd").get<std::string>();
      } catch (const nlohmann::json::exception&) {
        socket->abort();
        return;
      }
      // Answered before the handler runs, so that a slow handler does not use up the sender's time
      // limit.
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      if (handler_) {
        handler_(args, cwd);
      }
    });
  }
}

}  // namespace quillet::platform::qt
