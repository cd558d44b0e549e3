// The cues on the real stack: played to the rig's speaker and recorded from its monitor.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "audio_signal.h"
#include "pulse_rig.h"
#include "sound/cue.h"
#include "testkit.h"

namespace quillet {
namespace {

void pause_for(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Burst {
  std::size_t begin, end;  // in frames of the recording
};

// Stretches of sound separated by at least 50 ms of exact silence.
std::vector<Burst> bursts(const std::vector<std::int16_t>& mono, unsigned rate) {
  std::vector<Burst> out;
  const std::size_t gap = rate / 20;
  std::size_t quiet = gap;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (mono[i] != 0) {
      if (quiet >= gap) {
        out.push_back({i, i + 1});
      }
      out.back().end = i + 1;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

// The cue as the device should carry it: each sample scaled to 16 bits the way the stream does.
std::vector<std::int16_t> expected_i16(const Cue& cue, unsigned rate) {
  std::vector<std::int16_t> out;
  for (float v : synthesize_cue(cue, rate)) {
    out.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  }
  return out;
}

double crossings_per_second(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to,
                            unsigned rate) {
  int n = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    n += (x[i - 1] < 0) != (x[i] < 0);
  }
  return n / 2.0 / (static_cast<double>(to - from) / rate);
}

// Compares one recorded burst with the cue, sample for sample, and checks its sweep.
void expect_cue(const std::vector<std::int16_t>& mono, const Burst& burst, const Cue& cue,
                unsigned rate) {
  const auto expected = expected_i16(cue, rate);
  ASSERT_EQ(expected.size(), cue_sample_count(cue, rate));
  const auto first = std::find_if(expected.begin(), expected.end(), [](auto v) { return v != 0; });
  const auto last = std::find_if(expected.rbegin(), expected.rend(), [](auto v) { return v != 0; });
  const std::vector<std::int16_t> audible(first, last.base());
  ASSERT_EQ(burst.end - burst.begin, audible.size()) << "the whole sweep, fades included";
  int worst = 0;
  for (std::size_t k = 0; k < audible.size(); ++k) {
    worst = std::max(worst, std::abs(mono[burst.begin + k] - audible[k]));
  }
  EXPECT_LE(worst, 1);

  const std::vector<std::int16_t> heard(mono.begin() + burst.begin, mono.begin() + burst.end);
  EXPECT_NEAR(*std::max_element(heard.begin(), heard.end()), 7208, 2);  // 0.22 of full scale
  const std::size_t fifth = heard.size() / 5;
  const double rising = cue.end_hz - cue.start_hz;
  EXPECT_NEAR(crossings_per_second(heard, 0, fifth, rate), cue.start_hz + rising * 0.1, 30);
  EXPECT_NEAR(crossings_per_second(heard, heard.size() - fifth, heard.size(), rate),
              cue.start_hz + rising * 0.9, 30);
  // The fades: 8 ms in, 8 ms out.
  const std::size_t fade = cue_fade_length(expected.size(), rate);
  auto loudest = [&](std::size_t from, std::size_t to) {
    int m = 0;
    for (std::size_t i = from; i < to; ++i) {
      m = std::max(m, std::abs(int{heard[i]}));
    }
    return m;
  };
  EXPECT_LT(loudest(0, fade / 4), 7208 / 3);
  EXPECT_GT(loudest(fade, 2 * fade), 7000);
  EXPECT_LT(loudest(heard.size() - fade / 4, heard.size()), 7208 / 3);
}

// The audible part of the cue: from its first to its last sample that is not zero.
std::size_t audible_length(const Cue& cue, unsigned rate) {
  const auto expected = expected_i16(cue, rate);
  const auto first = std::find_if(expected.begin(), expected.end(), [](auto v) { return v != 0; });
  const auto last = std::find_if(expected.rbegin(), expected.rend(), [](auto v) { return v != 0; });
  return static_cast<std::size_t>(last.base() - first);
}

class CuePlayback : public ::testing::Test {
 protected:
  static constexpr unsigned RATE = 48000;

  std::vector<std::int16_t> record_speaker(const std::function<void()>& play) {
    const std::filesystem::path file = dir_ / "speaker.raw";
    auto recorder = rig_.start_recording("speaker.monitor", file, RATE, 2);
    // The monitor's own output tells the time here: half a second of it before the cue (the
    // recording runs), and 0.7 s more once the cue was handed over (its sound has come through).
    const auto recorded = [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file, ec);
      return ec ? std::uintmax_t{0} : size;
    };
    constexpr std::uintmax_t BYTES_PER_SECOND = RATE * 2 * 2;
    EXPECT_TRUE(testkit::wait_until([&] { return recorded() >= BYTES_PER_SECOND / 2; },
                                    std::chrono::seconds(30)));
    play();
    const std::uintmax_t after_play = recorded();
    EXPECT_TRUE(
        testkit::wait_until([&] { return recorded() >= after_play + BYTES_PER_SECOND * 7 / 10; },
                            std::chrono::seconds(30)));
    recorder->stop();
    const auto raw = testkit::read_raw_s16(dir_ / "speaker.raw");
    const auto left = testkit::channel_of(raw, 2, 0);
    EXPECT_EQ(left, testkit::channel_of(raw, 2, 1)) << "every channel carries the same signal";
    return left;
  }

  std::pair<std::vector<std::int16_t>, std::vector<Burst>> record_whole(
      const std::function<void()>& play, const std::vector<Cue>& cues);

  testkit::TempDir dir_;
  testkit::PulseRig rig_;
};

// Records `play` until every burst has its cue's whole audible length, three takes at most. A
// machine busy with other work can starve the sound server for a moment, which puts a gap into
// what the monitor records; such a take is played again, and the one compared must be whole.
std::pair<std::vector<std::int16_t>, std::vector<Burst>> CuePlayback::record_whole(
    const std::function<void()>& play, const std::vector<Cue>& cues) {
  std::vector<std::int16_t> mono;
  std::vector<Burst> found;
  for (int take = 0; take < 3; ++take) {
    mono = record_speaker(play);
    found = bursts(mono, RATE);
    bool whole = found.size() == cues.size();
    for (std::size_t i = 0; whole && i < cues.size(); ++i) {
      whole = found[i].end - found[i].begin == audible_length(cues[i], RATE);
    }
    if (whole) {
      break;
    }
  }
  return {mono, found};
}

TEST_F(CuePlayback, TheStartAndStopSweepsReachTheDefaultOutputWhole) {
  const auto [mono, found] = record_whole(
      [] {
        play_cue(START_CUE);
        pause_for(200);
        play_cue(STOP_CUE);
      },
      {START_CUE, STOP_CUE});
  ASSERT_EQ(found.size(), 2u);
  expect_cue(mono, found[0], START_CUE, RATE);
  expect_cue(mono, found[1], STOP_CUE, RATE);
}

TEST_F(CuePlayback, APlayersCuePlaysWhileTheCallerGoesOn) {
  const auto [mono, found] = record_whole(
      [] {
        CuePlayer player;
        const auto before = std::chrono::steady_clock::now();
        player.play(STOP_CUE);
        // The caller is not held for the sound (220 ms); starting a thread takes far less.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
      },  // the player waits for its cue as it goes, before the rig does
      {STOP_CUE});
  ASSERT_EQ(found.size(), 1u);
  expect_cue(mono, found[0], STOP_CUE, RATE);
}

}  // namespace
}  // namespace quillet
