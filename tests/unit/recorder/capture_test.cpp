/*
 * Feeds sample buffers straight into the capture data callback and checks both the WAV file and
 * the running statistics that come out. CaptureFixture owns a sink whose writer slot and stats
 * outlast each call, so several pushes behave like successive callbacks of one recording. Its
 * finish() closes the file and empties the slot before reading the file back, so it can run once
 * per fixture, while stats() stays readable afterwards.
 */
#include "recorder/capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio_signal.h"
#include "recorder/sample_convert.h"
#include "testkit.h"

namespace quillet {
namespace {

// One capture into a real file, its data callback called by the test itself.
class CaptureFixture {
 public:
  CaptureFixture(std::uint32_t rate, std::uint16_t channels, std::uint32_t cap_seconds = 600)
      : sink_{std::make_shared<WriterSlot>(), std::make_shared<CaptureStats>(rate), channels,
              cap_seconds} {
    auto writer = WavWriter::create(path(), rate);
    EXPECT_TRUE(writer.ok()) << writer.error();
    sink_.slot->writer.emplace(std::move(*writer));
  }

  template <class T>
  void push(const std::vector<T>& buffer) {
    // The typed pointer selects the version of sample_to_i16 that takes T, so one push() serves
    // every device format.
    SampleConverter<T> convert = &sample_to_i16;
    on_capture_data(std::span<const T>(buffer), sink_, convert);
  }

  CaptureStats& stats() { return *sink_.stats; }

  testkit::WavFile finish() {
    EXPECT_TRUE(sink_.slot->writer->finalize().ok());
    // An empty slot is what a stopped capture looks like to the callback; a later push() finds no
    // writer there.
    sink_.slot->writer.reset();
    return testkit::read_wav(path());
  }

  std::filesystem::path path() const { return dir_ / "capture.wav"; }

