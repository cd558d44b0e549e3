// "setup.lock": its date rule, one holder within a process and across processes, a killed
// holder's lock taken at once, and a given-up holder that cannot harm its successor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "engine/setup_lock.h"
#include "platform/file_lock.h"
#include "platform/system_info.h"
#include "testkit.h"

extern char** environ;

namespace quillet {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(SetupLockStale, ExactlyAnHourIsFreshAndTheFutureIsStale) {
  const auto now = system_clock::now();
  EXPECT_FALSE(setup_lock_stale(now, now));
  EXPECT_FALSE(setup_lock_stale(now - 3600s, now));
  EXPECT_TRUE(setup_lock_stale(now - 3600s - 100ns, now));
  EXPECT_TRUE(setup_lock_stale(now + 1s, now));
  EXPECT_TRUE(setup_lock_stale(std::nullopt, now));
}

struct LockRig {
  testkit::IsolatedUserDirs dirs;
  fs::path lock_file() const { return dirs.local() / "quillet" / "setup.lock"; }
};

TEST(SetupLock, HeldWithinTheProcessAndGoneAfterRelease) {
  LockRig rig;
  auto first = acquire_setup_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path(), rig.lock_file());
  EXPECT_EQ(testkit::read_file(rig.lock_file()), std::to_string(platform::process_id()) + "\n");
  EXPECT_FALSE(acquire_setup_lock().has_value());
  release_setup_lock(std::move(*first));
  EXPECT_FALSE(fs::exists(rig.lock_file()));
  auto again = acquire_setup_lock();
  EXPECT_TRUE(again.has_value());
}

TEST(SetupLock, AFileNobodyHoldsIsTakenWhateverItsDate) {
  LockRig rig;
  fs::create_directories(rig.lock_file().parent_path());
  for (auto age : {0s, 3000s, 7200s}) {
    testkit::write_file(rig.lock_file(), "99999\n");
    ASSERT_TRUE(platform::set_modified_time(rig.lock_file(), system_clock::now() - age).ok());
    auto lock = acquire_setup_lock();
    EXPECT_TRUE(lock.has_value()) << age.count();
  }
}

TEST(SetupLock, ALivingHoldersFileIsJudgedByItsDate) {
  LockRig rig;
  fs::create_directories(rig.lock_file().parent_path());
  struct Case {
    std::chrono::seconds offset;  // from now
    bool taken;
  };
  for (const Case c : {Case{-3500s, false}, Case{-3700s, true}, Case{+600s, true}}) {
    SCOPED_TRACE(c.offset.count());
    testkit::write_file(rig.lock_file(), "1\n");
    // A holder that is alive but has not written for a while: an open file with the lock.
    auto holder = platform::LockedFile::lock_existing(rig.lock_file());
    ASSERT_TRUE(holder.ok() && holder->has_value());
    ASSERT_TRUE(platform::set_modified_time(rig.lock_file(), system_clock::now() + c.offset).ok());
    auto lock = acquire_setup_lock();
    EXPECT_EQ(lock.has_value(), c.taken);
    if (lock) {
      // The given-up holder's file was replaced: the lock is a new file, and a release of the
      // old one (here: its close) leaves it alone.
      EXPECT_FALSE((*holder)->named_by(rig.lock_file()));
      holder->reset();
      EXPECT_TRUE(fs::exists(rig.lock_file()));
    }
  }
}

TEST(SetupLock, AReplacedHolderDoesNotDeleteItsSuccessorsFile) {
  LockRig rig;
  auto old_holder = acquire_setup_lock();
  ASSERT_TRUE(old_holder.has_value());
  ASSERT_TRUE(platform::set_modified_time(rig.lock_file(), system_clock::now() - 7200s).ok());
  auto successor = acquire_setup_lock();
  ASSERT_TRUE(successor.has_value());
  release_setup_lock(std::move(*old_holder));
  EXPECT_TRUE(fs::exists(rig.lock_file()));
  EXPECT_FALSE(acquire_setup_lock().has_value());
}

