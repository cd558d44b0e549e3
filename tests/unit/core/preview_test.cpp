// The widget's preview of a delivered text.

#include "core/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet {
namespace {

// Puts `end` between lines but not after the last, so lines(16) holds 15 line ends and the cases
// add a final one themselves.
std::string lines(int count, const std::string& end = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i) + (i < count ? end : "");
  }
  return text;
}

// Takes a string rather than a char so that a character of several UTF-8 bytes can be repeated
// whole: 960 times "é" is 1920 bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(Preview, CutsAtSixteenLinesAndNineHundredSixtyCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string preview;
  };
  // A text that sits on both limits at once: a cut that came one line or one character too early
  // would show here as an added "…".
  const std::string sixteen_by_sixty = [] {
    std::string t;
    for (int i = 0; i < 16; ++i) {
      t += (i ? "\n" : "") + repeat("x", 59);  // 16 x 59 + 15 line ends = 959
    }
    return t + "y";  // 960
  }();
  // The "…" comes on top of the kept text and is not counted in it: 1000 characters become 960 and
  // the mark. White space left at the cut is dropped first, so 958 letters, two blanks and "bbb"
  // end as 958 letters and the mark.
  const std::vector<Case> cases{
      {"short text unchanged", "hello world", "hello world"},
      {"empty", "", ""},
      {"CRLF line ends become LF without a cut", "one\r\ntwo\r\n", "one\ntwo"},
      {"a lone CR stays", "one\rtwo", "one\rtwo"},
      {"20 short lines keep 16", lines(20), lines(16) + "…"},
      {"16 lines and a final line end", lines(16) + "\n", lines(16)},
      {"an empty 17th line still cuts", lines(16) + "\n\n", lines(16) + "…"},
      {"exactly 16 lines and 960 characters", sixteen_by_sixty, sixteen_by_sixty},
      {"1000 characters keep 960", repeat("a", 1000), repeat("a", 960) + "…"},
      {"white space before the cut goes", repeat("a", 958) + " \u3000bbb", repeat("a", 958) + "…"},
      {"characters, not bytes", repeat("é", 961), repeat("é", 960) + "…"},
      {"four-byte characters", repeat("🎙", 1000), repeat("🎙", 960) + "…"},
      {"the 16th line's trailing space goes only when cut", lines(15) + "\nend \nmore",
       lines(15) + "\nend…"},
      {"trailing space of an uncut text stays", "end  ", "end  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preview_text(c.text), c.preview);
  }
}

}  // namespace
}  // namespace quillet
