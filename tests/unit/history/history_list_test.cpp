/*
 * Saves five entries, oldest first, to an isolated folder and checks that they are listed newest
 * first, with hasAudio taken from the recordings on disk.
 */
#include "history/history_list.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "history_test_support.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using history_test::data_dir;
using history_test::make_entry;
using history_test::put_recording;

TEST(Listing, NewestFirstWithHasAudioFromTheDisk) {
  testkit::IsolatedUserDirs dirs;
  put_recording(dirs, "1.wav");
  put_recording(dirs, "2.raw");
  // This file exists, and entry 5 points at it through "../", so its false below cannot come from
  // a missing file.
  testkit::write_file(data_dir(dirs) / "settings.wav", "not a recording");
  std::vector<Entry> entries = {
      make_entry("1", HistoryStatus::done, "on disk", "1.wav"),
      make_entry("2", HistoryStatus::failed, "raw only", "2.wav"),
      make_entry("3", HistoryStatus::done, "gone", "3.wav"),
      make_entry("4", HistoryStatus::done, "never recorded"),
      make_entry("5", HistoryStatus::done, "edited name", "../settings.wav"),
  };
  // What the file says about hasAudio does not count.
  for (auto& e : entries) {
    // Stores the wrong flag for 1, 3, 4 and 5, so copying it from the file would fail.
    e.hasAudio = e.id != "1";
  }
  ASSERT_TRUE(save_history(entries).ok());

  std::vector<std::string> ids;
  std::vector<bool> has_audio;
  for (const auto& e : list_history()) {
    ids.push_back(e.id);
    has_audio.push_back(e.hasAudio);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
  // In the order 5 to 1: entry 2 names 2.wav and counts because 2.raw is there.
  EXPECT_EQ(has_audio, (std::vector<bool>{false, false, false, true, true}));
}

}  // namespace
}  // namespace quillet
