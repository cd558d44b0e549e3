/*
 * Checks how stretches of speech are cut from a recording and joined, and which recorded model
 * path is handed back. Stretch times count hundredths of a second, so one unit is 160 samples. The
 * splice test builds the expected samples by hand and compares whole vectors, so a cut, tail or
 * gap that is off by one sample fails.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "engine/speech_splice.h"
#include "engine/vad_model_path.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {
// Each sample equals its own index, so the output tells which part of the audio it came from.
// Floats hold these whole numbers exactly, as 48000 is far below 2^24.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}
std::vector<float> span_of(const std::vector<float>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to)};
}
}  // namespace

TEST(SpliceSpeech, StretchesWithTailsAndSilenceBetween) {
  const auto audio = ramp(48000);  // 3 s
  // 0.10-0.50 s, 1.00-1.20 s, 2.00-2.50 s
  const SpeechSegment three[] = {{10, 50}, {100, 120}, {200, 250}};
  // Times 10 and 50 become samples 1600 and 8000; the other 1600 are the 0.1 s tail.
  std::vector<float> expected = span_of(audio, 1600, 8000 + 1600);
  expected.insert(expected.end(), 1600, 0.0f);
  const auto second = span_of(audio, 16000, 19200 + 1600);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), 1600, 0.0f);
  const auto third = span_of(audio, 32000, 40000);  // the last: no tail, no silence after
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(splice_speech(audio, three), expected);

  // A stretch that starts at or after its end adds nothing, not even its silence; ends are
  // limited to the audio, whose last sample can be kept.
  const SpeechSegment odd[] = {{60, 45}, {290, 400}, {300, 310}, {100, 101}};
  // 290 starts at 46400, and 400 would end at 64000 but stops at 48000.
  expected = span_of(audio, 46400, 48000);
  expected.insert(expected.end(), 1600, 0.0f);
  const auto last = span_of(audio, 16000, 16160);
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(splice_speech(audio, odd), expected);

  // Both ends, 64000 and 80000, lie past the audio.
  const SpeechSegment past[] = {{400, 500}};
  EXPECT_TRUE(splice_speech(audio, past).empty());
}

TEST(SpliceSpeech, TimesBecomeSampleIndexes) {
  EXPECT_EQ(speech_time_to_index(1.0f), 160u);
  EXPECT_EQ(speech_time_to_index(0.003f), 0u);  // 0.48 + 0.5
  EXPECT_EQ(speech_time_to_index(0.004f), 1u);  // 0.64 + 0.5
  EXPECT_EQ(speech_time_to_index(-5.0f), 0u);
  EXPECT_EQ(speech_time_to_index(std::numeric_limits<float>::max()),
            std::numeric_limits<std::size_t>::max());
}

TEST(VadModelPath, FirstRecordedPathWinsWhileItsFileExists) {
  testkit::TempDir dir;
  const auto model = dir / VAD_MODEL_FILE;
  testkit::write_file(model, "model");
  set_vad_model_path(model);
  set_vad_model_path(dir / "other.bin");
  EXPECT_EQ(vad_model_path(), model);
  fs::remove(model);
  EXPECT_NE(vad_model_path(), model);
}
