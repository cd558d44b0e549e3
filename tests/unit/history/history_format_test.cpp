/*
 * Pins the JSON text of the history in both directions: parse_history runs over tables of texts
 * that must be read or refused as a whole, and history_file_text is compared with exact expected
 * bytes. The tables feed one parameterized test, which looks at success or failure alone; what the
 * parsed entries hold is checked by the two WrittenFile tests. Those also turn text into entries
 * and back, so a change in key order, indentation, escaping or defaults fails there.
 */
#include "history/history_format.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_test_support.h"

namespace quillet {
namespace {

using history_test::make_entry;

struct ReadCase {
  // Doubles as the gtest name suffix, so it must be unique within its instantiation and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  bool readable;
};

// The smallest readable entry: the missing_* rows show that none of these three keys can be left
// out. It also serves bare, as the not_a_list row.
const std::string GOOD = R"({"id":"1","atMs":1,"status":"done"})";

// One entry around the rule under test, after a good one: a bad entry must cost the whole file.
std::string after_good(const std::string& entry) {
  return "[" + GOOD + "," + entry + "]";
}

class ReadingRules : public ::testing::TestWithParam<ReadCase> {};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ReadCase;
// without it a failure would print the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<ReadCase>& param_info) {
  return param_info.param.name;
}

TEST_P(ReadingRules, ReadsOrRejectsTheWholeFile) {
  const auto& c = GetParam();
  auto parsed = parse_history(c.text);
  // The streamed part is evaluated only when the expectation fails, and error() is asked only of a
  // result that is not ok.
  EXPECT_EQ(parsed.ok(), c.readable) << (parsed.ok() ? "read" : parsed.error());
}

// Null passes for the five optional fields, while the Unreadable rows refuse it for text, seconds
// and hasAudio. The value of an unknown key may even repeat a key inside itself; a repeat directly
// in the entry is refused. largest_time is 2^64 - 1, the top of an unsigned 64-bit number.
INSTANTIATE_TEST_SUITE_P(
    Readable, ReadingRules,
    ::testing::Values(
        ReadCase{"empty_list", "[]", true},
        ReadCase{"white_space_around", " \n\t[\r\n]\n\n ", true},
        ReadCase{"every_status_word",
                 R"([{"id":"1","atMs":1,"status":"recording"},
                     {"id":"2","atMs":2,"status":"transcribing"},
                     {"id":"3","atMs":3,"status":"done"},
                     {"id":"4","atMs":4,"status":"failed"},
                     {"id":"5","atMs":5,"status":"interrupted"}])",
                 true},
        ReadCase{"unknown_key_holding_anything",
                 after_good(R"({"id":"2","atMs":2,"status":"done","extra":[1,{"a":1,"a":2}],)"
                            R"("more":null})"),
                 true},
        ReadCase{"null_optionals",
                 after_good(R"({"id":"2","atMs":2,"status":"failed","textNormalized":null,)"
                            R"("error":null,"delivered":null,"audio":null,"note":null})"),
                 true},
        ReadCase{"largest_time",
                 after_good(R"({"id":"2","atMs":18446744073709551615,)"
                            R"("status":"done","seconds":0})"),
                 true},
        ReadCase{"any_delivered_text",
                 after_good(R"({"id":"2","atMs":2,"status":"done",)"
                            R"("delivered":"typed"})"),
                 true}),
    case_name);

