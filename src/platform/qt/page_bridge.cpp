/*
 * Carries a page's calls to the dispatch function and brings answers and events back as signals.
 * invoke() parses the arguments and hands over a reply whose callbacks both go through the
 * executor, so an answer is emitted from queued work, not from the thread that gave it. The
 * generation counter ties each answer to the document that asked.
 */
#include "platform/qt/page_bridge.h"

#include <QPointer>

#include <utility>

namespace quillet::platform::qt {

PageBridge::PageBridge(Dispatch dispatch, std::shared_ptr<GuiExecutor> executor, QObject* parent)
    : QObject(parent), dispatch_(std::move(dispatch)), executor_(std::move(executor)) {}

QString PageBridge::to_page_json(const nlohmann::json& value) {
  return QString::fromStdString(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PageBridge::reset() {
  // Queued answers compare their captured number with this one: a call made under generation 3
  // finds 4 and emits nothing.
  ++generation_;
  listened_.clear();
}

void PageBridge::invoke(double id, const QString& command, const QString& args_json) {
  const std::string name = command.toStdString();
  const unsigned generation = generation_;
  // The queued work may outlive this object; QPointer turns null on its destruction, where a bare
  // pointer would dangle.
  QPointer<PageBridge> self(this);
  // Answers may come from any thread; they are carried to this object's thread and dropped when
  // the window, or the document that asked, is gone by then.
  auto send = [executor = executor_, self, generation, id](bool ok, QString text) {
    executor->post([self, generation, id, ok, text = std::move(text)] {
      if (self && self->generation_ == generation) {
        emit self->replied(id, ok, text);
      }
    });
  };
  CommandReply reply(
      name, [send](bool ok, const nlohmann::json& value) { send(ok, to_page_json(value)); },
      [send](const std::string& text) { send(true, QString::fromStdString(text)); });
  nlohmann::json args;
  try {
    args = nlohmann::json::parse(args_json.toStdString());
  } catch (const nlohmann::json::exception&) {
    reply.reject(name + ": the arguments are not JSON");
    return;
  }
  // Valid JSON such as [1] parses but stops here, so dispatch_ receives only objects.
  if (!args.is_object()) {
    reply.reject(name + ": the arguments must be an object of named values");
    return;
  }
  dispatch_(name, std::move(args), std::move(reply));
}

void PageBridge::deliver(const std::string& event, const nlohmann::json& payload) {
  if (listens(event)) {
    emit emitted(QString::fromStdString(event), to_page_json(payload));
  }
}

void PageBridge::deliver_text(const std::string& event, const QString& payload_json) {
  if (listens(event)) {
    emit emitted(QString::fromStdString(event), payload_json);
  }
}

}  // namespace quillet::platform::qt
