#pragma once
// "setup.lock" in the local data folder: the one lock that the background setup, every model
// download and the command-line setup of every running copy of the program take, so that at
// most one of them works on the models folder at a time. Taking it never waits.
//
// The file holds the holder's process id and "\n" (never read back) and is rewritten every 60 s
// while held. Beyond the Part of the file the system gives us: the holder keeps an exclusive
// advisory lock (flock) on the open file for the guard's whole life. The system drops that lock
// when the holder's process ends in any way, so a file whose lock can be taken has no living
// holder and is taken at once, whatever its age: a crash no longer blocks setups for an hour.
// A file whose lock is held is judged by its date: held while it was rewritten at most 3600 s
// ago, given up (replaced) when it is older or dated in the future. Taking, giving up and
// releasing run under a lock of the folder itself, so two callers can never both decide that
// the same file is stale and each replace the other's; a taker that finds the folder's lock
// held answers nothing at once rather than wait for it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace quillet {

inline constexpr std::chrono::seconds SETUP_LOCK_STALE_AFTER{3600};
inline constexpr std::chrono::seconds SETUP_LOCK_HEARTBEAT{60};

// The guard: movable, one owner. Destroying it releases the lock (release_setup_lock).
class SetupLock {
 public:
  SetupLock(SetupLock&&) noexcept;
  SetupLock& operator=(SetupLock&&) noexcept;
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  ~SetupLock();

  const std::filesystem::path& path() const;

  struct State;

 private:
  friend std::optional<SetupLock> acquire_setup_lock(std::chrono::milliseconds heartbeat);
  friend void release_setup_lock(SetupLock lock);
  explicit SetupLock(std::unique_ptr<State> state);
  void release();
  std::unique_ptr<State> state_;
};

// Takes "setup.lock" for the caller, or answers nothing: held by a living holder whose file is
// fresh, or the file could not be made. Logs nothing. The file is rewritten every `heartbeat`
// while held; only tests, which cannot wait a minute for it, choose another interval.
std::optional<SetupLock> acquire_setup_lock(
    std::chrono::milliseconds heartbeat = SETUP_LOCK_HEARTBEAT);

// Stops and joins the heartbeat, then deletes the file, unless another holder has replaced it.
void release_setup_lock(SetupLock lock);

// Whether a held lock file last written at `modified` (nothing: its date cannot be read) is
// stale at `now`: dated in the future, or more than SETUP_LOCK_STALE_AFTER old (exactly that
// old is still fresh).
bool setup_lock_stale(std::optional<std::chrono::system_clock::time_point> modified,
                      std::chrono::system_clock::time_point now);

}  // namespace quillet
