#include "history/history_prune.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_test_support.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using history_test::audio_dir;
using history_test::make_entry;
using history_test::put_recording;

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

// Entry i of a history, oldest first, with its recording on disk.
Entry recorded(const testkit::IsolatedUserDirs& dirs, int i, HistoryStatus status,
               std::string text) {
  const std::string id = std::to_string(1000 + i);
  put_recording(dirs, id + ".wav");
  return make_entry(id, status, std::move(text), id + ".wav");
}

TEST(Pruning, KeepsAHundredEntriesAndTheRecordingsARetryNeeds) {
  testkit::IsolatedUserDirs dirs;
  // Four kinds in turn: a finished transcript, a failure, an interruption, and a finished
  // dictation that heard nothing.
  std::vector<Entry> entries;
  for (int i = 0; i < 130; ++i) {
    switch (i % 4) {
      case 0:
        entries.push_back(recorded(dirs, i, HistoryStatus::done, "words"));
        break;
      case 1:
        entries.push_back(recorded(dirs, i, HistoryStatus::failed, ""));
        break;
      case 2:
        entries.push_back(recorded(dirs, i, HistoryStatus::interrupted, ""));
        break;
      default:
        entries.push_back(recorded(dirs, i, HistoryStatus::done, ""));
        break;
    }
  }
  put_recording(dirs, "1000.raw");  // goes with the oldest entry

  prune_history(entries, 25);

  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().id, "1030");
  EXPECT_EQ(entries.back().id, "1129");
  std::set<std::string> named;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    const std::size_t position = entries.size() - k;
    const bool loses = e.status == HistoryStatus::done && !e.text.empty() && position > 25;
    EXPECT_EQ(e.audio.has_value(), !loses) << e.id << " at position " << position;
    if (e.audio) {
      named.insert(*e.audio);
    }
  }
  // Done with a transcript at positions 26..100 are entries 1032, 1036, ... 1104: 19 of them.
  EXPECT_EQ(named.size(), 100u - 19u);
  EXPECT_FALSE(entries[104 - 30].audio);  // position 26
  EXPECT_TRUE(entries[108 - 30].audio);   // position 22
  EXPECT_EQ(files_in(audio_dir(dirs)), named);
}

TEST(Pruning, TheCountProtectsOnlyTheNewestWhateverTheyHold) {
  testkit::IsolatedUserDirs dirs;
  std::vector<Entry> entries;
  for (int i = 0; i < 15; ++i) {
    entries.push_back(recorded(dirs, i, HistoryStatus::done, "words"));
  }
  for (int i = 15; i < 40; ++i) {
    entries.push_back(recorded(dirs, i, HistoryStatus::failed, ""));
  }

  prune_history(entries, 25);

  ASSERT_EQ(entries.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(entries[i].audio.has_value(), i >= 15) << i;
  }
  EXPECT_EQ(files_in(audio_dir(dirs)).size(), 25u);
}

// Two entries can name one file (equal ids). An older copy of the dictation in flight, whether
// it falls out of the hundred or loses its recording by the count, must not take the file that
// is being recorded.
TEST(Pruning, NeverDeletesTheRecordingInUse) {
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "protected" : "unprotected");
    testkit::IsolatedUserDirs dirs;
    put_recording(dirs, "5000.wav");
    std::vector<Entry> entries;
    entries.push_back(make_entry("5000", HistoryStatus::done, "old", "5000.wav"));
    entries.push_back(make_entry("5000", HistoryStatus::done, "old", "5000.wav"));
    for (int i = 0; i < 98; ++i) {
      entries.push_back(make_entry(std::to_string(2000 + i), HistoryStatus::failed));
    }
    entries.push_back(make_entry("5000", HistoryStatus::recording, "", "5000.wav"));

    prune_history(entries, 10, protect ? InUseRecording("5000.wav") : std::nullopt);

    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(fs::exists(audio_dir(dirs) / "5000.wav"), protect);
    EXPECT_EQ(entries.front().audio.has_value(), protect);
    EXPECT_EQ(entries.back().audio, "5000.wav");
  }
}

}  // namespace
}  // namespace quillet
