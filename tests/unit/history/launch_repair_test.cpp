/*
 * Checks what happens at launch to history entries left in flight by a run that ended early. Each
 * test saves or writes a history in an isolated folder, calls repair_history_at_launch and
 * compares the returned count and the stored result. The first two tests pass their own audio
 * check to steer the outcome; the last uses the default one on real WAV bytes and also looks at
 * the mended header.
 */
#include "history/launch_repair.h"

#include <cstdint>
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
using history_test::audio_dir;
using history_test::data_dir;
using history_test::make_entry;

Entry with_error(Entry e, std::string_view error) {
  e.error = std::string(error);
  return e;
}

TEST(LaunchRepair, EntriesInFlightBecomeInterrupted) {
  testkit::IsolatedUserDirs dirs;
  // Entries in a final state must come through untouched, including the error text an interrupted
  // one already has.
  const Entry finished[] = {
      make_entry("10", HistoryStatus::done, "words", "10.wav"),
      with_error(make_entry("11", HistoryStatus::failed, "", "11.wav"), "no microphone"),
      with_error(make_entry("12", HistoryStatus::interrupted, "", "12.wav"), "earlier"),
  };
  std::vector<Entry> entries = {
      make_entry("1", HistoryStatus::recording, "", "1.wav"),     // audio found
      make_entry("2", HistoryStatus::transcribing, "", "2.wav"),  // no audio in it
      make_entry("3", HistoryStatus::recording),                  // never named one
      make_entry("4", HistoryStatus::transcribing, "", "../4.wav"),
  };
  entries.insert(entries.end(), std::begin(finished), std::end(finished));
  ASSERT_TRUE(save_history(entries).ok());

  std::vector<fs::path> asked;
  auto has_audio = [&](const fs::path& path) {
    asked.push_back(path);
    return path.filename() == "1.wav";
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(repair_history_at_launch(has_audio), 4u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quillet] 4 interrupted recording(s) kept for retry\n");

  // Entry 3 names no file and the name in entry 4 leads out of the audio folder, so neither
  // reaches the check; nor do the finished entries.
  EXPECT_EQ(asked, (std::vector<fs::path>{audio_dir(dirs) / "1.wav", audio_dir(dirs) / "2.wav"}));
  std::vector<Entry> expected;
  for (int i = 0; i < 4; ++i) {
    Entry e = entries[i];
    e.status = HistoryStatus::interrupted;
    // Only the first entry has audio by the check above, so it alone gets the text that offers a
    // retry.
    e.error = i == 0 ? "interrupted — the recording was recovered, press Transcribe again"
                     : "interrupted — the app stopped before this finished";
    expected.push_back(e);
  }
  expected.insert(expected.end(), std::begin(finished), std::end(finished));
  EXPECT_EQ(load_history(), expected);
}

TEST(LaunchRepair, NothingInFlightLeavesTheFileAlone) {
  testkit::IsolatedUserDirs dirs;
  fs::create_directories(data_dir(dirs));
  // Differs from the writer's indented layout, so even a save of the same entries would change the
  // bytes.
  const std::string compact =
      R"([{"id":"1","atMs":1,"status":"done"},{"id":"2","atMs":2,"status":"interrupted"}])";
  testkit::write_file(data_dir(dirs) / "history.json", compact);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(repair_history_at_launch([](const fs::path&) { return true; }), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testkit::read_file(data_dir(dirs) / "history.json"), compact);
}

// Lowest byte first, as WAV stores numbers: 16000 is 0x3E80 and becomes 80 3E 00 00.
std::string u32le(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // spoil the higher bits.
    v = v << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  return v;
}

// The recorder's 16-bit mono header as a crash leaves it: both sizes still 0.
std::string header_with_zero_sizes() {
  // The explicit length 4 keeps the zero bytes, at which a plain C string would end. The parts add
  // up to 44 bytes, with the two sizes at offsets 4 and 40.
  return "RIFF" + u32le(0) + "WAVEfmt " + u32le(16) + std::string("\x01\x00\x01\x00", 4) +
         u32le(16000) + u32le(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + u32le(0);
}

TEST(LaunchRepair, MendsARecordingCutShortByACrash) {
  testkit::IsolatedUserDirs dirs;
  fs::create_directories(audio_dir(dirs));
  const std::string samples(2 * 800, '\x11');
  testkit::write_file(audio_dir(dirs) / "1.wav", header_with_zero_sizes() + samples);
  // A header with no samples after it: this entry is interrupted too, but there is nothing to
  // recover.
  testkit::write_file(audio_dir(dirs) / "2.wav", header_with_zero_sizes());
  ASSERT_TRUE(save_history({make_entry("1", HistoryStatus::recording, "", "1.wav"),
                            make_entry("2", HistoryStatus::recording, "", "2.wav")})
                  .ok());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(repair_history_at_launch(), 2u);
  ::testing::internal::GetCapturedStderr();

  const auto entries = load_history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].error, "interrupted — the recording was recovered, press Transcribe again");
  EXPECT_EQ(entries[1].error, "interrupted — the app stopped before this finished");
  const std::string mended = testkit::read_file(audio_dir(dirs) / "1.wav");
  ASSERT_EQ(mended.size(), 44 + samples.size());
  // The first size counts what follows its own field: 44 + 1600 bytes in the file, less 8, gives
  // 1636. The second counts the samples alone, 1600.
  EXPECT_EQ(u32_at(mended, 4), 36 + samples.size());
  EXPECT_EQ(u32_at(mended, 40), samples.size());
}

}  // namespace
}  // namespace quillet
