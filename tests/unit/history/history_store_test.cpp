#include "history/history_store.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "history/app_handle.h"
#include "history/history_edits.h"
#include "history/history_format.h"
#include "history_test_support.h"
#include "platform/clock.h"
#include "recording_app_bridge.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using history_test::data_dir;
using history_test::make_entry;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testkit::read_file;
using testkit::write_file;

const std::vector<Entry> TWO = {make_entry("100", HistoryStatus::done, "hello", "100.wav"),
                                make_entry("200", HistoryStatus::failed)};

std::vector<fs::path> files_starting_with(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().filename().string().starts_with(prefix)) {
      found.push_back(item.path());
    }
  }
  return found;
}

TEST(HistoryStore, FirstSaveCreatesFolderAndFile) {
  testkit::IsolatedUserDirs dirs;
  EXPECT_TRUE(load_history().empty());

  fs::remove_all(dirs.local());
  ASSERT_TRUE(save_history(TWO).ok());
  const fs::path file = data_dir(dirs) / "history.json";
  EXPECT_EQ(history_file_path(), file);
  EXPECT_EQ(read_file(file), history_file_text(TWO));
  EXPECT_FALSE(fs::exists(data_dir(dirs) / "history.json.tmp"));
  EXPECT_EQ(load_history(), TWO);
}

struct SaveFailure {
  const char* name;
  fs::path obstacle;  // made a folder (or, for the data folder, a file)
  std::string error;
  bool tmp_left_behind;
};

class FailedSave : public ::testing::TestWithParam<SaveFailure> {};

void PrintTo(const SaveFailure& c, std::ostream* os) {
  *os << c.name;
}

std::string failure_name(const ::testing::TestParamInfo<SaveFailure>& param_info) {
  return param_info.param.name;
}

TEST_P(FailedSave, LeavesTheOldFileAndAnswersTheText) {
  const auto& c = GetParam();
  testkit::IsolatedUserDirs dirs;
  const fs::path file = data_dir(dirs) / "history.json";
  const fs::path obstacle = dirs.local() / c.obstacle;
  if (c.obstacle == "quillet") {
    fs::create_directories(dirs.local());
    write_file(obstacle, "");
  } else {
    ASSERT_TRUE(save_history(TWO).ok());
    if (c.obstacle.filename() == "history.json") {
      fs::remove(file);
    }
    fs::create_directories(obstacle);
  }
  const bool had_file = fs::is_regular_file(file);

  auto saved = save_history({make_entry("300", HistoryStatus::done)});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), c.error);
  if (had_file) {
    EXPECT_EQ(read_file(file), history_file_text(TWO));
  }
  EXPECT_EQ(fs::is_regular_file(data_dir(dirs) / "history.json.tmp"), c.tmp_left_behind);
}

INSTANTIATE_TEST_SUITE_P(
    HistoryStore, FailedSave,
    ::testing::Values(SaveFailure{"no_folder", "quillet", "Not a directory", false},
                      SaveFailure{"no_temporary_file", "quillet/history.json.tmp",
                                  "write history: Is a directory", false},
                      // A folder in the file's place is refused before a temporary file
                      // is written for nothing.
                      SaveFailure{"no_rename", "quillet/history.json",
                                  "commit history: Is a directory", false}),
    failure_name);

// A FIFO or a link to an endless device in the file's place: neither waited for nor read, and
// left where it is; the history reads as could-not-be-read, so nothing replaces it.
TEST(HistoryStore, AFifoOrADeviceInTheFilesPlaceIsRefusedAtOnce) {
  testkit::IsolatedUserDirs dirs;
  const fs::path file = data_dir(dirs) / "history.json";
  fs::create_directories(data_dir(dirs));
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    ::testing::internal::CaptureStderr();
    auto read = read_history();
    auto saved = save_history(TWO);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(),
              "history.json could not be read: it is not a regular file — nothing was changed; "
              "try again");
    EXPECT_FALSE(saved.ok());
    EXPECT_THAT(log, HasSubstr(file.string() + " is a device or a pipe, not a file"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    EXPECT_FALSE(fs::exists(data_dir(dirs) / "history.json.tmp"));
    fs::remove(file);
  }
}

// A link or a FIFO planted at the temporary name: the save neither writes through the link nor
// waits, and history.json becomes a file of its own.
TEST(HistoryStore, APlantedTemporaryFileIsNeitherFollowedNorWaitedOn) {
  testkit::IsolatedUserDirs dirs;
  const fs::path file = data_dir(dirs) / "history.json";
  const fs::path tmp = data_dir(dirs) / "history.json.tmp";
  const fs::path outside = dirs.local() / "outside";
  fs::create_directories(data_dir(dirs));
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    write_file(outside, "theirs");
    if (fifo) {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, tmp);
    }
    ASSERT_TRUE(save_history(TWO).ok());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_file(file), history_file_text(TWO));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(read_file(outside), "theirs");
  }
}

