// Our tokenizer against the JavaScript tokenizer that ships with the clean-up model's real
// tokenizer.json: the same ids for tens of thousands of texts, with special tokens on and off,
// and the same text back from decoding.

#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "normalize/tokenizer.h"
#include "platform/process.h"
#include "testkit.h"
#include "text/unicode_text.h"

namespace quillet {
namespace {

using nlohmann::json;
using Ids = std::vector<TokenId>;

// Encodes a fixed set of texts with our tokenizer, has a Node script do the same work, and
// compares the two results entry by entry. The texts are some hand-picked ones followed by output
// of a seeded generator, so a failing index means the same text on the next run of the same build.
// Everything for the script goes out in one JSON file and comes back in another, which costs a
// single process start. The answer holds parallel arrays in the order of the texts and id lists
// sent, so neither list may be reordered once the script has run.
constexpr std::size_t GENERATED_TEXTS = 20'000;
// These come on top of the 2'000 lists taken from our own encodings, so decoding is compared on
// 4'000 lists.
constexpr std::size_t RANDOM_ID_LISTS = 2'000;
// Valid ids run from 0 to 151'668. The random ids are drawn from this range, so it has to match
// the loaded vocabulary exactly.
constexpr TokenId QWEN3_VOCAB_SIZE = 151'669;

// U8_APPEND_UNSAFE checks neither the buffer's capacity nor the code point. U8_MAX_LENGTH bytes
// hold the longest sequence, but the caller must pass a valid code point that is no surrogate. It
// advances `length`: U+00E9 leaves 2 there, and two bytes are appended.
void append_utf8(std::string& out, char32_t c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<std::size_t>(length));
}

// Deterministic texts that mix what a clean-up prompt holds with what trips tokenizers up:
// several scripts, digits, runs of spaces and line breaks, the chat markers and other added
// tokens (whole and broken), emoji sequences, combining marks that normalisation reorders or
// composes, and the white space that regular expression dialects disagree on. Code points come
// from blocks assigned long ago, so both sides' Unicode tables agree on them.
class TextMaker {
 public:
  // Joins 1 to 24 atoms, with a space after about half of them. Where the space is left out,
  // neighbours touch and form sequences that no table lists. Every atom adds at least one byte, so
  // the result is never empty.
  std::string text() {
    std::string out;
    const std::size_t atoms = 1 + below(24);
    for (std::size_t i = 0; i < atoms; ++i) {
      atom(out);
      if (below(2) == 0) {
        out += ' ';
      }
    }
    return out;
  }

  TokenId id() { return static_cast<TokenId>(below(QWEN3_VOCAB_SIZE)); }
  // Gives 0 to n - 1; n must not be zero. A remainder maps a given draw to the same number with
  // every standard library, which std::uniform_int_distribution does not promise.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  // Taking the array by reference keeps its length N, so a table can grow without a count to
  // update. A new entry does change which items later draws select.
  template <std::size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[below(N)];
  }

  // Both ends are included, hence the + 1: for 0x0660 to 0x0669 it draws below(10), and offset 9
  // gives the last digit.
  void letters(std::string& out, char32_t first, char32_t last, std::size_t max_length) {
    const std::size_t length = 1 + below(max_length);
    for (std::size_t i = 0; i < length; ++i) {
      append_utf8(out, first + static_cast<char32_t>(below(last - first + 1)));
    }
  }

