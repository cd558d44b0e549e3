/*
 * Checks the edits and the lookup that address a history entry by its id. Each test saves or
 * writes a history in fresh user directories, calls one or more functions, and then compares
 * either the loaded entries or the raw file text. The raw text matters where nothing may be
 * written, since loading alone would not reveal a rewrite.
 */
#include "history/history_edits.h"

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

// Two entries share an id; the older one, first in the file, is the one found and edited.
std::vector<Entry> twins() {
  // Status, text and audio name all differ, so a result shows which twin was picked.
  return {make_entry("7", HistoryStatus::transcribing, "older", "7.wav"),
          make_entry("7", HistoryStatus::failed, "newer", "8.wav")};
}

TEST(EntryEdits, ChangeTheFirstEntryWithTheId) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and carry their id and text
    // themselves.
    Status (*edit)();
    Entry expected;
  };
  // Starts from the saved entry and changes only what the edit should, so any other altered field
  // fails the comparison.
  Entry transcribed = twins()[0];
  transcribed.status = HistoryStatus::done;
  transcribed.text = "new words";
  Entry nothing = twins()[0];
  nothing.status = HistoryStatus::done;
  nothing.delivered = "nothing";
  const Case cases[] = {
      {"set_transcript", [] { return history_set_transcript("7", "new words"); }, transcribed},
      {"mark_nothing", [] { return history_mark_nothing("7"); }, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh directories per case, so that one edit does not show in the next.
    testkit::IsolatedUserDirs dirs;
    ASSERT_TRUE(save_history(twins()).ok());
    ASSERT_TRUE(c.edit().ok());
    // Comparing the whole list also proves that the newer twin and the order are untouched.
    EXPECT_EQ(load_history(), (std::vector<Entry>{c.expected, twins()[1]}));
  }
}

TEST(EntryEdits, AnUnknownIdRewritesNothing) {
  testkit::IsolatedUserDirs dirs;
  const fs::path file = data_dir(dirs) / "history.json";
  fs::create_directories(data_dir(dirs));
  // Written by hand and not through save_history, so a rewrite that lays out the same entry
  // differently shows up in the text.
  const std::string compact = R"([{"id":"7","atMs":7,"status":"done"}])";
  testkit::write_file(file, compact);

  // "70" begins with the existing id and "7 " only adds a space: ids must match whole, untrimmed,
  // and the error repeats them as given.
  auto set = history_set_transcript("70", "x");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "no such entry: 70");
  auto marked = history_mark_nothing("7 ");
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error(), "no such entry: 7 ");
  EXPECT_EQ(testkit::read_file(file), compact);
}

TEST(EntryEdits, FindFillsHasAudioFromTheDiskAndSavesNothing) {
  testkit::IsolatedUserDirs dirs;
  ASSERT_TRUE(save_history(twins()).ok());
  const std::string saved = testkit::read_file(data_dir(dirs) / "history.json");

  auto missing = find_history_entry("7");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "older");
  EXPECT_FALSE(missing->hasAudio);

  // The entry names 7.wav, but a raw sibling is enough.
  put_recording(dirs, "7.raw");
  auto found = find_history_entry("7");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->hasAudio);
  // "8" occurs only in the newer twin's audio name, which is not searched.
  EXPECT_FALSE(find_history_entry("8"));
  EXPECT_EQ(testkit::read_file(data_dir(dirs) / "history.json"), saved);
}

}  // namespace
}  // namespace quillet