// time_beyond_64_bits is 2^64, one more than largest_time above. Seconds must be written as an
// integer, so 3.0 fails although its value is whole. The not_utf8 row uses ordinary literals
// because a raw string would keep \xE9 as four characters; as a byte it opens a multi-byte
// sequence that the closing quote breaks off.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, ReadingRules,
    ::testing::Values(
        ReadCase{"nothing", "", false}, ReadCase{"not_a_list", GOOD, false},
        ReadCase{"trailing_text", "[] x", false}, ReadCase{"two_lists", "[][]", false},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[]", false},
        ReadCase{"not_utf8",
                 after_good("{\"id\":\"2\",\"atMs\":2,\"status\":\"done\","
                            "\"text\":\"caf\xE9\"}"),
                 false},
        ReadCase{"entry_not_an_object", after_good("1"), false},
        ReadCase{"missing_id", after_good(R"({"atMs":2,"status":"done"})"), false},
        ReadCase{"missing_at_ms", after_good(R"({"id":"2","status":"done"})"), false},
        ReadCase{"missing_status", after_good(R"({"id":"2","atMs":2})"), false},
        ReadCase{"unknown_status", after_good(R"({"id":"2","atMs":2,"status":"cancelled"})"),
                 false},
        ReadCase{"status_in_capitals", after_good(R"({"id":"2","atMs":2,"status":"Done"})"), false},
        ReadCase{"null_text", after_good(R"({"id":"2","atMs":2,"status":"done","text":null})"),
                 false},
        ReadCase{"numeric_id", after_good(R"({"id":2,"atMs":2,"status":"done"})"), false},
        ReadCase{"fractional_seconds",
                 after_good(R"({"id":"2","atMs":2,"status":"done","seconds":3.5})"), false},
        ReadCase{"whole_float_seconds",
                 after_good(R"({"id":"2","atMs":2,"status":"done","seconds":3.0})"), false},
        ReadCase{"negative_seconds",
                 after_good(R"({"id":"2","atMs":2,"status":"done","seconds":-1})"), false},
        ReadCase{"null_seconds",
                 after_good(R"({"id":"2","atMs":2,"status":"done","seconds":null})"), false},
        ReadCase{"time_beyond_64_bits",
                 after_good(R"({"id":"2","atMs":18446744073709551616,"status":"done"})"), false},
        ReadCase{"has_audio_as_text",
                 after_good(R"({"id":"2","atMs":2,"status":"done","hasAudio":"true"})"), false},
        ReadCase{"has_audio_null",
                 after_good(R"({"id":"2","atMs":2,"status":"done","hasAudio":null})"), false},
        ReadCase{"optional_number",
                 after_good(R"({"id":"2","atMs":2,"status":"done","textNormalized":5})"), false},
        ReadCase{"key_twice", after_good(R"({"id":"2","atMs":2,"status":"done","id":"3"})"), false},
        ReadCase{"unknown_key_twice",
                 after_good(R"({"id":"2","atMs":2,"status":"done","x":1,"x":1})"), false}),
    case_name);

Entry full_entry() {
  // make_entry derives atMs from the id, so both carry the same number. The text mixes what JSON
  // must escape (quote, backslash, newline, tab, a control byte) with UTF-8 that stays as it is.
  // The space after \x01 matters: a hex digit there would be taken into the escape.
  Entry e = make_entry("1712000000123", HistoryStatus::done, "Grüße, \"quoted\"\\\n\t\x01 — ok",
                       "1712000000123.wav");
  e.seconds = 12;
  e.textNormalized = "Grüße.";
  e.error = "none";
  e.delivered = "pasted";
  e.hasAudio = true;
  e.note = "default microphone";
  return e;
}

TEST(WrittenFile, HasTheFixedLayout) {
  // The second entry shows what is left out: unset optional fields get no line, while seconds,
  // text and hasAudio are written even when 0, empty or false. No newline follows the closing
  // bracket.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"1712000000123\",\n"
      "    \"atMs\": 1712000000123,\n"
      "    \"status\": \"done\",\n"
      "    \"seconds\": 12,\n"
      "    \"text\": \"Grüße, \\\"quoted\\\"\\\\\\n\\t\\u0001 — ok\",\n"
      "    \"textNormalized\": \"Grüße.\",\n"
      "    \"error\": \"none\",\n"
      "    \"delivered\": \"pasted\",\n"
      "    \"audio\": \"1712000000123.wav\",\n"
      "    \"hasAudio\": true,\n"
      "    \"note\": \"default microphone\"\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"5\",\n"
      "    \"atMs\": 5,\n"
      "    \"status\": \"interrupted\",\n"
      "    \"seconds\": 0,\n"
      "    \"text\": \"\",\n"
      "    \"hasAudio\": false\n"
      "  }\n"
      "]";
  const std::vector<Entry> list = {full_entry(), make_entry("5", HistoryStatus::interrupted)};
  EXPECT_EQ(history_file_text(list), expected);
  EXPECT_EQ(history_file_text({}), "[]");

  // Reading the expected text back must give equal entries, so the escapes are checked in both
  // directions.
  auto back = parse_history(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, list);
}

// Absent fields take their defaults; what was skipped or null is not written back.
TEST(WrittenFile, DropsUnknownKeysAndNulls) {
  // The keys come in another order than the writer's, so this also shows that reading does not
  // depend on order.
  auto parsed = parse_history(
      R"([{"note":null,"extra":[1,2],"status":"failed","atMs":3,"id":"3","textNormalized":null}])");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), 1u);
  // make_entry leaves the other fields at their defaults, so equality here means a null field
  // reads the same as an absent one.
  EXPECT_EQ((*parsed)[0], make_entry("3", HistoryStatus::failed));
  EXPECT_EQ(history_file_text(*parsed),
            "[\n  {\n    \"id\": \"3\",\n    \"atMs\": 3,\n    \"status\": \"failed\",\n"
            "    \"seconds\": 0,\n    \"text\": \"\",\n    \"hasAudio\": false\n  }\n]");
}

}  // namespace
}  // namespace quillet
