#include "platform/qt/command.h"

#include <utility>

namespace quillet::platform::qt {

CommandReply::CommandReply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool CommandReply::State::answer(bool ok, nlohmann::json value) {
  if (answered.exchange(true)) {
    return false;
  }
  if (sink) {
    sink(ok, std::move(value));
  }
  return true;
}

CommandReply::State::~State() {
  answer(false, command + " ended without an answer");
}

void CommandReply::resolve(nlohmann::json value) const {
  state_->answer(true, std::move(value));
}

void CommandReply::reject(const std::string& message) const {
  state_->answer(false, message);
}

bool CommandReply::answered() const {
  return state_->answered.load();
}

}  // namespace quillet::platform::qt
