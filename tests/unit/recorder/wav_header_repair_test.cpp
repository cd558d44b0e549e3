/*
 * Checks that the repair sets the two size fields of a WAV file from its length and leaves the
 * other bytes alone. Helpers build whole file images as strings. Each test writes one into its own
 * temporary folder, runs the repair, and compares the answer with the bytes or the modification
 * time left on disk.
 */
#include "recorder/wav_header_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Lowest byte first, as WAV stores numbers: 2036 is 0x7f4 and becomes f4 07 00 00.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out;
}

// A 44-byte header with the two size fields as given, then `body` bytes.
std::string recording(std::uint32_t riff, std::uint32_t data, std::size_t body) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The rates agree
  // with mono 16-bit sound: 16000 * 2 = 32000 bytes a second.
  std::string h = "RIFF" + le32(riff) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
                  le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" +
                  le32(data);
  std::string samples(body, '\0');
  for (std::size_t i = 0; i < body; ++i) {
    // A changing pattern, so that samples moved or overwritten by zeros show up in the comparison.
    samples[i] = static_cast<char>(i * 7 + 1);
  }
  return h + samples;
}

// Works on its own copy, so the caller's image stays as the "before" state. The fields sit at
// offsets 4 and 40.
std::string with_sizes(std::string file, std::uint32_t riff, std::uint32_t data) {
  file.replace(4, 4, le32(riff));
  file.replace(40, 4, le32(data));
  return file;
}

TEST(RepairWavHeader, DecidesFromTheLengthAndTheDataSizeAlone) {
  struct Case {
    const char* what;
    std::string before;
    // True whenever bytes follow the header, even if nothing had to be changed; false for a header
    // alone or less.
    bool answer;
    std::string after;
  };
  const std::string crashed = recording(0, 0, 2 * 1000);
  // 64 bytes without any WAV marks are patched all the same: 64 - 8 = 56 and 64 - 44 = 20.
  const std::string foreign = std::string(4, 'X') + std::string(60, 'y');
  const Case cases[] = {
      {"a header alone", recording(0, 0, 0), false, recording(0, 0, 0)},
      {"shorter than a header", "RIFF", false, "RIFF"},
      {"cut short by a crash", crashed, true, with_sizes(crashed, 36 + 2000, 2000)},
      {"finalised", recording(2036, 2000, 2000), true, recording(2036, 2000, 2000)},
      {"right data size, wrong RIFF size", recording(7, 2000, 2000), true,
       recording(7, 2000, 2000)},
      {"odd body", recording(0, 0, 3), true, with_sizes(recording(0, 0, 3), 39, 3)},
      {"not the recorder's layout", foreign, true, with_sizes(foreign, 56, 20)},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::write_file(dir / "r.wav", c.before);
    EXPECT_EQ(repair_wav_header(dir / "r.wav"), c.answer) << c.what;
    EXPECT_EQ(testkit::read_file(dir / "r.wav"), c.after) << c.what;
  }
}

TEST(RepairWavHeader, LeavesAMatchingFileUnwritten) {
  testkit::TempDir dir;
  const auto path = dir / "done.wav";
  testkit::write_file(path, recording(2036, 2000, 2000));
  // Both times are set far in the past, so any write would move the modification time to the
  // present.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  EXPECT_TRUE(repair_wav_header(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST(RepairWavHeader, UnreadablePathsAnswerFalse) {
  testkit::TempDir dir;
  EXPECT_FALSE(repair_wav_header(dir / "missing.wav"));
  fs::create_directory(dir / "folder.wav");
  EXPECT_FALSE(repair_wav_header(dir / "folder.wav"));
}

// Only the two fields are written: with writes limited to far less than the file's length, a
// repair that rewrote the file would lose the samples; this one keeps every byte.
TEST(RepairWavHeader, NeverRewritesTheSamples) {
  testkit::TempDir dir;
  const auto path = dir / "big.wav";
  const std::string crashed = recording(0, 0, 1 << 20);
  testkit::write_file(path, crashed);

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  // Only the soft limit drops, so it can be raised again. With SIGXFSZ ignored, a write beyond
  // 4096 bytes fails instead of killing the process, while the fields at 4 and 40 stay within
  // reach.
  tight.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The result is kept and checked after the limit is restored, so the checks themselves do not
  // run under it.
  const bool repaired = repair_wav_header(path);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_TRUE(repaired);
  EXPECT_EQ(testkit::read_file(path), with_sizes(crashed, (1 << 20) + 36, 1 << 20));
}

}  // namespace
}  // namespace quillet
