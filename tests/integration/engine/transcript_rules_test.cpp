// The rules of one engine run that need no model: its parameters and how its text is cleaned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <whisper.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "engine/cpu_gate.h"
#include "engine/engine_counters.h"
#include "engine/full_params.h"
#include "engine/transcribe.h"
#include "engine_test_env.h"
#include "text/unicode_text.h"

namespace {

using namespace std::string_literals;
using quillet::enginetest::count;
using quillet::enginetest::setup_log;

// A null pointer becomes an empty optional, so a field left unset stays distinct from one set to
// "", and no std::string is ever built from null, which would be undefined.
std::optional<std::string> text_of(const char* p) {
  return p ? std::optional<std::string>(p) : std::nullopt;
}

// The strings are std::string rather than const char* so that a row can carry an embedded NUL, as
// "d\0e"s does.
struct LanguageCase {
  std::string model;
  std::string language;
  std::optional<std::string> expected;  // nothing: the engine detects the language
  // Tells apart two ways of reaching detection: a blank setting or "auto" gets there silently, an
  // unrecognised language leaves a log line.
  bool logs_unknown;
};

// A model id ending in ".en" yields "en" whatever the setting says. For other models the setting
// is trimmed first, so " \tfr\n" passes as "fr"; only then is it compared with "auto" and checked
// against the known languages.
TEST(FullParams, LanguageFollowsTheModelAndTheSetting) {
  const LanguageCase cases[] = {
      {"small.en", "de", "en", false},        {"testtiny.en", "auto", "en", false},
      {"small.en", "xx", "en", false},  // never looked up: the model decides
      {"small.EN", "de", "de", false},  // the suffix is case-sensitive
      {"small", "de", "de", false},           {"small", " \tfr\n", "fr", false},
      {"small", "english", "english", false},  // the library also knows the names
      {"small", "", std::nullopt, false},     {"small", "   ", std::nullopt, false},
      {"small", "auto", std::nullopt, false}, {"small", "  auto  ", std::nullopt, false},
      {"small", "Auto", std::nullopt, true},  // not the keyword, and no language
      {"small", "xx", std::nullopt, true},    {"small", "d\0e"s, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("model '" + c.model + "', language '" + c.language + "'");
    // Counted afresh for each row because earlier rows may already have logged the same line; the
    // difference also proves that the quiet rows add nothing.
    const auto before = count(setup_log(), "— using auto-detection");
    const auto params = quillet::full_params(c.model, c.language, "", 1);
    EXPECT_EQ(text_of(params.get().language), c.expected);
    EXPECT_EQ(count(setup_log(), "— using auto-detection"), before + (c.logs_unknown ? 1 : 0));
  }
}

TEST(FullParams, UnknownLanguageIsQuotedWithEscapes) {
  (void)quillet::full_params("small", "  it's\t\"x\"\\\0\x01  "s, "", 1);
  EXPECT_THAT(setup_log(), testing::HasSubstr("unknown language 'it\\'s\\t\\\"x\\\"\\\\\\0\\u{1}' "
                                              "— using auto-detection\n"));
}

TEST(FullParams, VocabularyBecomesTheTrimmedPrompt) {
  // A NUL becomes a space because the prompt is a C string and would end there. Trimming comes
  // both before and after the cut: two leading spaces do not use up any of the 800 characters,
  // while 799 letters and " b" are cut after the space, which is then dropped to leave 799. With
  // "é€" the "é" is character 800, so the prompt is 801 bytes long.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"  Quillet, Kubernetes  ", "Quillet, Kubernetes"},
      {"a\0b"s, "a b"},
      {"\u3000ünïcode\u00a0", "ünïcode"},
      // A hand-edited vocabulary of megabytes once kept the stop "transcribing" for seconds or
      // for good. At most 800 characters reach the engine, counted as characters, not bytes,
      // never cutting one in two; white space where the cut falls goes too.
      {"  " + std::string(800, 'a') + "b", std::string(800, 'a')},
      {std::string(799, 'a') + "é€", std::string(799, 'a') + "é"},
      {std::string(799, 'a') + " b", std::string(799, 'a')},
      {std::string(800, 'a') + "\0b"s, std::string(800, 'a')},
  };
  for (const auto& [vocabulary, prompt] : cases) {
    SCOPED_TRACE(vocabulary);
    const auto params = quillet::full_params("small", "en", vocabulary, 1);
    // A blank vocabulary must leave the pointer null, not pointing at an empty string.
    EXPECT_EQ(text_of(params.get().initial_prompt), prompt);
  }
}

TEST(FullParams, GreedyOnEveryCoreWithTheLibraryDefaultsElse) {
  const auto params = quillet::full_params("small", "en", "", 7);
  const whisper_full_params& p = params.get();
  // Taken from the linked library rather than written out as numbers, so the comparisons below
  // fail when full_params changes a field, not when the library changes a default.
  const whisper_full_params d = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);

  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 1);
  EXPECT_EQ(p.n_threads, static_cast<int>(quillet::physical_core_count()));
  // The library's own defaults print progress and timestamps, so these flags are checked against
  // false and not against the defaults.
  EXPECT_FALSE(p.translate);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);

  EXPECT_EQ(p.no_context, d.no_context);
  EXPECT_EQ(p.token_timestamps, d.token_timestamps);
  EXPECT_EQ(p.suppress_blank, d.suppress_blank);
  EXPECT_EQ(p.temperature, d.temperature);
  EXPECT_EQ(p.temperature_inc, d.temperature_inc);
  EXPECT_EQ(p.offset_ms, d.offset_ms);
  EXPECT_EQ(p.duration_ms, d.duration_ms);
  EXPECT_EQ(p.vad, d.vad);
  // Checked as well as the comparison above, which would still pass if the library began to
  // default to true. Speech filtering is a separate step on the samples, done by apply_vad.
  EXPECT_FALSE(p.vad);
}

