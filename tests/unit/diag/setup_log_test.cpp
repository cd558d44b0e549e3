/*
 * Appends messages to the setup log in throwaway user folders and compares the file's bytes with
 * what was sent. The log's place comes from the environment, so the tests redirect or clear those
 * variables before the first append and let the scoped helpers put them back. Failures must stay
 * invisible to the caller, so they are judged by what is absent: no output, no stray file, no
 * fallback elsewhere.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "diag/setup_log.h"
#include "platform/local_data_dir.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;
using testkit::read_file;

TEST(SetupLog, CreatesFoldersAndAppendsExactLines) {
  testkit::IsolatedUserDirs dirs;
  append_setup_log("a");
  const auto log = dirs.local() / "quillet" / "setup.log";
  EXPECT_EQ(read_file(log), "a\n");
  append_setup_log("b — two\nlines");
  append_setup_log("");
  // A message is written as it is, with one line end after it: inner line breaks stay, and an
  // empty message still adds an empty line.
  EXPECT_EQ(read_file(log), "a\nb — two\nlines\n\n");
}

TEST(SetupLog, FallsBackToTheWorkingFolder) {
  testkit::TempDir cwd;
  testkit::ScopedCwd in(cwd.path());
  testkit::ScopedEnv env;
  // With just one of the three left set, the folder could still be found through it and the
  // fallback would not be reached.
  for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    env.set(v, std::nullopt);
  }
  EXPECT_EQ(local_data_dir(), fs::path(".") / "quillet");
  append_setup_log("here");
  EXPECT_EQ(read_file(cwd / "quillet/setup.log"), "here\n");
}

TEST(SetupLog, FailuresAreSilent) {
  // Nothing may land anywhere else instead, the working folder included.
  testkit::TempDir cwd;
  testkit::ScopedCwd in(cwd.path());
  // Counts direct entries without descending, so 0 means an empty folder.
  const auto entries_of = [](const fs::path& dir) {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  };

  testkit::IsolatedUserDirs dirs;
  // A folder where the file should be: the open fails, the call returns normally.
  const fs::path in_the_way = dirs.local() / "quillet" / "setup.log";
  fs::create_directories(in_the_way);
  // A file where the folder should be.
  testkit::IsolatedUserDirs other;
  testkit::write_file(other.local(), "not a folder");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    testkit::ScopedEnv env("LOCALAPPDATA", dirs.local().string());
    append_setup_log("lost");
  }
  {
    testkit::ScopedEnv env("LOCALAPPDATA", other.local().string());
    append_setup_log("lost too");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(in_the_way));
  EXPECT_EQ(entries_of(in_the_way), 0);
  // The one entry is the folder in the way, so no file was put beside it under another name.
  EXPECT_EQ(entries_of(dirs.local() / "quillet"), 1);
  EXPECT_EQ(read_file(other.local()), "not a folder");
  EXPECT_EQ(entries_of(cwd.path()), 0);
}

TEST(SetupLog, ConcurrentWritersNeverOverwriteEachOther) {
  testkit::IsolatedUserDirs dirs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        append_setup_log("line " + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  const auto content = read_file(dirs.local() / "quillet" / "setup.log");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 400);
  // The thread numbers have one digit, so the lines are equally long: 400 times 7 bytes is 2800. A
  // lost or overwritten line would make the file shorter.
  EXPECT_EQ(content.size(), 400u * std::string("line 0\n").size());
}
