// Whole transcriptions through the engine with the random-weight models: the text is garbage by
// design, so a run is judged against a straight run of the library on the audio it should have
// been given, and by the counters and log lines it leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <whisper.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/cpu_gate.h"
#include "engine/engine_counters.h"
#include "engine/full_params.h"
#include "engine/models_dir.h"
#include "engine/recording_reader.h"
#include "engine/resample_16k.h"
#include "engine/transcribe.h"
#include "engine/vad.h"
#include "engine/vad_model_path.h"
#include "engine_test_env.h"
#include "platform/env.h"
#include "runtime/runtime.h"
#include "testkit.h"
#include "text/unicode_text.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::enginetest;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* NOT_INSTALLED =
    "the speech model is still being set up — open Settings to see how far it has got";

// What the library makes of `audio` with the engine's own parameters, joined and cleaned the
// way a transcript is.
std::string straight_run(whisper_context* context, const std::vector<float>& audio,
                         const std::string& model_id, const std::string& language,
                         const std::string& vocabulary) {
  whisper_state* state = whisper_init_state(context);
  const auto params = full_params(model_id, language, vocabulary, UINT64_MAX);
  const int code = whisper_full_with_state(context, state, params.get(), audio.data(),
                                           static_cast<int>(audio.size()));
  std::string text;
  for (int i = 0; code == 0 && i < whisper_full_n_segments_from_state(state); ++i) {
    text += utf8_lossy(whisper_full_get_segment_text_from_state(state, i));
  }
  whisper_free_state(state);
  EXPECT_EQ(code, 0);
  return std::string(trim_white_space(strip_blank_audio(text)));
}

std::vector<float> engine_audio(const fs::path& wav) {
  auto recording = read_recording(wav);
  EXPECT_TRUE(recording.ok());
  return resample_to_16k(recording->samples, recording->sample_rate);
}

class Transcribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_model("testtiny.en", tiny_model());
    install_model("testtiny", tiny_model());
    install_model("micro.en", micro_model());
  }

  // A run must leave exactly one more ticket behind and nothing in flight.
  void SetUp() override {
    seq_ = ENGINE_RUN_SEQ.load();
    active_ = ENGINE_RUNS_ACTIVE.load();
  }
  void expect_runs(std::uint64_t runs) {
    EXPECT_EQ(ENGINE_RUN_SEQ.load(), seq_ + runs);
    EXPECT_EQ(ENGINE_RUNS_ACTIVE.load(), active_);
  }

  std::uint64_t seq_ = 0;
  std::uint64_t active_ = 0;
};

struct JobCase {
  const char* label;
  bool stereo_48k;
  const char* model;
  const char* language;
  const char* vocabulary;
  bool vad;
};

TEST_F(Transcribe, TranscribesWhatTheAudioPreparationGives) {
  const JobCase cases[] = {
      {"16k mono, .en model", false, "testtiny.en", "auto", "", false},
      {"48k stereo, .en model", true, "testtiny.en", "en", "", false},
      {"language detection", false, "testtiny", "auto", "", false},
      {"named language and a vocabulary", false, "testtiny", " en ",
       "  Ask not what your country can do  ", false},
      {"speech only, 16k mono", false, "testtiny.en", "auto", "", true},
      {"speech only, 48k stereo", true, "testtiny", "auto", "", true},
  };
  auto options = whisper_context_default_params();
  options.use_gpu = false;
  options.flash_attn = false;
  whisper_context* reference =
      whisper_init_from_file_with_params_no_state(tiny_model().c_str(), options);
  ASSERT_NE(reference, nullptr);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    const fs::path wav = c.stereo_48k ? jfk_48k_stereo_wav() : jfk_wav();
    const auto log_before = setup_log();
    auto text = transcribe_blocking({.wav = wav,
                                     .model_id = c.model,
                                     .language = c.language,
                                     .vocabulary = c.vocabulary,
                                     .vad = c.vad});
    ASSERT_TRUE(text.ok()) << text.error();
    expect_runs(1);
    // The speech-only audio is heard without any note; nothing fell back.
    EXPECT_EQ(setup_log(), log_before);

    std::vector<float> audio = engine_audio(wav);
    if (c.vad) {
      auto speech = apply_vad(audio, vad_model());
      ASSERT_TRUE(speech);
      ASSERT_LT(speech->size(), audio.size());
      audio = std::move(*speech);
    }
    EXPECT_EQ(*text, straight_run(reference, audio, c.model, c.language, c.vocabulary));
    std::cout << "  " << c.label << ": \"" << text->substr(0, 60) << "\"\n";
  }
  whisper_free(reference);
}