// A run is told to stop when its ticket is at or below the abort watermark. The two extreme
// tickets give a fixed answer wherever other tests in the process have left the watermark.
TEST(FullParams, CallbacksReportProgressAndStopByTheRunsTicket) {
  auto answer = [](std::uint64_t ticket) {
    const auto params = quillet::full_params("small", "en", "", ticket);
    return params.get().abort_callback(params.get().abort_callback_user_data);
  };
  // The watermark is never below 0 and never reaches the largest ticket.
  EXPECT_TRUE(answer(0));
  EXPECT_FALSE(answer(std::numeric_limits<std::uint64_t>::max()));

  const auto params = quillet::full_params("small", "en", "", 1);
  // Primed with the largest value so that a callback that stores nothing fails the upper bound
  // below.
  quillet::ENGINE_PROGRESS_MS.store(std::numeric_limits<std::uint64_t>::max());
  const auto before = quillet::PROCESS_CLOCK.now_ms();
  // The context and state are null, so the callback must not use them. What it records is the
  // clock's time, not the 42 percent.
  params.get().progress_callback(nullptr, nullptr, 42, params.get().progress_callback_user_data);
  EXPECT_GE(quillet::ENGINE_PROGRESS_MS.load(), before);
  EXPECT_LE(quillet::ENGINE_PROGRESS_MS.load(), quillet::PROCESS_CLOCK.now_ms());
}

// Only the exact marker goes, and the white space around it stays: one, two and one spaces around
// two markers leave four. Trimming is a separate step that has to come afterwards.
TEST(TranscriptText, StripBlankAudioRemovesEveryMarkerLeftToRight) {
  const std::pair<std::string, std::string> cases[] = {
      {"[BLANK_AUDIO]", ""},
      {" [BLANK_AUDIO]  [BLANK_AUDIO] ", "    "},
      {" Hello[BLANK_AUDIO] world", " Hello world"},
      {"[BLANK_[BLANK_AUDIO]AUDIO]", "[BLANK_AUDIO]"},  // one pass, no rescan
      {"[blank_audio] [BLANK AUDIO]", "[blank_audio] [BLANK AUDIO]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quillet::strip_blank_audio(in), out) << in;
  }
}

// White space is judged by whole code points, several bytes long for U+00A0 or U+3000, and the
// double space inside "a  b" is kept.
TEST(TranscriptText, TrimRemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n text \v\f", "text"},
      {"\u00a0\u2003\u3000 a  b \u2028\u0085", "a  b"},
      {"\u200b word", "\u200b word"},  // a zero-width space is not white space
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quillet::trim_white_space(in), out) << in;
  }
}

TEST(TranscriptText, LossyDecodingReplacesEachIllFormedSequence) {
  // The literal "a\xff" "b" is split because a hex escape takes in every hex digit that follows,
  // and b is one. The number of replacements depends on how far the bytes could still begin a
  // character: E2 82 could, so it gives one, while C0 AF and ED A0 80 fail at once and give one
  // per byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"cut \xe2\x82", "cut \uFFFD"},          // a truncated sequence is one replacement
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // an overlong form is never a prefix
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // nor is a surrogate
      {"\uFFFD", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quillet::utf8_lossy(in), out) << in;
  }
}

TEST(TranscriptText, LogEscapesLeavePrintableTextAlone) {
  // Escaping the ESC byte leaves "[2J" as plain text instead of a terminal command, and the
  // invisible U+200B and the direction override U+202E become readable. Code points are written in
  // hex without padding.
  const std::pair<std::string, std::string> cases[] = {
      {"de", "de"},
      {"zh-Hans é", "zh-Hans é"},
      {"'\"\\", "\\'\\\"\\\\"},
      {"a\tb\nc\rd\0e"s, "a\\tb\\nc\\rd\\0e"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"\u200b\u202e", "\\u{200b}\\u{202e}"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quillet::escape_for_display(in, true), out) << in;
  }
}

// The code is reported in both forms, so an unknown number can still be traced from the log or the
// error.
TEST(TranscriptText, ErrorCodesWithoutADescriptionReadAsGeneric) {
  EXPECT_EQ(quillet::describe_whisper_error(-1),
            "Generic whisper error. Varies depending on the function. Error code: -1");
  EXPECT_EQ(quillet::describe_whisper_error(-42),
            "Generic whisper error. Varies depending on the function. Error code: -42");
  // Only the ending is checked for a code that has its own description, which leaves the wording
  // before it free to change.
  EXPECT_THAT(quillet::describe_whisper_error(-6), testing::HasSubstr("(error code -6)"));
}

}  // namespace
