#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "text/strict_json.h"

namespace quillet {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> CORNER_WORDS = {"top-left", "top-right", "bottom-left",
                                                          "bottom-right"};
constexpr std::array<std::string_view, 2> STYLE_WORDS = {"circle", "pill"};
constexpr std::array<std::string_view, 3> TIER_WORDS = {"raw", "lite", "pro"};
constexpr std::array<std::string_view, 4> STYLING_WORDS = {"casual", "semi-casual", "semi-formal",
                                                           "formal"};

constexpr std::string_view SETTINGS_FILE = "settings.json";
constexpr std::string_view SETTINGS_TMP = "settings.json.tmp";
// Twenty-seven fields, the longest a vocabulary or a device name: no real record comes near.
constexpr std::uint64_t SETTINGS_FILE_CAP = 4ull << 20;
constexpr std::string_view SETTINGS_BAD = "settings.json.bad";

template <class E, std::size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// Calls f(key, member) for every field in declaration order. Reader, writers and the duplicate
// check all go through here, so the order and the keys live in one place.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  f("shortcut", s.shortcut);
  f("autoPaste", s.autoPaste);
  f("pasteCombo", s.pasteCombo);
  f("restoreClipboard", s.restoreClipboard);
  f("widgetCorner", s.widgetCorner);
  f("widgetMargin", s.widgetMargin);
  f("widgetStyle", s.widgetStyle);
  f("widgetX", s.widgetX);
  f("widgetY", s.widgetY);
  f("widgetHidden", s.widgetHidden);
  f("widgetShortcut", s.widgetShortcut);
  f("model", s.model);
  f("language", s.language);
  f("vocabulary", s.vocabulary);
  f("port", s.port);
  f("soundCues", s.soundCues);
  f("vad", s.vad);
  f("inputDeviceId", s.inputDeviceId);
  f("inputDeviceLabel", s.inputDeviceLabel);
  f("cleanup", s.cleanup);
  f("cleanupStyling", s.cleanupStyling);
  f("keepAudioCount", s.keepAudioCount);
  f("previewEnabled", s.previewEnabled);
  f("previewSeconds", s.previewSeconds);
  f("previewMaxLines", s.previewMaxLines);
  f("previewFontPx", s.previewFontPx);
  f("settingsVersion", s.settingsVersion);
}

const std::vector<std::string_view>& field_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    Settings s;
    for_each_field(s, [&](std::string_view key, auto&) { out.push_back(key); });
    return out;
  }();
  return keys;
}

std::optional<std::size_t> field_index(std::string_view key) {
  const auto& keys = field_keys();
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(it - keys.begin());
}

// ---- reading ------------------------------------------------------------------------------

// How a rejected value is named in the reader's messages.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return "the string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return v.dump();
  }
}

// Each reader answers nothing when it took the value, else what it expected and found.
using ReadError = std::optional<std::string>;

ReadError mismatch(std::string_view expected, const json& v) {
  return fmt::format("expected {}, found {}", expected, describe(v));
}

ReadError read_value(const json& v, bool& out) {
  if (!v.is_boolean()) {
    return mismatch("true or false", v);
  }
  out = v.get<bool>();
  return std::nullopt;
}

ReadError read_value(const json& v, std::string& out) {
  if (!v.is_string()) {
    return mismatch("a string", v);
  }
  out = v.get<std::string>();
  return std::nullopt;
}

ReadError read_value(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) {
    return mismatch("a string or null", v);
  }
  out = v.get<std::string>();
  return std::nullopt;
}

template <class T>
std::string integer_range() {
  return fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(),
                     std::numeric_limits<T>::max());
}

// Integers only: a fraction or an exponent (24.0, 2e1) makes a different value in the file, and
// the parser hands those over as floating-point numbers.
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
bool read_integer(const json& v, T& out) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(hi)) {
      return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(lo)) {
      return false;
    }
    if (n >= 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(hi)) {
      return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  return false;
}