TEST_F(Transcribe, TheAsynchronousJobAnswersWhatTheBlockingOneDoes) {
  auto expected =
      transcribe_blocking({.wav = jfk_wav(), .model_id = "micro.en", .language = "auto"});
  ASSERT_TRUE(expected.ok()) << expected.error();

  runtime::Runtime rt(1, 2);
  auto text =
      rt.block_on(transcribe({.wav = jfk_wav(), .model_id = "micro.en", .language = "auto"}));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, *expected);
  auto failure = rt.block_on(
      transcribe({.wav = scratch() / "missing.wav", .model_id = "micro.en", .language = "auto"}));
  EXPECT_THAT(failure.error(), StartsWith("open recording: "));
  expect_runs(2);
}

// Every pool thread that computed once kept a team of OpenMP workers of its own; with more of
// them than cores, OpenMP parks its workers in the kernel at every barrier and a run takes twice
// as long. Jobs asked for together must compute on one thread, so no team is added.
TEST_F(Transcribe, JobsFromThePoolComputeOnOneThread) {
  runtime::Runtime rt(2, 4);
  ASSERT_TRUE(
      rt.block_on(
            transcribe({.wav = jfk_wav(), .model_id = "micro.en", .language = "en", .vad = true}))
          .ok());
  const int threads = testkit::thread_count();

  std::vector<runtime::Future<Result<std::string>>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(rt.spawn_with_result(transcribe(
        {.wav = jfk_wav(), .model_id = "micro.en", .language = "en", .vad = i % 2 == 0})));
  }
  for (auto& job : jobs) {
    EXPECT_TRUE(job.get().ok());
  }
  // A later job may run on more threads than the first (engine/job_threads.h): the one team then
  // grows, up to a worker per physical core, and no further.
  EXPECT_LE(testkit::thread_count(), threads + static_cast<int>(physical_core_count()) - 1);
  expect_runs(5);
}

TEST_F(Transcribe, ARecoveryStopsTheRunAndItsRetry) {
  for (const bool vad : {false, true}) {
    SCOPED_TRACE(vad ? "speech only" : "full audio");
    SetUp();
    const auto retries_before = count(setup_log(), "— retrying on the raw audio");
    auto job = std::async(std::launch::async, [vad] {
      return transcribe_blocking(
          {.wav = jfk_wav(), .model_id = "testtiny.en", .language = "en", .vad = vad});
    });
    // Stop it as soon as it is a counted run, as the forced recovery would.
    while (ENGINE_RUN_SEQ.load() == seq_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    raise_engine_abort_watermark();

    auto text = job.get();
    ASSERT_FALSE(text.ok()) << "not stopped: \"" << *text << '"';
    EXPECT_THAT(text.error(), StartsWith("transcription failed: "));
    expect_runs(1);
    const auto log = setup_log();
    EXPECT_EQ(count(log, "— retrying on the raw audio"), retries_before + (vad ? 1 : 0));
    if (vad) {
      EXPECT_THAT(log, HasSubstr("transcribing the VAD-filtered audio failed ("));
    }
  }
  // A run begun after the recovery has a later ticket and goes through.
  SetUp();
  auto text = transcribe_blocking({.wav = jfk_wav(), .model_id = "micro.en", .language = "en"});
  EXPECT_TRUE(text.ok()) << text.error();
  expect_runs(1);
}

TEST_F(Transcribe, NoAudioGivesNoTextAndLoadsNoModel) {
  // The file is "installed" but cannot be loaded: touching it would fail the job.
  const fs::path model = install_model("damaged.en", micro_model());
  damage_model("damaged.en");
  const fs::path empty = scratch() / "empty.wav";
  const fs::path one_sample_48k = scratch() / "one-sample-48k.wav";
  write_wav(empty, {}, 16000, 1);
  write_wav(one_sample_48k, {0.5f}, 48000, 1);  // round(1 / 3) = 0 samples at 16 kHz

  for (const fs::path& wav : {empty, one_sample_48k}) {
    SCOPED_TRACE(wav.filename().string());
    auto text = transcribe_blocking(
        {.wav = wav, .model_id = "damaged.en", .language = "auto", .vad = true});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
  }
  expect_runs(0);
  EXPECT_EQ(model_loads(model), 0);
}

TEST_F(Transcribe, RefusesModelsThatAreNotInstalled) {
  // A catalogue id counts only at its exact size, which the small model does not have.
  install_model("tiny.en", micro_model());
  for (const char* id : {"tiny.en", "not-downloaded", "../micro.en"}) {
    SCOPED_TRACE(id);
    auto text = transcribe_blocking({.wav = jfk_wav(), .model_id = id, .language = "auto"});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), NOT_INSTALLED);
  }
  auto text = transcribe_blocking(
      {.wav = scratch() / "missing.wav", .model_id = "micro.en", .language = "auto"});
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error(), StartsWith("open recording: "));
  expect_runs(0);
}

