#pragma once
// The object a page's script talks to over the web channel, one per window. Calls arrive as
// (id, command, arguments as JSON text) and are answered by the `replied` signal with the same
// id; events go out by `emitted`, to the event names the page listens to.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/qt/command.h"
#include "platform/qt/gui_executor.h"

namespace quillet::platform::qt {

class PageBridge : public QObject {
  Q_OBJECT

 public:
  // Receives every call of the page; the reply answers it.
  using Dispatch =
      std::function<void(const std::string& command, nlohmann::json args, CommandReply reply)>;

  PageBridge(Dispatch dispatch, std::shared_ptr<GuiExecutor> executor, QObject* parent);

  // Called by the page's script.
  Q_INVOKABLE void invoke(double id, const QString& command, const QString& args_json);

  // A new document began: earlier calls can no longer be answered, and nothing is listened to.
  void reset();
  void listen(const std::string& event) { listened_.insert(event); }
  void unlisten(const std::string& event) { listened_.erase(event); }
  bool listens(const std::string& event) const { return listened_.count(event) > 0; }
  // Sends the event when the page listens to it.
  void deliver(const std::string& event, const nlohmann::json& payload);
  // The same with the payload as JSON text already.
  void deliver_text(const std::string& event, const QString& payload_json);

  // JSON text for a page; text that is not valid UTF-8 is repaired rather than refused.
  static QString to_page_json(const nlohmann::json& value);

 signals:
  void replied(double id, bool ok, const QString& payload_json);
  void emitted(const QString& event, const QString& payload_json);

 private:
  Dispatch dispatch_;
  std::shared_ptr<GuiExecutor> executor_;
  std::set<std::string> listened_;
  unsigned generation_ = 0;
};

}  // namespace quillet::platform::qt
