#pragma once
// One running instance per user: the first launch listens on a local socket, a later launch
// hands its arguments and working folder to it and ends. The socket lives in a folder that only
// this user can enter (mode 0700, checked to be ours), so no other user can pose as the running
// instance or read what a launch hands over.

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

class QLocalServer;

namespace quillet::platform::qt {

// $XDG_RUNTIME_DIR/quillet, or /tmp/quillet-UID without a runtime folder: created with mode
// 0700 when missing; an existing one must be a real folder owned by this user, and is brought
// back to 0700 when its mode says more.
Result<std::filesystem::path> private_runtime_dir();

using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // Becomes the running instance (the handler then gets every later launch, on the window
  // thread), or hands this launch to the one that runs and answers nothing.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& identifier,
                                                       const std::vector<std::string>& args,
                                                       SecondInstanceHandler handler,
                                                       bool& handed_over);
  ~SingleInstance() override;

  const std::filesystem::path& socket_path() const { return path_; }
  // Stops listening and removes the socket, so that a new instance can take over at once.
  void release();

 private:
  SingleInstance() = default;
  void on_connection();

  std::filesystem::path path_;
  QLocalServer* server_ = nullptr;
  SecondInstanceHandler handler_;
};

}  // namespace quillet::platform::qt