ReadError integer_mismatch(std::string_view expected, const json& v) {
  if (v.is_number_float()) {
    return fmt::format("expected {}, found {} (a fraction or an exponent)", expected, v.dump());
  }
  return mismatch(expected, v);
}

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
ReadError read_value(const json& v, T& out) {
  if (read_integer(v, out)) {
    return std::nullopt;
  }
  return integer_mismatch(integer_range<T>(), v);
}

ReadError read_value(const json& v, std::optional<std::int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::int32_t n = 0;
  if (!read_integer(v, n)) {
    return integer_mismatch(integer_range<std::int32_t>() + " or null", v);
  }
  out = n;
  return std::nullopt;
}

template <class E, std::size_t N>
ReadError read_word(const json& v, const std::array<std::string_view, N>& words, E& out) {
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      expected += ", ";
    }
    expected += fmt::format("\"{}\"", words[i]);
  }
  if (!v.is_string()) {
    return mismatch(expected, v);
  }
  auto value = from_word<E>(words, v.get_ref<const std::string&>());
  if (!value) {
    return mismatch(expected, v);
  }
  out = *value;
  return std::nullopt;
}

ReadError read_value(const json& v, WidgetCorner& out) {
  return read_word(v, CORNER_WORDS, out);
}
ReadError read_value(const json& v, WidgetStyle& out) {
  return read_word(v, STYLE_WORDS, out);
}
ReadError read_value(const json& v, CleanupTier& out) {
  return read_word(v, TIER_WORDS, out);
}
ReadError read_value(const json& v, CleanupStyling& out) {
  return read_word(v, STYLING_WORDS, out);
}

Result<Settings> read_record(const json& value) {
  if (!value.is_object() && !value.is_array()) {
    return make_error(
        fmt::format("expected an object or an array of settings, found {}", describe(value)));
  }
  const auto field_count = field_keys().size();
  if (value.is_array() && value.size() > field_count) {
    return make_error(fmt::format("an array of settings holds at most {} values, found {}",
                                  field_count, value.size()));
  }

  Settings s = default_settings();
  // Only an explicit version counts: a record written without the key is the old layout.
  s.settingsVersion = 0;
  std::optional<std::string> error;
  std::size_t index = 0;
  for_each_field(s, [&](std::string_view key, auto& member) {
    const std::size_t i = index++;
    if (error) {
      return;
    }
    const json* v = nullptr;
    std::string where;
    if (value.is_object()) {
      auto it = value.find(key);
      if (it == value.end()) {
        return;
      }
      v = &*it;
      where = fmt::format("\"{}\"", key);
    } else {
      if (i >= value.size()) {
        return;
      }
      v = &value[i];
      where = fmt::format("value {} (\"{}\")", i + 1, key);
    }
    if (auto err = read_value(*v, member)) {
      error = fmt::format("{}: {}", where, *err);
    }
  });
  if (error) {
    return make_error(*error);
  }
  return s;
}

// ---- the file on disk ---------------------------------------------------------------------

fs::path settings_path(const fs::path& dir) {
  return dir / SETTINGS_FILE;
}

bool readable_settings_text(const std::string& text) {
  return platform::is_valid_utf8(text) && deserialize_settings(std::string_view(text)).ok();
}

std::string read_failure(const std::error_code& error) {
  return fmt::format(
      "settings.json could not be read: {} — it was left as it is; try again, or restart Quillet",
      platform::error_text(error));
}

