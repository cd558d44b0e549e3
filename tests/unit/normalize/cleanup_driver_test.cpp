// The clean-up's entry: which mode runs, the two gates with their log lines, the language gate,
// and "lite" over whole transcripts.

#include "normalize/cleanup_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CleanupDriver : public ::testing::Test {
 protected:
  std::optional<std::string> clean(CleanupTier mode, std::string transcript,
                                   std::string model = "small.en", std::string language = "auto",
                                   std::optional<CleanupTier> live = std::nullopt) {
    Settings snapshot;
    snapshot.cleanup = mode;
    snapshot.model = std::move(model);
    snapshot.language = std::move(language);
    return rt.block_on(clean_up_transcript(snapshot, std::move(transcript), live.value_or(mode)));
  }
  std::string setup_log() const {
    const fs::path path = dirs.local() / "quillet" / "setup.log";
    return fs::exists(path) ? testkit::read_file(path) : std::string();
  }

  testkit::IsolatedUserDirs dirs;
  runtime::Runtime rt{1, 1};
};

TEST_F(CleanupDriver, RawTouchesNothingAndSaysNothing) {
  for (const char* transcript : {"so um I think think", "   ", ""}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clean(CleanupTier::raw, transcript, "small", "de"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // Neither a log line nor a calibration read: either would have made the local data folder.
  EXPECT_FALSE(fs::exists(dirs.local() / "quillet"));
}

TEST_F(CleanupDriver, ASkipIsLoggedOnStandardErrorAndInTheSetupLog) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clean(CleanupTier::lite, " \t\u00A0\n"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quillet] cleanup skipped — there is nothing to clean up\n");
  EXPECT_EQ(setup_log(), "cleanup skipped — there is nothing to clean up\n");
}

TEST_F(CleanupDriver, EmptinessIsJudgedBeforeTheLanguageInBothModes) {
  for (CleanupTier mode : {CleanupTier::lite, CleanupTier::pro}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clean(mode, "  \r\n ", "small", "de"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[quillet] cleanup skipped — there is nothing to clean up\n");
  }
}

TEST_F(CleanupDriver, ADictationNotPinnedToEnglishIsSkipped) {
  for (CleanupTier mode : {CleanupTier::lite, CleanupTier::pro}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clean(mode, "the the cat", "small", "auto"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[quillet] cleanup skipped — cleanup is English-only and this dictation is not "
              "pinned to English\n");
  }
}

TEST(IsPinnedToEnglish, ModelIdFirstThenLanguageThenCatalogue) {
  struct Row {
    const char* model;
    const char* language;
    bool english;
  };
  const Row rows[] = {
      {"small.en", "de", true},       // the model id decides first
      {"small.EN", "de", false},      // case-sensitive suffix
      {"small.EN", "en", true},       // ... so the language decides
      {"small", " EN ", true},        // trimmed, ASCII lower-cased
      {"small", "\u00A0en\t", true},  // Unicode white space is trimmed too
      {"small", "auto", false},       // multilingual catalogue model
      {"small", "", false},
      {"small", "en-US", false},  // a regional tag is not "en"
      {"small", "english", false},
      {"tiny.en-q5_1", "auto", true},  // English-only row whose id does not end in ".en"
      {"tiny.en-q5_1", "  ", true},
      {"tiny.en-q5_1", "fr", false},
      {"my-own-model", "auto", false},  // a custom file has no row
      {"my-own-model", "en", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_pinned_to_english(r.model, r.language), r.english)
        << r.model << " / \"" << r.language << "\"";
  }
}

TEST(LiteLines, EveryLineIsKeptAndCleanedOnItsOwn) {
  EXPECT_EQ(lite_clean_up_lines("a\n\nb\n"), std::nullopt);  // unchanged: nothing to store
  EXPECT_EQ(lite_clean_up_lines("one\n\ntwo\n"), std::nullopt);
  EXPECT_EQ(lite_clean_up_lines("the the\n\nUm, b\n"), "the\n\nB\n");
  EXPECT_EQ(lite_clean_up_lines("hello\r\nworld"), "hello\nworld");
  EXPECT_EQ(lite_clean_up_lines("line one\r\nline two"), "line one\nline two");
  EXPECT_EQ(lite_clean_up_lines("\n"), std::nullopt);
  EXPECT_EQ(lite_clean_up_lines(" x\n"), "x\n");
}

TEST_F(CleanupDriver, LiteRunsWithoutModelFilesAndLogsNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clean(CleanupTier::lite, "so um I think think we should go"),
            "so I think we should go");
  EXPECT_EQ(clean(CleanupTier::lite, "nothing to change here"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CleanupDriver, TheSnapshotsModeRunsWhateverTheLiveOneSays) {
  // Switched to "pro" while the dictation was transcribed: the dictation's "lite" runs.
  EXPECT_EQ(clean(CleanupTier::lite, "the the cat", "small.en", "auto", CleanupTier::pro),
            "the cat");
  // Switched to "lite" during a "pro" dictation: the lite rules are not applied.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clean(CleanupTier::pro, "the the cat", "small.en", "auto", CleanupTier::lite),
            std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("not downloaded"));
}

TEST_F(CleanupDriver, ProWithoutTheModelFileIsSkippedWithItsReason) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clean(CleanupTier::pro, "the the cat"), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[quillet] cleanup skipped — the S1-mini model is not downloaded\n"));
  EXPECT_THAT(setup_log(), HasSubstr("cleanup skipped — the S1-mini model is not downloaded\n"));
}

}  // namespace
}  // namespace quillet
