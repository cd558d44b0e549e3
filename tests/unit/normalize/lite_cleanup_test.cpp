// The lite word rules against the worked examples of their rules, one row each.

#include "normalize/lite_cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// "\u00A0" is the no-break space, "\u2019" the right single quotation mark, "\u2026" "…".
const Case TIDY[] = {
    {"Hello , world !", "Hello, world!"},
    {"hello ,world", "hello,world"},
    {"wait ...", "wait..."},
    {"so,, then ; ; and", "so, then; and"},
    {"a,,, b", "a, b"},
    {"a ,, b", "a, b"},
    {"a , , b", "a, b"},
    {"a,;b", "a,;b"},
    {", , ,", ",,"},
    {",  ,", ",,"},
    {"a, , , b", "a,, b"},
    {"  , . okay", "okay"},
    {". Hello", "Hello"},
    {"...", "..."},
    {",", ","},
    {"a   b", "a b"},
    {"a\tb", "a\tb"},
    {"a\u00A0\u00A0b", "a\u00A0\u00A0b"},
    {" \t x \r", "x"},
};

TEST(TidyPunctuation, WorkedExamples) {
  for (const Case& c : TIDY) {
    EXPECT_EQ(tidy_punctuation(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

const Case LINES[] = {
    // spacing and separators
    {"", ""},
    {"    ", ""},
    {"a, , , b", "a, b"},
    {"a\u00A0b  c", "a b c"},
    {"the\tthe", "the"},
    // lines of fillers and marks only come back tidied
    {"Um.", "Um."},
    {"um uh", "um uh"},
    {"Hmm?", "Hmm?"},
    {"\u2014 \u2014", "\u2014 \u2014"},
    {"um ,  uh", "um, uh"},
    // fillers, and the capital given back
    {"Um, uh, okay", "Okay"},
    {"Uh so", "So"},
    {"Um, the the cat.", "The cat."},
    {"Um. Hello", "Hello"},
    {"Um, I think", "I think"},
    {"Yes. Um, no.", "Yes. no."},
    {"er hm mm umm hmmm ah", "er hm mm umm hmmm ah"},
    // a filler's sentence end moves to the word before it
    {"Um, I think, um. Yes", "I think. Yes"},
    {"okay hmm...", "okay."},
    {"so um?! right", "so! right"},
    {"Okay; uh!", "Okay!"},
    {"wait,: um.", "wait."},
    {"it was, um\u2026 fine", "it was\u2026 fine"},
    {"Right? Um?", "Right?"},
    {"So... um\u2026", "So..."},
    {"so (um.) right", "so right"},
    {"I think so, um", "I think so,"},
    // the aside needs a comma on both sides
    {"I was, you know, tired.", "I was, tired."},
    {"okay, you know, you know, fine", "okay, fine"},
    {"You know, I think so.", "You know, I think so."},
    {"well you know, it", "well you know, it"},
    {"well, you know it", "well, you know it"},
    // doubled words keep the later copy
    {"I went to the the store.", "I went to the store."},
    {"the the the", "the"},
    {"the the, the", "the"},
    {"the um the", "the"},
    {"to the, the store", "to the store"},
    {"(the the)", "the)"},
    // doubling that stays
    {"no no no", "no no no"},
    {"Ha ha, very very good.", "Ha ha, very very good."},
    {"That that", "That that"},
    {"Really really", "Really really"},
    {"Night night", "Night night"},
    {"It was one one two.", "It was one one two."},
    {"oh oh seven", "oh oh seven"},
    {"Double double", "Double double"},
    {"o o", "o o"},
    {"point point", "point point"},
    {"the. The", "the. The"},
    {"I. I", "I. I"},
    {"U.S. U.S.", "U.S. U.S."},
    {"x2 x2", "x2 x2"},
    {"2 2", "2 2"},
    {"well-known well-known", "well-known well-known"},
    {"don\u2019t don\u2019t", "don\u2019t don\u2019t"},
    {"don't don't", "don't"},
    {"'' ''", "'' ''"},
    // the capital rule
    {"I I think", "I think"},
    {"I'm I'm here", "I'm here"},
    {"It's it's fine", "It's fine"},
    {"Hello Hello", "Hello Hello"},
    {"THE THE", "THE THE"},
    {"hello Hello", "Hello"},
    {"Hello hello there", "Hello there"},
    {"Is is", "Is"},
    {"The the", "The"},
    {"A A B", "A A B"},
    {"a a", "a"},
    {"B b", "B"},
    // letters beyond ASCII, full case mappings
    {"\u00E9t\u00E9 \u00E9t\u00E9", "\u00E9t\u00E9"},
    {"\u00C9T\u00C9 \u00E9t\u00E9", "\u00C9t\u00E9"},
    {"\u00C7a \u00E7a", "\u00C7a"},
    {"Um, \u00DFo", "SSo"},
    {"\u03A3\u039F\u03A3 \u03C3\u03BF\u03C2", "\u03A3\u03BF\u03C2"},
    // ill-formed bytes are ordinary characters
    {"a \xFF \xFF b", "a \xFF \xFF b"},
    {"ok \xE2\x80 um.", "ok \xE2\x80."},
};

TEST(LiteCleanup, WorkedExamples) {
  for (const Case& c : LINES) {
    EXPECT_EQ(lite_cleanup(c.in), c.out) << "input: \"" << c.in << "\"";
  }
}

TEST(WordKey, TrimsMarksAndFoldsCase) {
  const Case keys[] = {
      {"U.S.A.", "u.s.a"},
      {"(you", "you"},
      {"'cause", "'cause"},
      {"don\u2019t", "don\u2019t"},
      {"\u2014", ""},
      {"\u2019Hello\u2019", "hello"},
      {"\u0130", "i\u0307"},
      {"\u039F\u03A3", "\u03BF\u03C2"},
      {"\u03A3\u039F", "\u03C3\u03BF"},
      {"\u2165.", "\u2175"},  // a letter number (Nl) is a key character
  };
  for (const Case& c : keys) {
    EXPECT_EQ(word_key(c.in), c.out) << "word: \"" << c.in << "\"";
  }
}

TEST(StartsWithCapital, LooksAtTheFirstLetterOrNumber) {
  EXPECT_TRUE(starts_with_capital("(Hello"));
  EXPECT_TRUE(starts_with_capital("'Twas"));
  EXPECT_TRUE(starts_with_capital("\u00C9t\u00E9"));
  EXPECT_FALSE(starts_with_capital("iPhone"));
  EXPECT_FALSE(starts_with_capital("3D"));
  EXPECT_FALSE(starts_with_capital("..."));
  EXPECT_FALSE(starts_with_capital(""));
}

}  // namespace
}  // namespace quillet
