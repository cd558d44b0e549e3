// Our voice-activity detection against the speech engine's own: the same probability for every
// window, to 1e-4, and the same speech stretches, on real speech, on synthetic speech with
// pauses of several lengths, on clips of one sample to a window and a bit, and on one whose last
// batch runs past the audio; then the stretch rules alone, on made-up probabilities fed to both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/vad_model_file.h"
#include "engine/vad_probabilities.h"
#include "engine/vad_segments.h"
#include "engine_test_env.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::enginetest;

std::vector<float> audio_16k(const fs::path& wav) {
  auto recording = read_recording(wav);
  if (!recording) {
    ADD_FAILURE() << recording.error();
    return {};
  }
  return resample_to_16k(recording->samples, recording->sample_rate);
}

// Three spoken phrases: after a pause long enough to end a stretch, then after one short enough
// (150 ms) to be joined over; silence at both ends.
const std::vector<float>& spoken_with_pauses() {
  static const std::vector<float> audio = [] {
    auto phrase = [](const std::string& text, const std::string& name) {
      const fs::path file = scratch() / name;
      const auto espeak = platform::find_tool("espeak-ng");
      if (!espeak) {
        ADD_FAILURE() << "espeak-ng is not installed (scripts/bootstrap installs it)";
        return std::vector<float>();
      }
      platform::ProcessSpec job;
      job.program = *espeak;
      job.args = {"-w", file.string(), text};
      job.time_limit = std::chrono::seconds(60);
      const auto out = platform::run_process(job);
      if (!out || out->exit_code != 0) {
        ADD_FAILURE() << "espeak-ng failed: " << (out ? out->err : out.error());
        return std::vector<float>();
      }
      return audio_16k(file);
    };
    const auto one = phrase("Open the window and let the cold air in.", "phrase-1.wav");
    const auto two = phrase("Then close it again before the rain starts.", "phrase-2.wav");
    const auto three = phrase("Thank you.", "phrase-3.wav");
    std::vector<float> out(8000, 0.0f);
    out.insert(out.end(), one.begin(), one.end());
    out.insert(out.end(), 16000, 0.0f);
    out.insert(out.end(), two.begin(), two.end());
    out.insert(out.end(), 2400, 0.0f);
    out.insert(out.end(), three.begin(), three.end());
    out.insert(out.end(), 8000, 0.0f);
    return out;
  }();
  return audio;
}

// The transcription's settings for the engine's stretch rules.
whisper_vad_params transcription_params() {
  whisper_vad_params params = whisper_vad_default_params();
  params.threshold = 0.5f;
  params.min_speech_duration_ms = 250;
  params.min_silence_duration_ms = 100;
  params.max_speech_duration_s = std::numeric_limits<float>::max();
  params.speech_pad_ms = 30;
  params.samples_overlap = 0.1f;
  return params;
}

// The speech engine's detection, one graph per window.
class EngineVad {
 public:
  explicit EngineVad(int threads) {
    auto params = whisper_vad_default_context_params();
    params.n_threads = threads;
    params.use_gpu = false;
    context_ = whisper_vad_init_from_file_with_params(vad_model().c_str(), params);
  }
  ~EngineVad() { whisper_vad_free(context_); }
  EngineVad(const EngineVad&) = delete;
  EngineVad& operator=(const EngineVad&) = delete;

  bool loaded() const { return context_ != nullptr; }

  std::vector<float> probabilities(const std::vector<float>& samples) {
    EXPECT_TRUE(
        whisper_vad_detect_speech(context_, samples.data(), static_cast<int>(samples.size())));
    const float* p = whisper_vad_probs(context_);
    return {p, p + whisper_vad_n_probs(context_)};
  }

  // The engine's stretches for the probabilities it holds.
  std::vector<SpeechSegment> segments() {
    whisper_vad_segments* found = whisper_vad_segments_from_probs(context_, transcription_params());
    std::vector<SpeechSegment> out;
    if (found == nullptr) {
      ADD_FAILURE() << "the engine found no segment list";
      return out;
    }
    for (int i = 0; i < whisper_vad_segments_n_segments(found); ++i) {
      out.push_back({whisper_vad_segments_get_segment_t0(found, i),
                     whisper_vad_segments_get_segment_t1(found, i)});
    }
    whisper_vad_free_segments(found);
    return out;
  }

  // The engine's stretches for made-up probabilities: its list of them is sized by a detection
  // on silence of that many windows, then overwritten.
  std::vector<SpeechSegment> segments_for(const std::vector<float>& made_up) {
    if (whisper_vad_n_probs(context_) != static_cast<int>(made_up.size())) {
      probabilities(std::vector<float>(made_up.size() * VAD_WINDOW, 0.0f));
    }
    std::copy(made_up.begin(), made_up.end(), whisper_vad_probs(context_));
    return segments();
  }

 private:
  whisper_vad_context* context_ = nullptr;
};

std::string describe(const std::vector<SpeechSegment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += "[" + std::to_string(s.t0) + ", " + std::to_string(s.t1) + "] ";
  }
  return out;
}

void expect_same_segments(const std::vector<SpeechSegment>& ours,
                          const std::vector<SpeechSegment>& engine) {
  bool same = ours.size() == engine.size();
  for (std::size_t i = 0; same && i < ours.size(); ++i) {
    same = ours[i].t0 == engine[i].t0 && ours[i].t1 == engine[i].t1;
  }
  EXPECT_TRUE(same) << "ours:   " << describe(ours) << "\nengine: " << describe(engine);
}

