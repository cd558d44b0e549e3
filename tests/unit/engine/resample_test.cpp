#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/resample_16k.h"
#include "testkit.h"

using namespace quillet;

namespace {

// A logarithmic sweep over the band speech lives in, as a function of (fractional) sample time.
struct Sweep {
  double rate, f0 = 50, f1 = 4000, seconds = 2;
  double at(double n) const {
    const double t = n / rate;
    const double k = std::log(f1 / f0) / seconds;
    return 0.5 * std::sin(2 * std::numbers::pi * f0 * (std::exp(k * t) - 1) / k);
  }
};

std::vector<float> sampled(const Sweep& s, double shift = 0) {
  std::vector<float> out(static_cast<std::size_t>(s.rate * s.seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(s.at(static_cast<double>(i) + shift));
  }
  return out;
}

std::vector<float> oracle(const std::vector<float>& in, double ratio) {
  std::vector<float> out(static_cast<std::size_t>(in.size() * ratio) + 16);
  SRC_DATA d{};
  d.data_in = in.data();
  d.input_frames = static_cast<long>(in.size());
  d.data_out = out.data();
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = ratio;
  EXPECT_EQ(src_simple(&d, SRC_SINC_BEST_QUALITY, 1), 0);
  out.resize(static_cast<std::size_t>(d.output_frames_gen));
  return out;
}

}  // namespace

TEST(Resample, SixteenKilohertzAndEmptyInputPassThrough) {
  const std::vector<float> in = {0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample_to_16k(in, 16000), in);
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
}

TEST(Resample, OutputHasExactlyTheRoundedLength) {
  const std::size_t lengths[] = {1, 2, 100, 4095, 4096, 4097, 8192, 48000, 100003};
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    for (std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << n << " samples");
      const std::vector<float> in(n, 0.25f);
      const auto out = resample_to_16k(in, rate);
      EXPECT_EQ(out.size(), static_cast<std::size_t>(std::llround(n * 16000.0 / rate)));
    }
  }
  EXPECT_EQ(resampled_length(3, 0.5), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(resampled_length(10, -1.0), 0u);
  EXPECT_EQ(resampled_length(10, std::nan("")), 0u);
  EXPECT_EQ(resampled_length(10, INFINITY), UINT64_MAX);
}

// Short input goes through one partial chunk and the flush; it must still be the signal, in
// place: a click lands where it belongs and a constant keeps its level.
TEST(Resample, ShortInputKeepsLevelAndTiming) {
  std::vector<float> in(3000, 0.0f);
  in[1500] = 1.0f;
  const auto click = resample_to_16k(in, 48000);
  ASSERT_EQ(click.size(), 1000u);
  const auto peak = std::max_element(click.begin(), click.end()) - click.begin();
  EXPECT_EQ(peak, 500);

  const auto level = resample_to_16k(std::vector<float>(3000, 0.5f), 44100);
  for (std::size_t i = 100; i + 100 < level.size(); ++i) {
    ASSERT_NEAR(level[i], 0.5f, 1e-4f) << i;
  }
}

// libsamplerate's best converter as the yardstick: on a sweep through the speech band the two
// agree closely once our whole-sample delay is accounted for (its fractional rest is shifted
// into the oracle's input, which we can do because the sweep is a formula).
TEST(Resample, AgreesWithLibsamplerateOnASweep) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    const Sweep sweep{.rate = rate};
    const double ratio = 16000.0 / rate;
    const auto ours = resample_to_16k(sampled(sweep), static_cast<std::uint32_t>(rate));
    const double delay = std::trunc(128 * ratio / 2);
    const double shift = delay / ratio - 64;  // input samples our output runs ahead by
    const auto theirs = oracle(sampled(sweep, shift), ratio);
    ASSERT_GE(theirs.size(), ours.size() - 1);

    double error = 0, power = 0;
    // The edges are the filters' own business.
    for (std::size_t i = 200; i + 200 < ours.size(); ++i) {
      error += (ours[i] - theirs[i]) * (ours[i] - theirs[i]);
      power += theirs[i] * theirs[i];
    }
    const double snr_db = 10 * std::log10(power / error);
    EXPECT_GT(snr_db, 60.0);
    RecordProperty("snr_db_" + std::to_string(static_cast<int>(rate)), std::to_string(snr_db));
  }
}

// The filter is the one the settings fix, not merely a good one: the gains below are the
// analytic response of a 128-tap sinc with the squared Blackman-Harris window and its cutoff at
// 0.95 of 8 kHz (a longer, shorter or differently windowed filter misses them).
TEST(Resample, ToneGainsShowTheFixedFilter) {
  struct Case {
    double hz, gain, tolerance;
  };
  const Case cases[] = {
      {1000, 1.0, 1e-4}, {6000, 0.9981, 1e-3},  {7000, 0.8509, 2e-3},
      {7600, 0.5, 2e-3}, {9000, 0.00628, 5e-4}, {10000, 0.0, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz");
    std::vector<float> in(48000);
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.hz * i / 48000));
    }
    const auto out = resample_to_16k(in, 48000);
    double power = 0;
    std::size_t n = 0;
    for (std::size_t i = 500; i + 500 < out.size(); ++i, ++n) {
      power += out[i] * out[i];
    }
    EXPECT_NEAR(std::sqrt(power / n) / (0.5 / std::sqrt(2.0)), c.gain, c.tolerance);
  }
}

TEST(Resample, LinearFallbackWhenTheSincResamplerRefuses) {
  testkit::IsolatedUserDirs dirs;
  const std::vector<float> in = {1.0f, 2.0f, 3.0f};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(resample(in, -1.0).empty());
  const std::string line =
      "sinc resample failed (Invalid resample_ratio provided: -1. resample_ratio must be > 0) — "
      "falling back to linear";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quillet] " + line + "\n");
  EXPECT_EQ(testkit::read_file(dirs.local() / "quillet" / "setup.log"), line + "\n");

  // Between neighbours, and the last sample held at the end.
  EXPECT_EQ(linear_resample(in, 2.0), (std::vector<float>{1, 1.5f, 2, 2.5f, 3, 3}));
  EXPECT_EQ(linear_resample({{0, 1, 2, 3}}, 0.5), (std::vector<float>{0, 2}));
}