// Set once the settings the app runs on could not be read: they are then the defaults, and
// saving them would replace the user's own file.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& held_saves() {
  static std::optional<std::string> reason;
  return reason;
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// Replacing a file we cannot read would throw away whatever the user had in it (often a hand
// edit with one typo), so it is kept beside the new one until the next unreadable file.
// Answers the line to print once the save has gone through, or nothing.
// Only a file read whole counts as unreadable: one that could not be read at all (no file
// handles left, an I/O error) may be perfectly good, and the save is refused instead.
Result<std::optional<std::string>> keep_unreadable_file(const fs::path& dir) {
  const fs::path current = settings_path(dir);
  std::error_code ec;
  if (!fs::is_regular_file(current, ec)) {
    return std::optional<std::string>();
  }
  const platform::FileRead read = platform::read_file(current, SETTINGS_FILE_CAP);
  if (read.state == platform::FileRead::State::missing) {
    return std::optional<std::string>();
  }
  if (read.state == platform::FileRead::State::failed) {
    return make_error(read_failure(read.error));
  }
  if (readable_settings_text(read.bytes)) {
    return std::optional<std::string>();
  }
  const fs::path bad = dir / SETTINGS_BAD;
  // A copy rather than a move: should the save then fail, "settings.json" is still in place.
  fs::path bad_tmp = bad;
  bad_tmp += ".tmp";
  if (const auto copied = platform::write_file_atomic(bad, bad_tmp, read.bytes)) {
    ec = copied.code;
  }
  if (ec) {
    return std::optional<std::string>(
        fmt::format("settings.json could not be read — keeping a copy as {} failed ({}), so it "
                    "was replaced without one",
                    bad.string(), platform::error_text(ec)));
  }
  return std::optional<std::string>(fmt::format(
      "settings.json could not be read — kept it as {} before replacing it", bad.string()));
}

}  // namespace

std::string_view to_word(WidgetCorner value) {
  return CORNER_WORDS[static_cast<std::size_t>(value)];
}
std::string_view to_word(WidgetStyle value) {
  return STYLE_WORDS[static_cast<std::size_t>(value)];
}
std::string_view to_word(CleanupTier value) {
  return TIER_WORDS[static_cast<std::size_t>(value)];
}
std::string_view to_word(CleanupStyling value) {
  return STYLING_WORDS[static_cast<std::size_t>(value)];
}

std::optional<WidgetCorner> widget_corner_from_word(std::string_view word) {
  return from_word<WidgetCorner>(CORNER_WORDS, word);
}
std::optional<WidgetStyle> widget_style_from_word(std::string_view word) {
  return from_word<WidgetStyle>(STYLE_WORDS, word);
}
std::optional<CleanupTier> cleanup_tier_from_word(std::string_view word) {
  return from_word<CleanupTier>(TIER_WORDS, word);
}
std::optional<CleanupStyling> cleanup_styling_from_word(std::string_view word) {
  return from_word<CleanupStyling>(STYLING_WORDS, word);
}

fs::path config_dir() {
  if (auto base = platform::roaming_app_data_base()) {
    return *base / "quillet";
  }
  return fs::path(".") / "quillet";
}

Settings default_settings() {
  return Settings{};
}

Result<Settings> deserialize_settings(std::string_view text) {
  // The parsed value keeps only one of two equal keys, so duplicates are caught while parsing.
  // Depth 1 is the top-level object: keys deeper down belong to values that are dropped anyway.
  std::array<bool, 32> seen{};
  std::optional<std::string> duplicate;
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (auto i = field_index(key)) {
        if (seen[*i]) {
          duplicate = key;
        }
        seen[*i] = true;
      }
    }
    return true;
  };
  auto value = parse_strict_json(text, watch_keys);
  if (!value) {
    return make_error(value.error());
  }
  if (duplicate) {
    return make_error(fmt::format("duplicate key \"{}\"", *duplicate));
  }
  return read_record(*value);
}

Result<Settings> deserialize_settings(const json& value) {
  return read_record(value);
}

nlohmann::ordered_json settings_to_json(const Settings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for_each_field(settings, [&](std::string_view key, const auto& member) {
    using T = std::decay_t<decltype(member)>;
    auto& slot = out[std::string(key)];
    if constexpr (std::is_enum_v<T>) {
      slot = std::string(to_word(member));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                         std::is_same_v<T, std::optional<std::int32_t>>) {
      slot = member ? nlohmann::ordered_json(*member) : nlohmann::ordered_json(nullptr);
    } else {
      slot = member;
    }
  });
  return out;
}