// Out of file handles, the model's file cannot be opened for its magic: that is the failure, not
// a model that is still being set up.
TEST_F(Transcribe, AModelFileThatCannotBeOpenedIsThatFailure) {
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto text = transcribe_blocking({.wav = jfk_wav(), .model_id = "micro.en", .language = "auto"});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            "the speech model could not be read: " + (models_dir() / "ggml-micro.en.bin").string() +
                ": the system ran out of open files — close some programs, or restart Quillet, "
                "and try again");
  expect_runs(0);
}

TEST_F(Transcribe, VoiceActivityThatHearsNothingFallsBackToTheRawAudio) {
  const fs::path silence = scratch() / "silence.wav";
  write_wav(silence, std::vector<float>(3 * 16000, 0.0f), 16000, 1);
  const auto before =
      count(setup_log(), "VAD heard no speech — transcribing the raw audio instead");

  auto text = transcribe_blocking(
      {.wav = silence, .model_id = "micro.en", .language = "auto", .vad = true});
  ASSERT_TRUE(text.ok()) << text.error();
  expect_runs(1);
  EXPECT_EQ(count(setup_log(), "VAD heard no speech — transcribing the raw audio instead\n"),
            before + 1);
}

TEST(ApplyVad, KeepsTheSpeechOrSaysWhyNot) {
  const auto audio = engine_audio(jfk_wav());
  auto speech = apply_vad(audio, vad_model());
  ASSERT_TRUE(speech);
  EXPECT_GT(speech->size(), audio.size() / 2);
  EXPECT_LT(speech->size(), audio.size());

  const fs::path not_a_model = scratch() / "not-a-vad-model.bin";
  write_wav(not_a_model, std::vector<float>(1000, 0.1f), 16000, 1);
  EXPECT_FALSE(apply_vad(audio, not_a_model));
  EXPECT_THAT(setup_log(), HasSubstr("VAD failed (VAD init: Whisper returned a null pointer.) — "
                                     "transcribing without it\n"));
}

TEST(VoiceActivityModel, ResolvesBesideTheExecutable) {
  EXPECT_EQ(resolve_vad_model_resource("/opt/quillet"),
            fs::path("/opt/quillet/resources/ggml-silero-v6.2.0.bin"));
  EXPECT_EQ(resolve_vad_model_resource(""), std::nullopt);
}

// The model path is recorded once per process, so this runs in a child of its own.
TEST(TranscribeDeathTest, VoiceActivityWithoutAUsableModelFileTranscribesEverything) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_model("micro.en", micro_model());
        // A file that exists under a name that is not Unicode text: the library cannot be
        // given it, and the build's own model must not stand in for it.
        const fs::path odd = scratch() / "\xff\xfe-silero.bin";
        fs::copy_file(vad_model(), odd);
        set_vad_model_path(odd);
        const char* line = "VAD is on but its model file is missing — transcribing without it\n";
        bool ok = true;
        for (int i = 1; i <= 2; ++i) {
          auto text = transcribe_blocking(
              {.wav = jfk_wav(), .model_id = "micro.en", .language = "auto", .vad = true});
          ok = ok && text.ok() && count(setup_log(), line) == static_cast<std::size_t>(i);
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