 private:
  // Declared before sink_, so the directory is destroyed after the sink that holds the open
  // writer.
  testkit::TempDir dir_;
  CaptureSink sink_;
};

// Division truncates: 1 and 2 give 1, -1 and -2 give -1, and -3 and 0 give -1. The lone 16384 is
// averaged over one sample, not two, and isn't joined to the -3 that opens the next buffer.
TEST(OnCaptureData, AveragesEachFrameTowardZeroAndKeepsTheLevels) {
  CaptureFixture capture(16000, 2);
  // The last value is a frame of its own: a buffer may end inside a frame.
  capture.push(std::vector<std::int16_t>{1, 2, -1, -2, 32767, 32767, -32768, -32768, 16384});
  capture.push(std::vector<std::int16_t>{-3, 0});

  const auto wav = capture.finish();
  EXPECT_EQ(wav.samples, (std::vector<std::int16_t>{1, -1, 32767, -32768, 16384, -1}));
  EXPECT_EQ(capture.stats().frames, 6u);
  EXPECT_FLOAT_EQ(capture.stats().peak, 1.0f);
  double expected = 0;
  for (double s : {1.0, -1.0, 32767.0, -32768.0, 16384.0, -1.0}) {
    // Squared as float and summed as double in frame order, so the exact comparison below sees the
    // same rounding as the callback.
    const float h = static_cast<float>(s / 32768.0);
    expected += static_cast<double>(h * h);
  }
  EXPECT_DOUBLE_EQ(capture.stats().sum_sq, expected);
}

TEST(OnCaptureData, ConvertsTheDeviceFormatBeforeAveraging) {
  CaptureFixture capture(16000, 2);
  capture.push(std::vector<float>{1.5f, 0.5f, -1.0f, -1.0f, std::nanf(""), 0.0f});
  capture.push(std::vector<std::uint8_t>{0, 0, 128, 255});
  // 1.5 clamps to 32767 and 0.5 becomes 16383, giving 24575 for the frame. -1.0 maps to -32767,
  // and the NaN frame comes out as 0. In the 8-bit buffer 0 is -32768, 128 is silence and 255 is
  // 32512, so the last frame is 16256.
  EXPECT_EQ(capture.finish().samples,
            (std::vector<std::int16_t>{(32767 + 16383) / 2, -32767, 0, -32768, 32512 / 2}));
}

TEST(OnCaptureData, CapsAtExactlyRateTimesCapSeconds) {
  // 8 Hz × 600 s = 4800 frames; the frame after the limit sets the flag, not the limit itself.
  CaptureFixture capture(8, 1);
  for (int i = 0; i < 4; ++i) {
    capture.push(std::vector<std::int16_t>(1200, 100));
  }
  EXPECT_EQ(capture.stats().frames, 4800u);
  EXPECT_FALSE(capture.stats().capped.load());

  capture.push(std::vector<std::int16_t>(10, 100));
  EXPECT_TRUE(capture.stats().capped.load());
  capture.push(std::vector<std::int16_t>(10, 100));
  EXPECT_EQ(capture.stats().frames, 4800u);
  EXPECT_EQ(capture.finish().samples.size(), 4800u);
}

TEST(OnCaptureData, CapStopsWalkingInsideABuffer) {
  CaptureFixture capture(10, 3, /*cap_seconds=*/1);
  // One buffer of 25 three-channel frames against a limit of 10 × 1 frames: the first ten are kept
  // and the rest dropped.
  capture.push(std::vector<std::int16_t>(3 * 25, 7));
  EXPECT_TRUE(capture.stats().capped.load());
  EXPECT_EQ(capture.stats().frames, 10u);
  EXPECT_EQ(capture.finish().samples.size(), 10u);
}

TEST(OnCaptureData, AStoppedCaptureTakesNothingMore) {
  CaptureFixture capture(16000, 1);
  capture.push(std::vector<std::int16_t>{5, 6});
  const auto wav = capture.finish();
  capture.push(std::vector<std::int16_t>{7, 8});
  // The file was read before the second push, so it is the frame count that shows the late buffer
  // was ignored.
  EXPECT_EQ(capture.stats().frames, 2u);
  EXPECT_EQ(wav.samples.size(), 2u);
}

// A file-size limit makes the writes fail the way a full disk does.
class FileSizeLimit {
 public:
  // SIGXFSZ would end the process by default; ignored, it lets the write return EFBIG instead. The
  // signal stays ignored after the destructor, which restores just the size limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    // Lowering the soft limit alone leaves the hard one in place, so the destructor may raise it
    // again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(OnCaptureData, AWriteFailureIsKeptAndOnlyWrittenFramesCount) {
  CaptureFixture capture(16000, 1);
  {
    // Room for the header, two full 8 KiB writes and 100 bytes of a third.
    FileSizeLimit limit(44 + 2 * 8192 + 100);
    for (int i = 0; i < 10; ++i) {
      capture.push(std::vector<std::int16_t>(2000, 1000));
    }
  }
  const std::uint64_t frames = capture.stats().frames;
  // Of the 40000 bytes pushed, 16484 fit after the header, which makes 8242 mono frames. The part
  // of the third write that reached the file counts too.
  EXPECT_EQ(frames, (2 * 8192 + 100) / 2u);
  EXPECT_EQ(capture.stats().first_error,
            "the microphone stream failed mid-recording: write wav: File too large");

  // Later buffers are neither written nor counted.
  capture.push(std::vector<std::int16_t>(2000, 1000));
  EXPECT_EQ(capture.stats().frames, frames);

  const auto wav = capture.finish();
  EXPECT_EQ(wav.samples.size(), frames);
  EXPECT_EQ(wav.data_size, frames * 2);
  // The RIFF size leaves out its own 8 bytes of the 44-byte header, hence 36 more than the data.
  EXPECT_EQ(wav.riff_size, frames * 2 + 36);
}

TEST(OnCaptureError, EveryErrorIsPrintedAndTheFirstIsKept) {
  CaptureStats stats(16000);
  testing::internal::CaptureStderr();
  on_capture_error(stats, "device unplugged");
  on_capture_error(stats, "device still gone");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quillet] capture error: device unplugged\n"
            "[quillet] capture error: device still gone\n");
  // The kept text gains a prefix that the printed lines don't have, and the second error doesn't
  // replace it.
  EXPECT_EQ(stats.first_error, "the microphone stream failed mid-recording: device unplugged");
}

}  // namespace
}  // namespace quillet