// Texts that are not valid UTF-8 cannot come from the reader, but a record built in code could
// hold one; writing U+FFFD in its place keeps both writers free of failures.
std::string serialize_settings(const Settings& settings) {
  return settings_to_json(settings).dump(-1, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
}

std::string settings_file_text(const Settings& settings) {
  return settings_to_json(settings).dump(2, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace);
}

Result<Settings> read_settings() {
  const platform::FileRead read =
      platform::read_file(settings_path(config_dir()), SETTINGS_FILE_CAP);
  if (read.state == platform::FileRead::State::failed && read.error != std::errc::is_a_directory) {
    return make_error(read_failure(read.error));
  }
  if (read.state != platform::FileRead::State::read || !platform::is_valid_utf8(read.bytes)) {
    return default_settings();
  }
  auto parsed = deserialize_settings(std::string_view(read.bytes));
  if (!parsed) {
    return default_settings();
  }
  Settings settings = std::move(parsed).value();
  if (settings.settingsVersion == 0) {
    settings.settingsVersion = CURRENT_SETTINGS_VERSION;
    // A failed save changes nothing here: the file keeps version 0 and migrates next time.
    (void)save_settings(settings);
  }
  return settings;
}

Settings load_settings() {
  return read_settings().value_or(default_settings());
}

Result<Settings> load_settings_for_app() {
  auto settings = read_settings();
  if (!settings) {
    std::lock_guard lock(held_mutex());
    held_saves() = fmt::format(
        "settings.json could not be read when Quillet started — it was left as it is and "
        "changes are not saved; restart Quillet to use it ({})",
        settings.error());
  }
  return settings;
}

std::optional<std::string> settings_refusal(const Settings& settings) {
  if (settings.port == 0) {
    return std::string(
        "port: 0 is not a port the control endpoint can listen on — pick one from 1 to 65535");
  }
  const std::uint64_t size = settings_file_text(settings).size();
  if (size <= SETTINGS_FILE_CAP) {
    return std::nullopt;
  }
  // Only the free texts grow without bound; the one that takes the most room is named.
  std::string_view largest;
  std::size_t largest_size = 0;
  const nlohmann::ordered_json record = settings_to_json(settings);
  for (const auto& [key, value] : record.items()) {
    const std::size_t value_size =
        value.is_string() ? value.get_ref<const std::string&>().size() : 0;
    if (value_size > largest_size) {
      largest = key;
      largest_size = value_size;
    }
  }
  return fmt::format(
      "{}: too long — the settings would take {} bytes, and settings.json is read only up to {} "
      "bytes; shorten it",
      largest, size, SETTINGS_FILE_CAP);
}

Status save_settings(const Settings& settings) {
  // The migration save inside load_settings holds no lock of the callers', and every save
  // writes the same temporary file: two at once would interleave their bytes or lose a rename.
  std::lock_guard lock(save_mutex());
  {
    std::lock_guard held(held_mutex());
    if (held_saves()) {
      return make_error(*held_saves());
    }
  }
  const fs::path dir = config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return make_error(platform::error_text(ec));
  }

  const auto kept = keep_unreadable_file(dir);
  if (!kept) {
    return make_error(kept.error());
  }
  const std::optional<std::string>& kept_line = *kept;
  const std::string text = settings_file_text(settings);
  if (text.size() > SETTINGS_FILE_CAP) {
    // The next read would refuse it whole and run on the defaults.
    return make_error(*settings_refusal(settings));
  }
  const auto failure = platform::write_file_atomic(settings_path(dir), dir / SETTINGS_TMP, text);
  using Stage = platform::AtomicWriteError::Stage;
  if (failure.stage == Stage::write) {
    return make_error(fmt::format("write settings.json: {}", platform::error_text(failure.code)));
  }
  if (failure.stage == Stage::replace) {
    return make_error(fmt::format("replace settings.json: {}", platform::error_text(failure.code)));
  }
  if (kept_line) {
    platform::log_line(*kept_line);
  }
  return {};
}

}  // namespace quillet