TEST(SetupLock, NeverWaitsForTheFoldersLock) {
  // A holder stopped in the middle of taking or releasing (here: this test) keeps the folder's
  // own lock. Taking "setup.lock" runs on the window thread: it must refuse, not wait.
  LockRig rig;
  fs::create_directories(rig.lock_file().parent_path());
  auto folder = platform::LockedFile::lock_folder(rig.lock_file().parent_path());
  ASSERT_TRUE(folder.ok()) << folder.error();
  std::optional<platform::LockedFile> held(std::move(*folder));
  auto attempt = std::async(std::launch::async, [] { return acquire_setup_lock().has_value(); });
  const bool answered = attempt.wait_for(10s) == std::future_status::ready;
  held.reset();
  ASSERT_TRUE(answered) << "acquire_setup_lock waited for the folder's lock";
  EXPECT_FALSE(attempt.get());
  EXPECT_FALSE(fs::exists(rig.lock_file()));
  EXPECT_TRUE(acquire_setup_lock().has_value());
}

TEST(SetupLock, TheHeartbeatKeepsTheFileWholeAndFreshWhileHeld) {
  LockRig rig;
  auto lock = acquire_setup_lock(50ms);
  ASSERT_TRUE(lock.has_value());
  const std::string mine = std::to_string(platform::process_id()) + "\n";
  // Other bytes and a date two hours back: the next beat writes the file whole again, now.
  testkit::write_file(rig.lock_file(), "12345678901234567890\n");
  ASSERT_TRUE(platform::set_modified_time(rig.lock_file(), system_clock::now() - 7200s).ok());
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::read_file(rig.lock_file()) == mine; },
                                  std::chrono::seconds(10)));
  const auto date = platform::modified_time(rig.lock_file());
  ASSERT_TRUE(date.ok());
  EXPECT_LT(system_clock::now() - *date, 60s);
  EXPECT_FALSE(acquire_setup_lock().has_value());

  // Gone with the guard: the beat was stopped and joined first.
  release_setup_lock(std::move(*lock));
  EXPECT_FALSE(fs::exists(rig.lock_file()));
  auto next = acquire_setup_lock();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(testkit::read_file(rig.lock_file()), mine);
}

// The holder program with a pipe to its standard input and one from its standard output.
class Holder {
 public:
  Holder() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(QUILLET_SETUP_LOCK_HOLDER), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, QUILLET_SETUP_LOCK_HOLDER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Holder() {
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  void send(const char* line) {
    std::fprintf(to_, "%s\n", line);
    std::fflush(to_);
  }
  // Blocks until the holder answers: the test's event.
  std::string answer() {
    char buf[64] = {};
    if (!std::fgets(buf, sizeof buf, from_)) {
      return "";
    }
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    return s;
  }
  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST(SetupLockAcrossProcesses, ExactlyOneOfTwoRacersWinsEveryRound) {
  LockRig rig;
  Holder a, b;
  for (int round = 0; round < 200; ++round) {
    a.send("try");
    b.send("try");
    const std::string ra = a.answer();
    const std::string rb = b.answer();
    ASSERT_TRUE((ra == "won") != (rb == "won")) << "round " << round << ": " << ra << "/" << rb;
    a.send("drop");
    b.send("drop");
    ASSERT_EQ(a.answer(), "dropped");
    ASSERT_EQ(b.answer(), "dropped");
  }
}

TEST(SetupLockAcrossProcesses, AKilledHoldersLockIsTakenAtOnce) {
  LockRig rig;
  {
    Holder holder;
    holder.send("try");
    ASSERT_EQ(holder.answer(), "won");
    EXPECT_FALSE(acquire_setup_lock().has_value());
    holder.kill();
  }
  // The file is still there, fresh, naming the dead process.
  ASSERT_TRUE(fs::exists(rig.lock_file()));
  auto lock = acquire_setup_lock();
  EXPECT_TRUE(lock.has_value());
}

}  // namespace
}  // namespace quillet
