#pragma once
// The user's settings: one flat record, stored as "settings.json" in the per-user configuration
// folder. The field names are the keys of the file, so the record and its JSON never drift apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillet {

// In memory each enumeration follows the order of its words; the first word is 0.
enum class WidgetCorner : std::uint8_t { top_left, top_right, bottom_left, bottom_right };
enum class WidgetStyle : std::uint8_t { circle, pill };
enum class CleanupTier : std::uint8_t { raw, lite, pro };
enum class CleanupStyling : std::uint8_t { casual, semi_casual, semi_formal, formal };

// The words as written in the file; matching is exact (lower case, hyphens).
std::string_view to_word(WidgetCorner value);
std::string_view to_word(WidgetStyle value);
std::string_view to_word(CleanupTier value);
std::string_view to_word(CleanupStyling value);
std::optional<WidgetCorner> widget_corner_from_word(std::string_view word);
std::optional<WidgetStyle> widget_style_from_word(std::string_view word);
std::optional<CleanupTier> cleanup_tier_from_word(std::string_view word);
std::optional<CleanupStyling> cleanup_styling_from_word(std::string_view word);

// Declaration order is the order of the keys in both written forms and of the array form.
struct Settings {
  std::string shortcut = "<Control>space";
  bool autoPaste = true;
  std::string pasteCombo = "ctrl-v";
  bool restoreClipboard = true;
  WidgetCorner widgetCorner = WidgetCorner::bottom_right;
  std::int32_t widgetMargin = 24;
  WidgetStyle widgetStyle = WidgetStyle::circle;
  std::optional<std::int32_t> widgetX;
  std::optional<std::int32_t> widgetY;
  bool widgetHidden = false;
  std::string widgetShortcut;
  std::string model = "small.en";
  std::string language = "auto";
  std::string vocabulary;
  std::uint16_t port = 7423;
  bool soundCues = true;
  bool vad = true;
  std::optional<std::string> inputDeviceId;
  std::optional<std::string> inputDeviceLabel;
  CleanupTier cleanup = CleanupTier::raw;
  CleanupStyling cleanupStyling = CleanupStyling::semi_formal;
  std::uint32_t keepAudioCount = 25;
  bool previewEnabled = true;
  std::uint32_t previewSeconds = 4;
  std::uint32_t previewMaxLines = 3;
  std::uint32_t previewFontPx = 13;
  std::uint32_t settingsVersion = 1;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::uint32_t CURRENT_SETTINGS_VERSION = 1;

// "quillet" in the per-user configuration folder, or "./quillet" when there is none. Never
// creates anything.
std::filesystem::path config_dir();

Settings default_settings();

// The one reader of the record, strict: one JSON object (or array in field order) and nothing
// else. A missing `settingsVersion` reads as 0 so that `load_settings` can migrate it.
Result<Settings> deserialize_settings(std::string_view text);
Result<Settings> deserialize_settings(const nlohmann::json& value);
// Without these a std::string or a literal would convert equally well to either overload.
inline Result<Settings> deserialize_settings(const std::string& text) {
  return deserialize_settings(std::string_view(text));
}
inline Result<Settings> deserialize_settings(const char* text) {
  return deserialize_settings(std::string_view(text));
}

// The record with its keys in declaration order, absent optionals as null.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// The compact form sent to the pages: no white space between tokens.
std::string serialize_settings(const Settings& settings);
// The form of "settings.json": one key per line, two spaces of indent, no final line break.
std::string settings_file_text(const Settings& settings);

// Reads "settings.json" afresh: a missing file, or one read whole that does not parse, gives the
// defaults. A record without a version is brought to the current one and saved at once (a
// failed save is ignored). A file that is there but could not be read (no file handles left, an
// I/O error) fails with "settings.json could not be read: {reason} — …".
Result<Settings> read_settings();
// For plain readers: read_settings, with a failed read giving the defaults.
Settings load_settings();
// The read of the settings the app runs on. When it fails, the app runs on the defaults, and
// every later save_settings of this process is refused (with a text that says to restart), so
// that the defaults never replace the user's own file.
Result<Settings> load_settings_for_app();

// What in the record the next start would not read back the same, with the field named: a port
// the endpoint cannot listen on (0), or a record larger than the reader takes (the longest text
// is named). Nothing when the record would come back as it is.
std::optional<std::string> settings_refusal(const Settings& settings);

// Creates the folder, then writes "settings.json.tmp" and renames it over "settings.json".
// Saves are serialised within the process because they all share the one temporary name. A
// current file that cannot be read is left as it is, and the save fails with read_settings' text.
// A record larger than the reader takes is not written (settings_refusal's text).
Status save_settings(const Settings& settings);

}  // namespace quillet
