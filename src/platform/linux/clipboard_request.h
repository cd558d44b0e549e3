#pragma once
// What the clipboard's callers and the thread that serves the clipboard hand each other, on X11
// and on Wayland alike: a request's answer, the ticket a caller waits on, and the record of who
// asked us for what we serve.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.h"

namespace quillet::platform::clipboard {

using Clock = std::chrono::steady_clock;

// A placement that began in time needs one more round trip to finish; a server that does not
// answer within this is stuck, and the caller stops waiting.
inline constexpr auto FINISH_LIMIT = std::chrono::seconds(5);

// Clipboard texts end at their first zero character, whoever placed them.
inline std::string cut_at_zero(std::string text) {
  if (const auto zero = text.find('\0'); zero != std::string::npos) {
    text.resize(zero);
  }
  return text;
}

struct Reply {
  std::optional<std::string> text;
  std::optional<ClipboardContents> contents;
  std::optional<std::string> error;

  static Reply failure(std::string error) { return Reply{std::nullopt, std::nullopt, error}; }
};

// One call's request to the clipboard's thread and its answer. The caller may stop waiting; the
// thread then drops the request instead of carrying it out late. A placement may be "committed"
// just before the selection is taken, so that it either happens while the caller still waits
// for it or does not happen at all.
class Ticket {
 public:
  // Caller: waits for the answer until `deadline` (longer once committed). False: no answer.
  bool await(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return state_ != State::waiting; })) {
      state_ = State::abandoned;
      return false;
    }
    return changed_.wait_for(lock, FINISH_LIMIT, [&] { return state_ == State::done; });
  }
  Reply take() {
    std::lock_guard lock(mutex_);
    return std::move(reply_);
  }

  // Thread: false when the caller has given up.
  bool commit() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) {
      return false;
    }
    state_ = State::committed;
    return true;
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return state_ == State::abandoned;
  }
  void finish(Reply reply) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::abandoned || state_ == State::done) {
        return;
      }
      reply_ = std::move(reply);
      state_ = State::done;
    }
    changed_.notify_all();
  }
  void fail(std::string error) { finish(Reply::failure(std::move(error))); }

 private:
  enum class State { waiting, committed, done, abandoned };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
  Reply reply_;
};

// Every request for what we serve, counted, with the requestor of the latest ones: a paste shows
// itself as the focused app's request after the paste keys. The threads that serve add to it.
class RequestLog {
 public:
  static RequestLog& instance();

  void add(std::uint32_t requestor);
  std::uint64_t mark();
  // Waits, until `deadline`, for a request after `mark` whose requestor `accepts` takes.
  bool await(std::uint64_t mark, const std::function<bool(std::uint32_t)>& accepts,
             Clock::time_point deadline);

 private:
  // Enough for the requests of one paste and whatever else asks meanwhile.
  static constexpr std::size_t KEPT = 256;
  std::mutex mutex_;
  std::condition_variable added_;
  std::uint64_t count_ = 0;
  std::deque<std::uint32_t> latest_;  // the requestors of requests count_-size()+1 .. count_
};

}  // namespace quillet::platform::clipboard
