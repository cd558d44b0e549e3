/*
 * Follows a WAV writer from creation to its end and judges it by the bytes on disk. Creation
 * writes a header with zero sizes, samples collect in a buffer, and finalising or dropping the
 * writer fills the sizes in. Some tests fork or lower the process's file size limit, so they must
 * put that state back before anything else depends on it.
 */
#include "recorder/wav_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>

#include "audio_signal.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Takes ints because values such as 0xfe would not fit a braced list of signed chars.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

TEST(WavWriter, WritesTheCanonicalMonoHeaderAndLittleEndianSamples) {
  testkit::TempDir dir;
  auto writer = WavWriter::create(dir / "a.wav", 48000);
  ASSERT_TRUE(writer.ok()) << writer.error();
  ASSERT_TRUE(writer->write_sample(1).ok());
  ASSERT_TRUE(writer->write_sample(-2).ok());
  ASSERT_TRUE(writer->finalize().ok());

  // Two samples take 4 bytes, so the RIFF size is 36 + 4 = 40. The rate 48000 is 0xbb80, the byte
  // rate 96000 is 0x17700, and -2 is stored as fe ff.
  const std::string expected =
      std::string("RIFF") + bytes({40, 0, 0, 0}) + "WAVEfmt " + bytes({16, 0, 0, 0, 1, 0, 1, 0}) +
      bytes({0x80, 0xbb, 0, 0, 0x00, 0x77, 0x01, 0}) + bytes({2, 0, 16, 0}) + "data" +
      bytes({4, 0, 0, 0}) + bytes({1, 0, 0xfe, 0xff});
  EXPECT_EQ(testkit::read_file(dir / "a.wav"), expected);
}

TEST(WavWriter, SamplesReachTheDiskIn8KiBWritesBehindAZeroSizedHeader) {
  testkit::TempDir dir;
  const auto path = dir / "crash.wav";
  // The child ends without finalising, as a killed process would.
  const pid_t child = ::fork();
  // _exit runs no destructors, so the writer cannot finalise; returning normally would drop it and
  // fill in the sizes.
  if (child == 0) {
    auto writer = WavWriter::create(path, 16000);
    for (int i = 0; i < 5000; ++i) {
      (void)writer->write_sample(static_cast<std::int16_t>(i));
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  const auto wav = testkit::read_wav(path);
  EXPECT_EQ(wav.riff_size, 0u);
  EXPECT_EQ(wav.data_size, 0u);
  // 8192 bytes / 2 = 4096 samples; the other 904 of the 5000 are lost.
  ASSERT_EQ(wav.samples.size(), 4096u);  // the one full buffer; the rest was still in memory
  EXPECT_EQ(wav.samples[4095], 4095);
}

TEST(WavWriter, ADroppedWriterFinalisesAndAnEmptyOneIsAValid44ByteFile) {
  testkit::TempDir dir;
  {
    auto writer = WavWriter::create(dir / "empty.wav", 16000);
    ASSERT_TRUE(writer.ok());
  }
  const auto wav = testkit::read_wav(dir / "empty.wav");
  EXPECT_EQ(fs::file_size(dir / "empty.wav"), 44u);
  // The sizes are filled in although finalize was never called: leaving the block did it.
  EXPECT_EQ(wav.riff_size, 36u);
  EXPECT_EQ(wav.data_size, 0u);
}

TEST(WavWriter, CreationTruncatesAnOldFileAndFailsWhereNoFileCanBe) {
  testkit::TempDir dir;
  testkit::write_file(dir / "old.wav", std::string(100000, 'x'));
  {
    auto writer = WavWriter::create(dir / "old.wav", 16000);
    ASSERT_TRUE(writer.ok());
  }
  EXPECT_EQ(fs::file_size(dir / "old.wav"), 44u);

  fs::create_directory(dir / "taken.wav");
  auto failed = WavWriter::create(dir / "taken.wav", 16000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (dir / "taken.wav").string() + ": Is a directory");
}

// A full disk refuses the header: no zero-byte file is left behind that no history entry names.
// A file size limit of zero fails the first write as a full disk would.
TEST(WavWriter, AHeaderThatCannotBeWrittenLeavesNoFile) {
  testkit::TempDir dir;
  const fs::path path = dir / "full.wav";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process; ignored, it lets the write fail with an error that
  // create can report.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  // The hard limit stays, so the soft one can be raised again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // Nothing is asserted until the limit and the handler are back, because a failed ASSERT returns
  // at once and would leave them changed for later tests.
  auto failed = WavWriter::create(path, 16000);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), path.string() + ": File too large");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quillet
