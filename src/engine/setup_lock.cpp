#include "engine/setup_lock.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "platform/local_data_dir.h"
#include "platform/system_info.h"

namespace quillet {

namespace fs = std::filesystem;
using std::chrono::system_clock;

struct SetupLock::State {
  fs::path folder;
  fs::path path;
  platform::LockedFile file;
  std::mutex mutex;
  std::condition_variable stop_signal;
  bool stop = false;
  std::thread heartbeat;
  std::chrono::milliseconds interval;

  State(fs::path f, fs::path p, platform::LockedFile l, std::chrono::milliseconds i)
      : folder(std::move(f)), path(std::move(p)), file(std::move(l)), interval(i) {}
};

namespace {

std::string lock_content() {
  return std::to_string(platform::process_id()) + "\n";
}

// Rewrites the file through the holder's own open file every interval until told to stop. It
// never writes by name: a file that replaced a given-up one belongs to its new holder.
void setup_lock_heartbeat(SetupLock::State* state) {
  std::unique_lock lock(state->mutex);
  while (!state->stop_signal.wait_for(lock, state->interval, [state] { return state->stop; })) {
    (void)state->file.rewrite(lock_content());
  }
}

// The file at `path` taken for this process, or nothing. Runs under the folder's lock.
std::optional<platform::LockedFile> take_file(const fs::path& path) {
  bool existed = false;
  if (auto made = platform::LockedFile::create_new(path, existed)) {
    return std::move(*made);
  }
  if (!existed) {
    return std::nullopt;
  }
  bool stale = false;
  if (auto opened = platform::LockedFile::lock_existing(path); opened) {
    if (*opened) {
      // Nobody alive holds it: ours, as it is.
      return std::move(**opened);
    }
    auto date = platform::modified_time(path);
    stale = setup_lock_stale(date ? std::optional(*date) : std::nullopt, system_clock::now());
  } else {
    // Not a file we can open (a folder, a link): judged by its date alone.
    auto date = platform::modified_time(path);
    stale = setup_lock_stale(date ? std::optional(*date) : std::nullopt, system_clock::now());
  }
  if (!stale) {
    return std::nullopt;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    return std::nullopt;
  }
  auto made = platform::LockedFile::create_new(path, existed);
  if (!made) {
    return std::nullopt;
  }
  return std::move(*made);
}

}  // namespace

bool setup_lock_stale(std::optional<system_clock::time_point> modified,
                      system_clock::time_point now) {
  if (!modified) {
    return true;
  }
  if (*modified > now) {
    return true;
  }
  return now - *modified > SETUP_LOCK_STALE_AFTER;
}

SetupLock::SetupLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
SetupLock::SetupLock(SetupLock&&) noexcept = default;

SetupLock& SetupLock::operator=(SetupLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SetupLock::~SetupLock() {
  release();
}

const fs::path& SetupLock::path() const {
  return state_->path;
}

void SetupLock::release() {
  if (!state_) {
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->stop_signal.notify_all();
  if (state_->heartbeat.joinable()) {
    state_->heartbeat.join();
  }
  {
    // Deleting the name and dropping the lock happen together, as seen by anyone taking it.
    auto folder = platform::LockedFile::lock_folder(state_->folder);
    if (state_->file.named_by(state_->path)) {
      std::error_code ec;
      fs::remove(state_->path, ec);
    }
    state_.reset();
  }
}

std::optional<SetupLock> acquire_setup_lock(std::chrono::milliseconds heartbeat) {
  const fs::path folder = local_data_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::nullopt;
  }
  // Only tried: another taker or releaser holds it for an instant, and one that is stopped
  // there must not stop the caller (the window thread) with it. Either way the lock is not ours
  // this time.
  auto folder_lock = platform::LockedFile::try_lock_folder(folder);
  if (!folder_lock || !*folder_lock) {
    return std::nullopt;
  }
  const fs::path path = folder / "setup.lock";
  auto file = take_file(path);
  if (!file) {
    return std::nullopt;
  }
  (void)file->rewrite(lock_content());
  auto state = std::make_unique<SetupLock::State>(folder, path, std::move(*file), heartbeat);
  SetupLock::State* raw = state.get();
  state->heartbeat = std::thread([raw] { setup_lock_heartbeat(raw); });
  return SetupLock(std::move(state));
}

void release_setup_lock(SetupLock lock) {
  lock.release();
}

}  // namespace quillet
