/*
 * Checks the tokenizer from reading its JSON description to encoding and decoding text, and the
 * split patterns it cuts text with. Most tests take the description built by `fixture`, change a
 * part of it, and hand it to `make`, which dumps it to text and parses it; the tests of refused
 * input call the parser themselves, because `make` records a failed parse as a test failure.
 * Single bytes have their own value as id, so an expected list can mix character literals with the
 * named ids of merged tokens. The pattern cases at the end need no tokenizer.
 */
#include "normalize/tokenizer.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "normalize/byte_level.h"
#include "normalize/split_pattern.h"
#include "testkit.h"

namespace quillet {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Ids = std::vector<TokenId>;

// A small byte-level BPE description: the 256 byte symbols as ids 0..255 (in byte order), a few
// merged tokens from 256 on, and the Qwen-style pipeline around them.
constexpr TokenId AB = 256, BC = 257, ABC = 258, AA = 259, SPACE_A = 260, AAAA = 261;
// These ids start well past the last model id, 261, so 262 to 299 belong to no token and the
// decode and lookup tests can use 290 as a gap. THINK's text is the beginning of THINK_LONG's,
// which is what the longest-match test needs.
constexpr TokenId END = 300, THINK = 301, THINK_LONG = 302, BOS = 303;

json pair(const char* left, const char* right) {
  return json::array({left, right});
}

// Returned by value, so a test can damage or extend its own copy without touching the next one.
// The order of the merges is their rank, counted from 0: b+c is 0, a+b 1, a+bc 2, a+a 3, aa+aa 4
// and the space symbol with a 5. The ByteLevel step stands last in the sequence, after the split,
// as the reader demands.
json fixture() {
  json vocab = json::object();
  for (int byte = 0; byte < 256; ++byte) {
    // The key is the byte's printable symbol and not the raw byte, and the id is the byte's value.
    // That is why `'a'` or `0xC3` can stand for an id in the expectations.
    vocab[byte_level_symbols()[byte]] = byte;
  }
  vocab["ab"] = AB;
  vocab["bc"] = BC;
  vocab["abc"] = ABC;
  vocab["aa"] = AA;
  // The literal is written in two pieces because a hex escape takes in every hex digit that
  // follows: `\xA0a` would be read as one escape too large for a char.
  vocab
      ["\xC4\xA0"
       "a"] = SPACE_A;  // "Ġa": a space, then "a"
  vocab["aaaa"] = AAAA;
  // The three tokens differ in id, text and the special flag; the matching options stay false, and
  // the reader test shows that a true `lstrip` is refused.
  auto added = [](TokenId id, const char* content, bool special) {
    return json{{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", special}};
  };
  return json{
      {"version", "1.0"},
      {"added_tokens",
       {added(END, "<|end|>", true), added(THINK, "<t>", false), added(THINK_LONG, "<t>x", false),
        added(BOS, "<s>", true)}},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", R"( ?\p{L}+|\p{N}|\s+|[^\s\p{L}\p{N}]+)"}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}}},
      {"post_processor", {{"type", "ByteLevel"}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"vocab", vocab},
        // b+c comes first, so "abc" merges as a (bc), never (ab) c.
        {"merges", json::array({pair("b", "c"), pair("a", "b"), pair("a", "bc"), pair("a", "a"),
                                pair("aa", "aa"), pair("\xC4\xA0", "a")})}}}};
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. The parser's message goes into the test output.
Tokenizer make(const json& description) {
  auto tokenizer = parse_tokenizer(description.dump());
  EXPECT_TRUE(tokenizer.ok()) << tokenizer.error();
  return std::move(tokenizer).value();
}

// A failed encode is reported here and gives an empty list, so the caller's comparison can go on
// without reading a missing value.
Ids encode(const Tokenizer& tokenizer, std::string_view text, bool with_special = false) {
  auto ids = tokenizer.encode(text, with_special);
  EXPECT_TRUE(ids.ok()) << ids.error();
  return ids.ok() ? *ids : Ids{};
}

// The bytes without a printable form of their own take code points from U+0100 on, in byte order.
// 0x00 to 0x20 are 33 bytes and take U+0100 to U+0120, 0x7F takes U+0121, 0x80 to 0xA0 are 33 more
// and take U+0122 to U+0142, and 0xAD takes U+0143. The way back therefore ends at 0x143, and
// 0x144 gives -1.
TEST(ByteLevelAlphabet, PrintableBytesStandForThemselvesAndTheRestFollowU0100) {
  const auto& symbols = byte_level_symbols();
  EXPECT_EQ(symbols['a'], "a");
  EXPECT_EQ(symbols['!'], "!");
  EXPECT_EQ(symbols[0xE9], "\xC3\xA9");  // é stands for itself
  EXPECT_EQ(symbols[0x00], "\xC4\x80");  // U+0100
  EXPECT_EQ(symbols[' '], "\xC4\xA0");   // U+0120 "Ġ"
  EXPECT_EQ(symbols['\n'], "\xC4\x8A");  // U+010A "Ċ"
  EXPECT_EQ(symbols[0x7F], "\xC4\xA1");  // U+0121, the first after the control bytes
  EXPECT_EQ(symbols[0xAD], "\xC5\x83");  // U+0143, the last one
  EXPECT_EQ(byte_of_symbol(0x143), 0xAD);
  EXPECT_EQ(byte_of_symbol(0x144), -1);
  EXPECT_EQ(byte_of_symbol(' '), -1);  // a space is no symbol; "Ġ" stands for it
}

// The split pattern works before the merges do. In " a" the optional space stays with the letter,
// so the two can merge; in "a 1" the space goes before a digit, becomes a piece of its own and
// keeps the id 32.
TEST(TokenizerEncode, MergesLowestRankFirstAndLeftmostAmongEquals) {
  const Tokenizer t = make(fixture());
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"abc", {ABC}},  // (b c) first, then a+bc; a left-to-right merge gives ab, c
      {"ab", {AB}},
      {"aaa", {AA, 'a'}},      // the leftmost pair of equal rank merges first
      {"aaaaa", {AAAA, 'a'}},  // aa aa a, then aa+aa
      {"cab", {'c', AB}},
      {" a", {SPACE_A}},         // the space is written as its symbol and merges with "a"
      {"a 1", {'a', ' ', '1'}},  // ids of single bytes are the byte values here
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(encode(t, c.text), ElementsAreArray(c.ids)) << c.text;
  }
}

// Plain text between the tokens still goes through the split and the merges, as the AB on both
// sides of END shows.
TEST(TokenizerEncode, AddedTokensAreMatchedFirstLongestWins) {
  const Tokenizer t = make(fixture());
  EXPECT_THAT(encode(t, "ab<|end|>ab"), ElementsAre(AB, END, AB));
  // If the shorter "<t>" won, the x would come out as a byte of its own between two THINK ids.
  EXPECT_THAT(encode(t, "<t>x<t>"), ElementsAre(THINK_LONG, THINK));
  // Not split by the pattern either: the pieces around a token are encoded on their own.
  EXPECT_THAT(encode(t, "a<|end|><|end|>bc"), ElementsAre('a', END, END, BC));
  // An unfinished token text is ordinary text. The pattern cuts it into "<|" and "end", and no
  // merge applies to either, which leaves five byte ids.
  EXPECT_THAT(encode(t, "<|end"), ElementsAre('<', '|', 'e', 'n', 'd'));
}

// Composition has to come before the text is turned into bytes. Without it the first input would
// give three ids, 'e', 0xCC and 0x81, and the two spellings of the same letter would differ.
TEST(TokenizerEncode, TextIsNfcNormalisedButAddedTokensAreNot) {
  const Tokenizer t = make(fixture());
  // e + combining acute becomes é (C3 A9): two byte ids.
  EXPECT_THAT(encode(t, "e\xCC\x81"), ElementsAre(0xC3, 0xA9));
  EXPECT_THAT(encode(t, "\xC3\xA9"), ElementsAre(0xC3, 0xA9));
}

// A ByteLevel post-processor adds no ids, so the flag makes no difference there, even with a
// special token in the text. With a template the flag decides whether BOS goes in front and END
// behind.
TEST(TokenizerEncode, SpecialTokenFlagAddsTheTemplateOnly) {
  json d = fixture();
  const Tokenizer plain = make(d);
  EXPECT_EQ(encode(plain, "ab<|end|>", true), encode(plain, "ab<|end|>", false));
  d["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single",
       {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
        {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
        {{"SpecialToken", {{"id", "<|end|>"}, {"type_id", 0}}}}}},
      {"pair", json::array()},
      {"special_tokens",
       {{"<s>", {{"id", "<s>"}, {"ids", {BOS}}, {"tokens", {"<s>"}}}},
        {"<|end|>", {{"id", "<|end|>"}, {"ids", {END}}, {"tokens", {"<|end|>"}}}}}}};
  const Tokenizer templated = make(d);
  EXPECT_THAT(encode(templated, "ab", true), ElementsAre(BOS, AB, END));
  EXPECT_THAT(encode(templated, "ab", false), ElementsAre(AB));
}

// A `String` pattern is matched literally, here in place of the regex. The removed match still
// ends a piece: "a-b" gives two ids, although the letters left over would merge to AB if they were
// joined.
TEST(TokenizerEncode, RemovedSplitDropsTheMatches) {
  json d = fixture();
  d["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"String", "-"}};
  d["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed";
  const Tokenizer t = make(d);
  EXPECT_THAT(encode(t, "ab-c"), ElementsAre(AB, 'c'));
  EXPECT_THAT(encode(t, "a-b"), ElementsAre('a', 'b'));  // not merged across the cut
}

// Calls the tokenizer directly, since the `encode` helper counts an error as a failure. The three
// inputs are a lead byte with nothing after it, a byte that UTF-8 does not use, and the three-byte
// form of U+D800.
TEST(TokenizerEncode, RefusesTextThatIsNotUtf8) {
  const Tokenizer t = make(fixture());
  for (const std::string bad : {"ab\xC3", "\xFF", "a\xED\xA0\x80"}) {  // cut, stray, surrogate
    auto ids = t.encode(bad, false);
    ASSERT_FALSE(ids.ok());
    EXPECT_THAT(ids.error(), HasSubstr("not valid UTF-8"));
  }
}

// The second argument leaves out tokens flagged special, not added tokens in general. Bytes are
// joined across ids before they are judged: 0xC3 alone becomes U+FFFD, while 0xC3 followed by 0xA9
// is a whole letter.
TEST(TokenizerDecode, SkipsWhatItShouldAndNeverEmitsBrokenUtf8) {
  const Tokenizer t = make(fixture());
  const Ids ids{AB, END, ' ', THINK, SPACE_A};
  EXPECT_EQ(t.decode(ids, false), "ab<|end|> <t> a");
  EXPECT_EQ(t.decode(ids, true), "ab <t> a");                      // "<t>" is added but not special
  EXPECT_EQ(t.decode(Ids{'a', 99999, -1, 290, 'b'}, true), "ab");  // unknown ids and gaps
  EXPECT_EQ(t.decode(Ids{0xC3}, true), "\xEF\xBF\xBD");            // half of é
  EXPECT_EQ(t.decode(Ids{0xC3, 0xA9}, true), "\xC3\xA9");
}

TEST(TokenizerLookups, AddedTokensWinAndSizeCoversEveryId) {
  json d = fixture();
  // An added token whose text is also a model entry keeps the added id.
  d["added_tokens"].push_back({{"id", 304}, {"content", "ab"}, {"special", false}});
  // The new entry gives just id, content and special, so this also shows that the matching options
  // may be left out of the description.
  const Tokenizer t = make(d);
  EXPECT_EQ(t.token_to_id("ab"), 304);
  EXPECT_EQ(t.token_to_id("abc"), ABC);
  EXPECT_EQ(t.token_to_id("<|end|>"), END);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
  EXPECT_EQ(t.id_to_token(END), "<|end|>");
  // The lookup returns the token as the vocabulary spells it, with U+0120 in front, whereas
  // decoding the same id gives a real space.
  EXPECT_EQ(t.id_to_token(SPACE_A),
            "\xC4\xA0"
            "a");
  EXPECT_EQ(t.id_to_token(290), std::nullopt);
  EXPECT_TRUE(t.is_special(END));
  EXPECT_FALSE(t.is_special(THINK));
  EXPECT_FALSE(t.is_special(AB));
  // The size is the highest id plus one, 304 + 1, and not a count of entries, because the ids have
  // a gap from 262 to 299. An array of this size can be indexed by id.
  EXPECT_EQ(t.vocab_size(), 305u);
  EXPECT_THAT(encode(t, "ab"), ElementsAre(304));
}

// In " aaa" the pair a+a has rank 3 and the space with a has rank 5, so the first two letters
// merge and the space is left alone. Ranks lost in reading the strings would show up as SPACE_A
// here.
TEST(TokenizerReader, MergesAsSpaceSeparatedStringsReadTheSame) {
  json d = fixture();
  json merges = json::array();
  for (const auto& pair : d["model"]["merges"]) {
    merges.push_back(pair[0].get<std::string>() + " " + pair[1].get<std::string>());
  }
  d["model"]["merges"] = merges;
  EXPECT_THAT(encode(make(d), "abc aaa"), ElementsAre(ABC, ' ', AA, 'a'));
}

// Each case breaks one part of an otherwise good description and expects a piece of the message,
// mostly the path to the broken part. The added merge is reported as `model.merges[6]` because the
// fixture's own six take the places 0 to 5.
TEST(TokenizerReader, RefusesEveryMalformedPartWithItsPlace) {
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"no model", [](json& d) { d.erase("model"); }, "model: missing"},
      {"other model", [](json& d) { d["model"]["type"] = "WordPiece"; }, "model.type"},
      {"vocab not object", [](json& d) { d["model"]["vocab"] = json::array(); }, "model.vocab"},
      {"negative id", [](json& d) { d["model"]["vocab"]["ab"] = -1; }, "model.vocab[\"ab\"]"},
      {"fraction id", [](json& d) { d["model"]["vocab"]["ab"] = 1.5; }, "not a whole number"},
      {"id far away", [](json& d) { d["model"]["vocab"]["ab"] = 2000000000; }, "leaves most ids"},
      {"shared id", [](json& d) { d["model"]["vocab"]["zz"] = AB; }, "also belongs to"},
      {"merge unknown", [](json& d) { d["model"]["merges"].push_back(pair("q", "zz")); },
       "model.merges[6]: \"zz\" is not in the vocabulary"},
      {"merge result unknown", [](json& d) { d["model"]["merges"].push_back(pair("c", "c")); },
       "the merged token \"cc\""},
      {"merge shape", [](json& d) { d["model"]["merges"].push_back("a b c"); }, "one space"},
      {"byte missing", [](json& d) { d["model"]["vocab"].erase("\xC4\x80"); }, "byte 0x00"},
      {"dropout", [](json& d) { d["model"]["dropout"] = 0.1; }, "model.dropout"},
      {"byte fallback", [](json& d) { d["model"]["byte_fallback"] = true; }, "byte_fallback"},
      {"added no content", [](json& d) { d["added_tokens"][0]["content"] = ""; },
       "added_tokens[0]: has no content"},
      {"added lstrip", [](json& d) { d["added_tokens"][1]["lstrip"] = true; },
       "added_tokens[1].lstrip"},
      {"added twice", [](json& d) { d["added_tokens"][1]["content"] = "<|end|>"; }, "twice"},
      {"normalizer",
       [](json& d) {
         d["normalizer"] = {{"type", "Lowercase"}};
       },
       "Lowercase"},
      {"deep sequence",
       [](json& d) {
         json n = {{"type", "NFC"}};
         // Each turn wraps the previous normalizer in another Sequence, giving twenty levels
         // around one NFC. Every level is valid by itself, so the refusal can come from the depth
         // alone.
         for (int i = 0; i < 20; ++i) {
           n = {{"type", "Sequence"}, {"normalizers", {n}}};
         }
         d["normalizer"] = n;
       },
       "nest too deep"},
      {"no byte level", [](json& d) { d["pre_tokenizer"]["pretokenizers"].erase(1); },
       "ByteLevel pre-tokenizer last"},
      {"split behaviour",
       [](json& d) { d["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Contiguous"; },
       "pretokenizers[0].behavior"},
      {"bad regex",
       [](json& d) {
         d["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"Regex", "(a"}};
       },
       "pretokenizers[0].pattern.Regex: the pattern does not compile"},
      {"decoder",
       [](json& d) {
         d["decoder"] = {{"type", "WordPiece"}};
       },
       "decoder"},
      {"no decoder", [](json& d) { d.erase("decoder"); }, "decoder"},
      {"post processor",
       [](json& d) {
         d["post_processor"] = {{"type", "Bert"}};
       },
       "post_processor"},
  };
  for (const auto& c : cases) {
    // A fresh description for each case keeps one case's damage out of the next.
    json d = fixture();
    c.damage(d);
    auto t = parse_tokenizer(d.dump());
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_THAT(t.error(), HasSubstr(c.message)) << c.name;
  }
  // Texts a JSON value cannot show: a vocabulary entry given twice, values of the wrong shape.
  const std::string good = fixture().dump();
  // Replaces the first place where `from` occurs in the dumped text. It must be spelled as `dump`
  // writes it, without spaces; a text that is not found makes `replace` throw.
  const auto with = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Id 262 is free in the fixture, so the repeated key is the one thing wrong with the first text
  // and no shared id can be reported in its stead.
  const std::pair<std::string, const char*> texts[] = {
      {with("\"abc\":258", "\"abc\":258,\"abc\":262"), "model.vocab[\"abc\"]: is listed twice"},
      {with("\"abc\":258", "\"abc\":{\"id\":258}"), "model.vocab[\"abc\"]: the id is not"},
      {with("[\"b\",\"c\"]", "{\"b\":\"c\"}"), "model.merges[0]: not a pair of tokens"},
  };
  for (const auto& [text, message] : texts) {
    auto t = parse_tokenizer(text);
    ASSERT_FALSE(t.ok()) << message;
    EXPECT_THAT(t.error(), HasSubstr(message));
  }
  // Here the refusal alone is checked, not the message: nothing at all, an object left open, an
  // array at the top, text after the value, and a byte order mark before an empty object.
  for (const char* text : {"", "{", "[]", "{\"model\": 1} x", "\xEF\xBB\xBF{}"}) {
    auto t = parse_tokenizer(text);
    EXPECT_FALSE(t.ok()) << text;
  }
}

// The file's name is put in front of the reader's own message, so a caller can show the error as
// it is. A missing file and a bad one are told apart by what follows the name.
TEST(TokenizerReader, LoadNamesTheFile) {
  testkit::TempDir dir;
  auto missing = load_tokenizer(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("none.json is missing or cannot be read"));
  testkit::write_file(dir / "bad.json", "{}");
  auto bad = load_tokenizer(dir / "bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("bad.json: model: missing"));
  testkit::write_file(dir / "good.json", fixture().dump());
  auto good = load_tokenizer(dir / "good.json");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_THAT(encode(*good, "abc"), ElementsAre(ABC));
}

// What the split patterns match, ECMAScript's way.
TEST(SplitPatternTest, MatchesLikeEcmaScript) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {R"(\s+)", "a\xEF\xBB\xBF b", {"\xEF\xBB\xBF "}},  // U+FEFF is white space
      {R"(\s)", "a\xC2\x85\xE1\xA0\x8E", {}},            // U+0085 and U+180E are not
      {R"(\S+)", "a\xC2\x85 b", {"a\xC2\x85", "b"}},
      {R"([^\s\p{L}]+)", "a,\xE3\x80\x80;", {",", ";"}},      // U+3000 inside a class
      {R"((?i:'s|'re))", "'S 'Re '\xC5\xBF", {"'S", "'Re"}},  // ASCII folding only: no 'ſ
      {R"((?i:\p{Lu}))", "aB", {"B"}},                        // \p{Lu} keeps its letters
      {R"(\d)", "1\xD9\xA3", {"1"}},                          // Arabic-Indic three is no \d
      {R"(\p{N})", "1\xD9\xA3", {"1", "\xD9\xA3"}},
      {R"(x*)", "axxb", {"xx"}},  // empty matches are skipped
  };
  for (const auto& c : cases) {
    auto pattern = SplitPattern::regex(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern << ": " << pattern.error();
    std::vector<SplitPattern::Range> ranges;
    ASSERT_TRUE(pattern->find_all(c.text, ranges).ok());
    std::vector<std::string> found;
    // The ranges are half-open byte offsets, not character counts. In the third case the first
    // match is the range 0 to 3, since U+0085 takes two bytes, and the second is 4 to 5.
    for (const auto& [begin, end] : ranges) {
      found.emplace_back(std::string_view(c.text).substr(begin, end - begin));
    }
    EXPECT_EQ(found, c.matches) << c.pattern;
  }
  // Refused when the pattern is built, not when it is used: a case flag without its own group, a
  // negated escape inside a class, a range in a case-blind group, and a backslash at the end.
  for (const char* unsupported : {R"((?i)a)", R"([\S])", R"((?i:[a-z]))", "a\\"}) {
    EXPECT_FALSE(SplitPattern::regex(unsupported).ok()) << unsupported;
  }
}

}  // namespace
}  // namespace quillet
