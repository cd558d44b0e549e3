#pragma once
// The "lite" clean-up of one line of transcript: word rules without a model, files or failure.
//
// A line is tidied (single spaces, no space before a mark, doubled commas and semicolons merged,
// stray marks at its start dropped); then hesitation fillers go (a sentence end they carried
// moves to the word before), the aside "you know" between commas goes, and a word said twice in
// a row keeps only its later copy, except for the words of two lists, across a sentence end,
// for words with digits or other marks inside, single capitals and pairs of capitalised words.
// When the first word went, the line gets its capital first letter back. Nothing else changes.
//
// Texts are UTF-8; a character is a code point, white space is Unicode White_Space, letters,
// numbers and case follow the Unicode properties with full case mappings. Ill-formed bytes are
// kept as ordinary characters. Every function is pure and may run on any thread.

#include <string>
#include <string_view>

namespace quillet {

// One line (no line feed) in, its lite clean-up out.
std::string lite_cleanup(std::string_view line);

// Spacing and punctuation only; `lite_cleanup` applies it before and after the word rules.
std::string tidy_punctuation(std::string_view text);

// What a word is compared by: without the characters other than letters, numbers and "'" at
// either end, in full lower case. Empty for a word of marks only.
std::string word_key(std::string_view word);

// Whether the word's first letter or number character is upper-case.
bool starts_with_capital(std::string_view word);

// Whether a key is in the list, compared byte for byte.
bool is_filler_word(std::string_view key);
bool keeps_doubling(std::string_view key);  // KEEP_DOUBLED_WORDS or NUMBER_WORDS

}  // namespace quillet
