/*
 * Routes a transcript to no clean-up, the word rules or the model, by the mode in the settings
 * snapshot. The raw mode leaves before any check, so it logs nothing; the other two share the
 * blank and language gates. An empty optional stands for a skip and for an unchanged lite result
 * alike, so callers can't tell them apart by the value.
 */
#include "normalize/cleanup_driver.h"

#include "engine/catalog.h"
#include "normalize/cleanup_log.h"
#include "normalize/cleanup_with_model.h"
#include "normalize/lite_cleanup.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
    // intact.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

bool is_pinned_to_english(std::string_view model_id, std::string_view language) {
  if (model_id.ends_with(".en")) {
    return true;
  }
  const std::string l = ascii_lower(trim_white_space(language));
  if (l == "en") {
    return true;
  }
  // With no language named, the catalogue decides: a model it doesn't list counts as not English,
  // so the clean-up is skipped rather than run on an unknown language.
  if (l == "auto" || l.empty()) {
    const CatalogModel* row = find_catalog_model(model_id);
    return row != nullptr && !row->multilingual;
  }
  return false;
}

std::optional<std::string> lite_clean_up_lines(std::string_view transcript) {
  std::string joined;
  joined.reserve(transcript.size());
  std::size_t start = 0;
  // The text behind the last line feed is a line too, even when empty: "a\n" is handled as "a" and
  // "", which keeps the final line feed, and an empty transcript makes one pass.
  for (;;) {
    const std::size_t feed = transcript.find('\n', start);
    const std::string_view line = transcript.substr(
        start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    joined += lite_cleanup(line);
    if (feed == std::string_view::npos) {
      break;
    }
    joined.push_back('\n');
    start = feed + 1;
  }
  if (joined == transcript) {
    return std::nullopt;
  }
  return joined;
}

asio::awaitable<std::optional<std::string>> clean_up_transcript(Settings snapshot,
                                                                std::string transcript,
                                                                CleanupTier live_mode) {
  if (snapshot.cleanup == CleanupTier::raw) {
    co_return std::nullopt;
  }
  const bool english = is_pinned_to_english(snapshot.model, snapshot.language);
  if (trim_white_space(transcript).empty()) {
    log_cleanup_skip("there is nothing to clean up");
    co_return std::nullopt;
  }
  // Tested after the blank check, so a blank transcript in another language is logged as having
  // nothing to clean up.
  if (!english) {
    log_cleanup_skip("cleanup is English-only and this dictation is not pinned to English");
    co_return std::nullopt;
  }
  if (snapshot.cleanup == CleanupTier::lite) {
    co_return lite_clean_up_lines(transcript);
  }
  auto pro = clean_up_with_model(std::move(snapshot), std::move(transcript), live_mode);
  co_return co_await std::move(pro);
}

}  // namespace quillet