  void atom(std::string& out) {
    static const char* const WORDS[] = {
        "the",        "quick", "brown",   "fox",    "Hello",     "dictation",
        "transcript", "um",    "uh",      "like",   "I",         "don't",
        "I'm",        "we'll", "THEY'RE", "it's",   "you've",    "she'd",
        "O'Neill",    "naïve", "café",    "Zürich", "façade",    "e-mail",
        "well-known", "AI",    "GPU",     "iPhone", "McDonald's"};
    static const char* const LINE_BREAKS[] = {"\n", "\n\n", "\r\n", "\n \n",    " \n",
                                              "\t", "\n\t", "\r",   "\n\n\n\n", "  \n  "};
    static const char* const PUNCTUATION[] = {".",
                                              ",",
                                              "!",
                                              "?",
                                              ";",
                                              ":",
                                              "-",
                                              "(",
                                              ")",
                                              "[",
                                              "]",
                                              "{",
                                              "}",
                                              "\"",
                                              "'",
                                              "/",
                                              "\\",
                                              "@",
                                              "#",
                                              "$",
                                              "%",
                                              "^",
                                              "&",
                                              "*",
                                              "_",
                                              "+",
                                              "=",
                                              "<",
                                              ">",
                                              "|",
                                              "~",
                                              "`",
                                              "...",
                                              "?!",
                                              "\xE2\x80\x94",
                                              "\xE2\x80\xA6",
                                              "\xC2\xAB",
                                              "\xC2\xBB",
                                              "\xE2\x80\x9C",
                                              "\xE2\x80\x9D"};
    // The broken pieces can become whole again through a neighbour: "<think" followed directly by
    // the punctuation ">" gives "<think>".
    static const char* const MARKERS[] = {"<|im_start|>",
                                          "<|im_end|>",
                                          "<|endoftext|>",
                                          "<think>",
                                          "</think>",
                                          "<|im_start|>system\n",
                                          "<|im_start|>assistant\n",
                                          "<tool_call>",
                                          "</tool_call>",
                                          "<|vision_start|>",
                                          "<|fim_middle|>",
                                          "<|im_",
                                          "|>",
                                          "<|",
                                          "<think",
                                          "<|im_end|>\n",
                                          "<|endoftext|><|endoftext|>"};
    static const char* const EMOJI[] = {
        "\xF0\x9F\x98\x80",                  // 😀
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",  // thumbs up, skin tone
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // family
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",                                          // flag
        "\xE2\x9D\xA4\xEF\xB8\x8F",  // heart with VS16
        "\xF0\x9F\x8E\x89",
        "\xE2\x9C\x85",
        "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5"};
    static const char* const ODD_SPACES[] = {
        "\xC2\xA0",     "\xE3\x80\x80", "\xE2\x80\xA8", "\xEF\xBB\xBF", "\xC2\x85",
        "\xE1\xA0\x8E", "\xE2\x80\x8B", "\xE2\x80\x89", "\x0B",         "\x0C"};
    // What stands before the apostrophe is left to the previous atom: "fox" and "'s" give "fox's"
    // when no space falls between them, while after a space or a digit the same ending follows no
    // letter.
    static const char* const CONTRACTIONS[] = {"'s",  "'S",  "'re",       "'RE",
                                               "'ll", "'Ll", "'d",        "'VE",
                                               "'m",  "'t",  "'\xC5\xBF", "'\xE2\x84\xAA"};
    struct Block {
      char32_t first, last;
      std::size_t max_length;
    };
    // Code points are drawn evenly from a whole range, so a range must not reach into the
    // surrogates 0xD800 to 0xDFFF, which have no UTF-8 form. Ranges need not be letters only:
    // 0x00C0 to 0x00FF also holds the signs × and ÷.
    static const Block SCRIPTS[] = {{0x00C0, 0x00FF, 8}, {0x0100, 0x017F, 8},  {0x0391, 0x03A9, 8},
                                    {0x03B1, 0x03C9, 8}, {0x0410, 0x044F, 10}, {0x05D0, 0x05EA, 6},
                                    {0x0621, 0x064A, 8}, {0x0905, 0x0939, 6},  {0x0E01, 0x0E2E, 8},
                                    {0x3041, 0x3096, 6}, {0x30A1, 0x30FA, 6},  {0x4E00, 0x9FA5, 6},
                                    {0xAC00, 0xD7A3, 5}, {0x0660, 0x0669, 4},  {0xFF10, 0xFF5A, 4},
                                    {0x2460, 0x2473, 2}, {0x1F600, 0x1F64F, 3}};

    // Words and scripts own two of the 14 numbers each, the ten other kinds one each. A new kind
    // needs a higher bound here as well as a case, or `default` would take its number or it would
    // never be drawn.
    switch (below(14)) {
      case 0:
      case 1: {
        std::string word = pick(WORDS);
        if (below(4) == 0 && !word.empty() && word[0] >= 'a' && word[0] <= 'z') {
          word[0] = static_cast<char>(word[0] - 'a' + 'A');
        }
        out += word;
        break;
      }
      case 2: {
        const std::size_t length = 1 + below(10);
        for (std::size_t i = 0; i < length; ++i) {
          // The case is drawn for every letter separately, so most runs are mixed-case strings
          // rather than words.
          out += static_cast<char>((below(2) ? 'a' : 'A') + below(26));
        }
        break;
      }
      case 3: {
        const std::size_t length = 1 + below(9);
        for (std::size_t i = 0; i < length; ++i) {
          out += static_cast<char>('0' + below(10));
        }
        // One number in three gets punctuation right behind it, which gives texts such as "42%" or
        // "007...".
        if (below(3) == 0) {
          out += pick(PUNCTUATION);
        }
        break;
      }
      case 4:
        // The inner draw chooses the bound: one time in four the run has 1 to 40 spaces, otherwise
        // 1 to 6. A space added by text() can lengthen it further.
        out.append(1 + below(below(4) == 0 ? 40 : 6), ' ');
        break;
      case 5:
        out += pick(LINE_BREAKS);
        break;
      case 6:
        // The count is drawn once, in the initialiser; drawn in the condition, it would change at
        // every step.
        for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
          out += pick(PUNCTUATION);
        }
        break;
      case 7:
        out += pick(MARKERS);
        break;
      case 8:
      case 9: {
        const Block& block = SCRIPTS[below(std::size(SCRIPTS))];
        letters(out, block.first, block.last, block.max_length);
        break;
      }
      case 10:
        out += pick(EMOJI);
        break;
      case 11:
        combining(out);
        break;
      case 12:
        out += pick(ODD_SPACES);
        break;
      default:
        out += pick(CONTRACTIONS);
        break;
    }
  }

  // Marks that NFC composes or reorders: several marks of different classes after a base, the
  // Hangul jamo that compose into syllables, and signs whose canonical form is another letter.
  void combining(std::string& out) {
    switch (below(4)) {
      case 0: {
        // A U"" literal is indexed by code point, not by byte. The bound is the number of
        // characters and must follow any edit of the literal; one more would pick the terminating
        // zero.
        append_utf8(out, U"aeiouAEOnczs"[below(12)]);
        for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
          // The same mark may come twice, and the order is free. For "a", U+0301, U+0323, NFC
          // moves the dot below ahead of the acute and composes it with the base, giving U+1EA1,
          // U+0301.
          append_utf8(out, U"\u0301\u0308\u0323\u0307\u0327\u030A\u0300\u0316"[below(8)]);
        }
        break;
      }
      case 1:
        // The bounds are the 19 leading consonants, 21 vowels and 27 final consonants that take
        // part in Hangul composition. U+1100 and U+1161 compose to U+AC00; with U+11A8 behind them
        // the result is U+AC01.
        append_utf8(out, 0x1100 + static_cast<char32_t>(below(19)));
        append_utf8(out, 0x1161 + static_cast<char32_t>(below(21)));
        if (below(2) == 0) {
          append_utf8(out, 0x11A8 + static_cast<char32_t>(below(27)));
        }
        break;
      case 2:
        // NFC replaces the first three, for example U+212B by U+00C5, and leaves the last three
        // alone. U+FB01 has only a compatibility mapping, which NFC does not apply.
        append_utf8(out, U"\u212B\u2126\u212A\u00C5\uFB01\u1E9B"[below(6)]);
        break;
      default:
        // The consonants run from U+0915 to U+0928. With U+093C after it, U+0928 composes to
        // U+0929, whereas U+0915 stays apart from the sign because Unicode excludes that pair from
        // composition.
        append_utf8(out, 0x0915 + static_cast<char32_t>(below(20)));
        append_utf8(out, U"\u093C\u094D\u0940\u0901"[below(4)]);
        break;
    }
  }

  // Every TextMaker starts from this seed, so two of them give the same texts for the same calls.
  // One more draw anywhere shifts everything drawn after it.
  std::mt19937_64 rng_{20261216};  // its sequence is fixed by the standard
};

