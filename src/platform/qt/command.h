#pragma once
// The program's own page commands: a page invokes one by name with a JSON object of named
// arguments; the shell's handler answers with a JSON value or a failure text, at once or later
// from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet::platform::qt {

struct CommandRequest {
  std::string window;   // the calling window's label
  std::string command;  // the command's name
  nlohmann::json args;  // always a JSON object; {} for a command without arguments
};

// The one answer to a call. Copies share it: the first resolve() or reject() answers the page and
// later ones are ignored. When the last copy goes away unanswered, the page's call fails rather
// than waiting forever.
class CommandReply {
 public:
  // Receives the answer: true with the reply, or false with the failure text as a JSON string.
  using Sink = std::function<void(bool ok, nlohmann::json value)>;
  // Receives a successful answer already written as JSON text, for records whose keys must keep
  // their declared order (`nlohmann::json` would sort them). Without one, such an answer reaches
  // `Sink` with its keys sorted.
  using TextSink = std::function<void(std::string json_text)>;

  CommandReply(std::string command, Sink sink, TextSink text_sink = {});

  void resolve(nlohmann::json value) const;
  // Answers with a record in its declared key order.
  void resolve_ordered(const nlohmann::ordered_json& value) const;
  void reject(const std::string& message) const;
  bool answered() const;

 private:
  struct State {
    std::string command;
    Sink sink;
    TextSink text_sink;
    std::atomic<bool> answered{false};
    bool answer(bool ok, nlohmann::json value);
    ~State();
  };
  std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(CommandRequest request, CommandReply reply)>;

}  // namespace quillet::platform::qt