TEST(VadProbabilities, AgreeWithTheEngineWindowForWindow) {
  auto model = VadModel::load(vad_model());
  ASSERT_TRUE(model) << model.error();
  const auto jfk = audio_16k(jfk_wav());
  // Three times over: more windows than one batch holds (1,024).
  std::vector<float> thrice;
  for (int i = 0; i < 3; ++i) {
    thrice.insert(thrice.end(), jfk.begin(), jfk.end());
  }
  ASSERT_GT(thrice.size(), 1025u * VAD_WINDOW);
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::size_t min_segments;
  };
  const Case cases[] = {
      {"jfk.wav", jfk, 1},
      {"spoken with pauses", spoken_with_pauses(), 2},
      // One whole window and a part one, padded with zeros.
      {"700 samples", std::vector<float>(jfk.begin() + 16000, jfk.begin() + 16700), 0},
      // A last window of one sample, and one as short as the mirroring at its ends.
      {"1 sample", std::vector<float>(jfk.begin() + 16000, jfk.begin() + 16001), 0},
      {"513 samples", std::vector<float>(jfk.begin() + 16000, jfk.begin() + 16513), 0},
      {"576 samples", std::vector<float>(jfk.begin() + 16000, jfk.begin() + 16576), 0},
      {"jfk.wav three times", thrice, 3},
      // Two batches of 513 for 1,025 windows: the last batch computes one past the audio.
      {"1,025 windows",
       std::vector<float>(thrice.begin(), thrice.begin() + 1025 * VAD_WINDOW - 100), 3},
  };
  for (const int threads : {1, 4}) {
    EngineVad engine(threads);
    ASSERT_TRUE(engine.loaded());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      const auto reference = engine.probabilities(c.audio);
      auto ours = speech_probabilities(*model, c.audio, threads);
      ASSERT_TRUE(ours) << ours.error();
      ASSERT_EQ(ours->size(), reference.size());
      ASSERT_EQ(reference.size(), (c.audio.size() + VAD_WINDOW - 1) / VAD_WINDOW);
      float worst = 0;
      std::size_t worst_at = 0;
      for (std::size_t i = 0; i < reference.size(); ++i) {
        const float d = std::abs((*ours)[i] - reference[i]);
        if (!(d <= worst)) {
          worst = d;
          worst_at = i;
        }
      }
      EXPECT_LE(worst, 1e-4f) << "window " << worst_at << ": ours " << (*ours)[worst_at]
                              << ", engine " << reference[worst_at];
      const auto engine_segments = engine.segments();
      EXPECT_GE(engine_segments.size(), c.min_segments);
      expect_same_segments(speech_segments_from_probabilities(*ours), engine_segments);
    }
  }
}

// Probabilities probing each rule: the two thresholds and values exactly on them, silences just
// under and over 100 ms, stretches just under and over 250 ms, gaps under 200 ms that join,
// speech at the very start and running to the very end.
TEST(VadSegments, FollowTheEngineRules) {
  EngineVad engine(1);
  ASSERT_TRUE(engine.loaded());
  constexpr std::size_t WINDOWS = 400;
  const float end = 0.5f - 0.15f;
  // Runs of (windows, probability), the rest of the 400 windows silent.
  using Runs = std::vector<std::pair<std::size_t, float>>;
  const std::vector<Runs> shaped = {
      {},
      {{WINDOWS, 0.9f}},
      {{WINDOWS, 0.5f}},
      {{WINDOWS, std::nextafter(0.5f, 0.0f)}},
      {{10, 0.0f}, {8, 0.9f}},                                    // 256 ms: kept
      {{10, 0.0f}, {7, 0.9f}},                                    // 224 ms: dropped
      {{10, 0.0f}, {20, 0.9f}, {3, 0.1f}, {20, 0.9f}},            // 96 ms of silence: one
      {{10, 0.0f}, {20, 0.9f}, {4, 0.1f}, {20, 0.9f}},            // 128 ms: ends, then joins
      {{10, 0.0f}, {20, 0.9f}, {7, 0.1f}, {20, 0.9f}},            // 224 ms gap: two stretches
      {{10, 0.0f}, {20, 0.9f}, {30, end}, {20, 0.9f}},            // on the end threshold
      {{10, 0.0f}, {20, 0.9f}, {30, std::nextafter(end, 0.0f)}},  // just under it
      {{10, 0.0f}, {20, 0.9f}, {30, 0.45f}, {20, 0.9f}},          // between the thresholds
      {{20, 0.9f}, {20, 0.0f}, {30, 0.7f}, {3, 0.2f}, {2, 0.6f}, {40, 0.3f}, {WINDOWS, 0.8f}},
  };
  std::vector<std::vector<float>> cases;
  for (const Runs& runs : shaped) {
    std::vector<float> p;
    for (const auto& [n, value] : runs) {
      p.insert(p.end(), std::min(n, WINDOWS - p.size()), value);
    }
    p.resize(WINDOWS, 0.0f);
    cases.push_back(std::move(p));
  }
  // And runs of random length and level, boundary values among them.
  std::mt19937 rng(2024);
  const float levels[] = {
      0.0f, 0.1f, end, std::nextafter(end, 0.0f), 0.4f, 0.5f, std::nextafter(0.5f, 0.0f),
      0.7f, 1.0f};
  std::uniform_int_distribution<std::size_t> length(1, 16);
  std::uniform_int_distribution<std::size_t> level(0, std::size(levels) - 1);
  for (int i = 0; i < 300; ++i) {
    std::vector<float> p;
    while (p.size() < WINDOWS) {
      p.insert(p.end(), std::min(length(rng), WINDOWS - p.size()), levels[level(rng)]);
    }
    cases.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    expect_same_segments(speech_segments_from_probabilities(cases[i]),
                         engine.segments_for(cases[i]));
  }
}

}  // namespace
