#pragma once
// Channels between threads: an unbounded multi-producer channel, and a one-slot reply channel
// that carries one answer back to whoever asked.
//
// Either side can go away at any time, and the other side learns it instead of waiting forever:
// a send to a receiver that is gone fails, and a receive reports when every sender is gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/result.h"

namespace quillet::runtime {

inline constexpr const char* SEND_ON_CLOSED_CHANNEL = "sending on a closed channel";
inline constexpr const char* RECEIVE_ON_CLOSED_CHANNEL = "receiving on a closed channel";

namespace channel_detail {

template <class T>
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver = true;
};

template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : q_(other.q_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      q_ = other.q_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      q_ = std::move(other.q_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Fails, and drops the value, when the receiving end is gone.
  Status send(T value) const {
    {
      std::lock_guard lock(q_->mutex);
      if (!q_->receiver) {
        return make_error(SEND_ON_CLOSED_CHANNEL);
      }
      q_->items.push_back(std::move(value));
    }
    q_->ready.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<channel_detail::Queue<T>> q) : q_(std::move(q)) {}

  void attach() {
    if (!q_) {
      return;
    }
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
  void detach() {
    if (!q_) {
      return;
    }
    bool last;
    {
      std::lock_guard lock(q_->mutex);
      last = --q_->senders == 0;
    }
    if (last) {
      q_->ready.notify_all();
    }
    q_.reset();
  }

  std::shared_ptr<channel_detail::Queue<T>> q_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!q_) {
      return;
    }
    std::deque<T> dropped;  // destroyed outside the lock: items may own reply channels
    std::lock_guard lock(q_->mutex);
    q_->receiver = false;
    dropped.swap(q_->items);
  }

  // Waits, with no time limit, for the next value in arrival order; nothing once every sender is
  // gone and the values sent before are taken.
  std::optional<T> recv() {
    std::unique_lock lock(q_->mutex);
    q_->ready.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
    if (q_->items.empty()) {
      return std::nullopt;
    }
    T value = std::move(q_->items.front());
    q_->items.pop_front();
    return value;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<channel_detail::Queue<T>> q) : q_(std::move(q)) {}

  std::shared_ptr<channel_detail::Queue<T>> q_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto q = std::make_shared<channel_detail::Queue<T>>();
  return {Sender<T>(q), Receiver<T>(q)};
}

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Fails, and drops the value, when the asker is gone. The channel is spent either way.
  Status send(T value) {
    if (!s_) {
      return make_error(SEND_ON_CLOSED_CHANNEL);
    }
    bool delivered = false;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receiver) {
        s_->value.emplace(std::move(value));
        delivered = true;
      }
      s_->sender = false;
    }
    s_->ready.notify_all();
    s_.reset();
    if (!delivered) {
      return make_error(SEND_ON_CLOSED_CHANNEL);
    }
    return {};
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplySender(std::shared_ptr<channel_detail::Slot<T>> s) : s_(std::move(s)) {}

  void close() {
    if (!s_) {
      return;
    }
    {
      std::lock_guard lock(s_->mutex);
      s_->sender = false;
    }
    s_->ready.notify_all();
    s_.reset();
  }

  std::shared_ptr<channel_detail::Slot<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (!s_) {
      return;
    }
    std::lock_guard lock(s_->mutex);
    s_->receiver = false;
  }

  // Waits, with no time limit, for the answer; fails when the sender went away without one.
  Result<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return s_->value.has_value() || !s_->sender; });
    if (!s_->value) {
      return make_error(RECEIVE_ON_CLOSED_CHANNEL);
    }
    T value = std::move(*s_->value);
    s_->value.reset();
    return Result<T>(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<channel_detail::Slot<T>> s) : s_(std::move(s)) {}

  std::shared_ptr<channel_detail::Slot<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto s = std::make_shared<channel_detail::Slot<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace quillet::runtime