// The only test that fills the slot: once filled it stays filled for the whole process.
TEST(HistoryStore, SendsTheEventOnlyOnceTheHandleIsThere) {
  if (APP_HANDLE.get()) {
    GTEST_SKIP() << "the slot was filled by an earlier repetition in this process";
  }
  testkit::IsolatedUserDirs dirs;
  ASSERT_TRUE(save_history(TWO).ok());
  EXPECT_EQ(load_history(), TWO);

  auto app = std::make_shared<testkit::RecordingAppBridge>();
  auto late = std::make_shared<testkit::RecordingAppBridge>();
  EXPECT_TRUE(APP_HANDLE.set(app));
  EXPECT_FALSE(APP_HANDLE.set(late));
  EXPECT_EQ(APP_HANDLE.get(), app);

  ASSERT_TRUE(save_history({}).ok());
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].target, "*");
  EXPECT_EQ(app->emitted()[0].event, "ql-history");
  EXPECT_EQ(app->emitted()[0].payload, nlohmann::json::object());

  fs::create_directories(data_dir(dirs) / "history.json.tmp");
  EXPECT_FALSE(save_history(TWO).ok());
  EXPECT_EQ(app->emitted().size(), 1u);
  EXPECT_TRUE(late->emitted().empty());
}

TEST(HistoryStore, KeepsAnUnreadableFileAsideBeforeReplacingIt) {
  testkit::IsolatedUserDirs dirs;
  const fs::path file = data_dir(dirs) / "history.json";
  const std::string broken = history_file_text(TWO) + "\n{";
  fs::create_directories(data_dir(dirs));
  write_file(file, broken);
  ASSERT_TRUE(load_history().empty());

  const auto before = platform::now_unix_ms();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_history({make_entry("300", HistoryStatus::done)}).ok());
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto after = platform::now_unix_ms();

  auto kept = files_starting_with(data_dir(dirs), "history.json.bad-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), broken);
  const std::string stamp = kept[0].filename().string().substr(sizeof("history.json.bad-") - 1);
  ASSERT_THAT(stamp, MatchesRegex("[0-9]+"));
  EXPECT_GE(std::stoull(stamp), before);
  EXPECT_LE(std::stoull(stamp), after);
  EXPECT_THAT(log, MatchesRegex("\\[quillet\\] [^\n]*\n"));
  EXPECT_THAT(log, HasSubstr(kept[0].string()));
  EXPECT_EQ(load_history().size(), 1u);

  // The file is readable now: later saves replace it without keeping anything.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_history(TWO).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(files_starting_with(data_dir(dirs), "history.json.bad-").size(), 1u);
}

// Thousands of idle connections once used up the process's file handles: the valid file was
// then taken for a broken one, moved aside, and the next save started a new history.
TEST(HistoryStore, AFileThatCannotBeReadIsNeitherMovedNorReplaced) {
#if defined(__SANITIZE_ADDRESS__)
  // With every file handle taken, the sanitizer runtime cannot check the calls that report the
  // failure (its memory probe needs a pipe) and reports a false "invalid vptr"; the plain build
  // runs this test.
  GTEST_SKIP() << "runs in the build without sanitizers";
#endif
  testkit::IsolatedUserDirs dirs;
  const fs::path file = data_dir(dirs) / "history.json";
  ASSERT_TRUE(save_history(TWO).ok());
  {
    std::lock_guard lock(HISTORY_LOCK);
    testkit::NoFileHandlesLeft exhausted;
    auto read = read_history();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(),
              "history.json could not be read: Too many open files — nothing was changed; try "
              "again");
    EXPECT_TRUE(load_history().empty());  // plain readers see an empty list
    EXPECT_EQ(save_history({make_entry("300", HistoryStatus::done)}).error(), read.error());
  }
  // The edit of one entry stops at the failed read instead of saving what it could see.
  {
    testkit::NoFileHandlesLeft exhausted;
    EXPECT_FALSE(history_set_transcript("100", "changed").ok());
  }
  EXPECT_EQ(read_file(file), history_file_text(TWO));
  EXPECT_TRUE(files_starting_with(data_dir(dirs), "history.json.bad-").empty());
  EXPECT_EQ(load_history(), TWO);
}

}  // namespace
}  // namespace quillet
