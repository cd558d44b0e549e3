#pragma once
// Runs work on the window thread, from any thread. Window objects may only be touched there; the
// back end asks from its own threads. After close() (the app is going away) nothing more is run
// and waiting callers are released with a failure instead of waiting for a loop that has ended.

#include <QObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quillet::platform::qt {

inline constexpr char APP_GONE[] = "the app is shutting down";
// What a hotkey registration answers when its request was queued but the loop ended unanswered.
inline constexpr char REPLY_CHANNEL_CLOSED[] = "receiving on a closed channel";

class GuiExecutor {
 public:
  // `target` lives on the window thread; work is queued to it.
  explicit GuiExecutor(QObject* target);

  bool on_gui_thread() const;
  // Queues `work`; false when the app has gone away and it will never run.
  bool post(std::function<void()> work);
  void close();
  bool closed() const;

  // Runs `work` on the window thread and waits for its result; at once when called there.
  // Fails with APP_GONE when the work cannot be queued, and with `unanswered` when it was queued
  // but the loop ended before running it.
  template <class T>
  Result<T> run(std::function<Result<T>()> work, const char* unanswered = APP_GONE) {
    if (on_gui_thread()) {
      return work();
    }
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      bool started = false;
      bool abandoned = false;
      std::optional<Result<T>> result;
    };
    auto slot = std::make_shared<Slot>();
    const bool queued = post([slot, &work] {
      {
        std::lock_guard l(slot->m);
        if (slot->abandoned) {
          return;  // the caller has gone, and with it what `work` refers to
        }
        slot->started = true;
      }
      auto r = work();
      std::lock_guard l(slot->m);
      slot->result.emplace(std::move(r));
      slot->cv.notify_all();
    });
    if (!queued) {
      return make_error(APP_GONE);
    }
    std::unique_lock l(slot->m);
    // Waits in slices so that a loop that ended without running the work releases the caller;
    // work that has begun is waited for, since it uses the caller's variables.
    while (!slot->result) {
      if (slot->cv.wait_for(l, std::chrono::milliseconds(50),
                            [&] { return slot->result.has_value(); })) {
        break;
      }
      if (!slot->started && closed()) {
        slot->abandoned = true;
        return make_error(unanswered);
      }
    }
    return std::move(*slot->result);
  }

 private:
  mutable std::mutex mutex_;
  QObject* target_;  // outlives every post: the app closes the executor before destroying it
  QThread* thread_;
  bool closed_ = false;
};

}  // namespace quillet::platform::qt
