#pragma once
// A mutex that remembers that a holder failed while holding it.
//
// What a mutex guards may be half-changed when an exception leaves the critical section, and
// nobody can tell afterwards. So the lock counts as poisoned from then on, for the life of the
// process, and every later locker is refused instead of working on that state.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quillet {

class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ == nullptr) {
        return;
      }
      // More exceptions in flight than when the lock was taken: this scope is being left by one.
      if (std::uncaught_exceptions() > exceptions_) {
        mutex_->poisoned_.store(true);
      }
      mutex_->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& m) : mutex_(&m), exceptions_(std::uncaught_exceptions()) {}

    PoisonableMutex* mutex_;
    int exceptions_;
  };

  // Waits for the lock; nothing (the lock released again) when it is poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    Guard guard(*this);
    if (poisoned_.load()) {
      return std::nullopt;  // `guard` unlocks on the way out
    }
    return std::optional<Guard>(std::move(guard));
  }

  enum class Refusal { busy, poisoned };

  // Takes the lock only if it is free right now. A poisoned lock is released again at once.
  std::variant<Guard, Refusal> try_lock() {
    if (!mutex_.try_lock()) {
      return Refusal::busy;
    }
    Guard guard(*this);
    if (poisoned_.load()) {
      return Refusal::poisoned;  // `guard` unlocks on the way out
    }
    return std::variant<Guard, Refusal>(std::in_place_index<0>, std::move(guard));
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace quillet
