#pragma once
// Catches the one answer of a command call, from whichever thread it comes, with the JSON text
// the page would receive.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/qt/command.h"

namespace quillet::libtest {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the reply, or the rejection text as a JSON string
  std::string text;      // the JSON text as the page receives it
  std::string rejection() const { return ok ? std::string() : value.get<std::string>(); }
};

class ReplyProbe {
 public:
  explicit ReplyProbe(std::string command = "probe")
      : reply_(
            std::move(command),
            [this](bool ok, nlohmann::json value) {
              put(ok, value, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            },
            [this](std::string text) { put(true, nlohmann::json::parse(text), text); }) {}

  const platform::qt::CommandReply& reply() const { return reply_; }

  std::optional<Answer> answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  bool answered() const { return answer().has_value(); }

  Answer wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answer_.has_value(); })) {
      return Answer{false, "no answer in time", "\"no answer in time\""};
    }
    return *answer_;
  }

 private:
  void put(bool ok, nlohmann::json value, std::string text) {
    std::lock_guard lock(mutex_);
    answer_ = Answer{ok, std::move(value), std::move(text)};
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Answer> answer_;
  platform::qt::CommandReply reply_;
};

}  // namespace quillet::libtest