std::vector<std::string> hand_picked_texts() {
  // The last entry is written as two literals because a hex escape takes all hex digits that
  // follow: the "B" of "BOM" would otherwise become part of \xBF.
  return {
      "",
      " ",
      "\n",
      std::string(300, ' '),
      std::string(200, '\n'),
      std::string(500, 'a'),
      std::string(120, '9'),
      "Hello, my dog is cute",
      "<|im_start|>system\nYou are a text normalizer for speech-to-text transcripts.<|im_end|>\n"
      "<|im_start|>user\n[Styling: semi-formal] [Structure: prose] [Context: general]\n"
      "so um I think we should uh ship it on friday<|im_end|>\n<|im_start|>assistant\n"
      "<think>\n\n</think>\n\n",
      "<|im_end|><|im_start|><|endoftext|>",
      "   leading and trailing   ",
      "tab\there\r\nand a CR\ronly",
      "\xEF\xBB\xBF"
      "BOM at the start",
  };
}

// Returns JSON null when there is no result, and the caller must test for that. A missing Node
// gives null without a recorded failure here; a failed run or a non-zero exit records one too. The
// checks are EXPECT_ ones because ASSERT_ needs a function that returns void.
json oracle(const json& input, const testkit::TempDir& dir) {
  const auto node = platform::find_tool("node");
  if (!node) {
    return nullptr;
  }
  // dump() throws on strings that are not valid UTF-8, so the texts have to be well formed before
  // they get here.
  testkit::write_file(dir / "in.json", input.dump());
  platform::ProcessSpec job;
  job.program = *node;
  job.args = {QUILLET_TOKENIZER_ORACLE_SCRIPT, QUILLET_QWEN3_TOKENIZER_PACKAGE,
              (dir / "in.json").string(), (dir / "out.json").string()};
  // One thread of JavaScript through 40,000 encodings: seconds on a quiet machine, minutes on a
  // loaded one (it took more than three beside eight parallel builds).
  job.time_limit = std::chrono::minutes(12);
  auto ran = platform::run_process(job);
  EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error());
  if (!ran.ok()) {
    return nullptr;
  }
  // Its error lines quote a minified line of the whole bundle: the end says what went wrong.
  EXPECT_EQ(ran->exit_code, 0) << ran->err.substr(ran->err.size() -
                                                  std::min<std::size_t>(ran->err.size(), 1500));
  // EXPECT_EQ lets the function go on, so this return is what keeps it from parsing an output file
  // that may be absent or incomplete.
  if (ran->exit_code != 0) {
    return nullptr;
  }
  return json::parse(testkit::read_file(dir / "out.json"));
}

