/*
 * Passes on a call's first answer and drops later ones. The copies share one State, whose answered
 * flag is claimed in State::answer, or in resolve_ordered itself when there is a text sink.
 */
#include "platform/qt/command.h"

#include <utility>

namespace quillet::platform::qt {

CommandReply::CommandReply(std::string command, Sink sink, TextSink text_sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
}

bool CommandReply::State::answer(bool ok, nlohmann::json value) {
  // The exchange returns the old value, so of two threads answering at once only one reaches the
  // sink.
  if (answered.exchange(true)) {
    return false;
  }
  if (sink) {
    sink(ok, std::move(value));
  }
  return true;
}

// Has no effect when an answer was already given.
CommandReply::State::~State() {
  answer(false, command + " ended without an answer");
}

void CommandReply::resolve(nlohmann::json value) const {
  state_->answer(true, std::move(value));
}

void CommandReply::resolve_ordered(const nlohmann::ordered_json& value) const {
  if (!state_->text_sink) {
    resolve(nlohmann::json(value));
    return;
  }
  // Text that is not UTF-8 is repaired rather than refused, as for every other answer.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (state_->answered.exchange(true)) {
    return;
  }
  state_->text_sink(std::move(text));
}

void CommandReply::reject(const std::string& message) const {
  state_->answer(false, message);
}

bool CommandReply::answered() const {
  return state_->answered.load();
}

}  // namespace quillet::platform::qt