std::string shown(const std::string& text) {
  return escape_for_display(text, false);
}

TEST(TokenizerOracle, RealTokenizerGivesTheSameIdsAndTextsAsItsReferenceImplementation) {
  auto loaded = load_tokenizer(QUILLET_QWEN3_TOKENIZER_JSON);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // A reference into `loaded`, which therefore has to live until the last decode below.
  const Tokenizer& tokenizer = *loaded;
  ASSERT_EQ(tokenizer.vocab_size(), static_cast<std::size_t>(QWEN3_VOCAB_SIZE));

  std::vector<std::string> texts = hand_picked_texts();
  TextMaker maker;
  // The hand-picked texts keep the first 13 places, so a failure at text 8 is the chat prompt and
  // one at 13 is the first generated text.
  while (texts.size() < GENERATED_TEXTS + hand_picked_texts().size()) {
    texts.push_back(maker.text());
  }

  std::vector<Ids> with_special, without_special;
  for (const auto& text : texts) {
    auto on = tokenizer.encode(text, true);
    auto off = tokenizer.encode(text, false);
    ASSERT_TRUE(on.ok() && off.ok()) << shown(text);
    with_special.push_back(std::move(*on));
    without_special.push_back(std::move(*off));
  }
  // Decoding is compared on our own encodings (which must equal the reference's anyway) and on
  // random id lists, which cut characters apart and mix special tokens in.
  std::vector<Ids> id_lists(without_special.begin(), without_special.begin() + 2'000);
  // Lists 0 to 1'999 are our encodings, so a decoding failure at 2'000 or above comes from this
  // loop. It uses the same generator after the texts, so changing how many texts are made changes
  // these ids as well.
  for (std::size_t i = 0; i < RANDOM_ID_LISTS; ++i) {
    Ids ids(1 + maker.below(12));
    for (auto& id : ids) {
      // One id in eight comes from the top 26 of the vocabulary, 151'643 to 151'668. An even draw
      // over the whole range would hardly ever reach them.
      id = maker.below(8) == 0 ? static_cast<TokenId>(151'643 + maker.below(26)) : maker.id();
    }
    id_lists.push_back(std::move(ids));
  }

  testkit::TempDir dir;
  const json expected = oracle(json{{"texts", texts}, {"idLists", id_lists}}, dir);
  // Must stop the test here: the loops below index into the answer, and a const json requires the
  // keys they name to exist.
  ASSERT_FALSE(expected.is_null()) << "the reference tokenizer did not run";

  std::size_t id_mismatches = 0, text_mismatches = 0, checked_round_trips = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto on = expected["withSpecial"][i].get<Ids>();
    const auto off = expected["withoutSpecial"][i].get<Ids>();
    // A text counts once even if both lists differ. The message prints only the lists made without
    // special tokens, so when its two lines are equal, the difference is in the other pair.
    if (on != with_special[i] || off != without_special[i]) {
      // The increment comes before the comparison, so all mismatches are counted while only the
      // first ten are printed.
      if (++id_mismatches <= 10) {
        ADD_FAILURE() << "text " << i << " \"" << shown(texts[i]) << "\"\n  ours   "
                      << json(without_special[i]).dump() << "\n  theirs " << json(off).dump();
      }
    }
    // Text that normalisation leaves alone comes back byte for byte with every token kept.
    if (expected["isNfc"][i].get<bool>()) {
      ++checked_round_trips;
      // && evaluates from left to right, so the counter moves only when the decoded text differs.
      // The loop over the id lists continues the same counter, and the two share the ten messages.
      if (tokenizer.decode(without_special[i], false) != texts[i] && ++text_mismatches <= 10) {
        ADD_FAILURE() << "text " << i << " does not round-trip: \"" << shown(texts[i]) << "\"";
      }
    }
  }
  for (std::size_t i = 0; i < id_lists.size(); ++i) {
    const auto skip = expected["decodedSkip"][i].get<std::string>();
    const auto keep = expected["decodedKeep"][i].get<std::string>();
    // Either way of decoding can fail the list, but the message shows only the one that skips
    // special tokens. Two equal texts in it mean that the version that keeps them differs.
    if ((tokenizer.decode(id_lists[i], true) != skip ||
         tokenizer.decode(id_lists[i], false) != keep) &&
        ++text_mismatches <= 10) {
      ADD_FAILURE() << "ids " << json(id_lists[i]).dump() << " decode as \""
                    << shown(tokenizer.decode(id_lists[i], true)) << "\", not \"" << shown(skip)
                    << "\"";
    }
  }
  // The totals fail the test in their own right and give the full extent when more than ten
  // mismatches were found.
  EXPECT_EQ(id_mismatches, 0u) << "of " << texts.size() << " texts";
  EXPECT_EQ(text_mismatches, 0u);
  // Most generated texts are already in NFC; the round trip must have been checked on them.
  EXPECT_GT(checked_round_trips, texts.size() / 2);
}

}  // namespace
}  // namespace quillet
