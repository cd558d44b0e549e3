/*
 * Reads and writes the JSON text of the history. On the way in, the text passes a UTF-8 check,
 * then a parse during which a callback notes repeated keys, then one conversion per array element;
 * the first failure ends the read with an error and no partial list. On the way out, each entry
 * becomes an ordered object and the finished array is dumped in one go. The functions share no
 * state and touch no file.
 */
#include "history/history_format.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/env.h"
#include "text/strict_json.h"

namespace quillet {

namespace {

using nlohmann::json;

std::optional<std::uint64_t> as_unsigned(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  // "-0" arrives as a signed zero; it is still a non-negative integer.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    return 0;
  }
  return std::nullopt;
}

Result<Entry> read_entry(const json& value) {
  if (!value.is_object()) {
    return make_error("an entry is not an object");
  }
  Entry entry;

  // Answers a pointer into `value` rather than a copy, or null when the key is absent, so all
  // three lookups are made before the check below.
  auto required = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const json* id = required("id");
  const json* at_ms = required("atMs");
  const json* status = required("status");
  if (!id || !at_ms || !status) {
    // The first absent key in the order id, atMs, status is the one named, so an empty object
    // reports "id".
    return make_error(fmt::format("missing \"{}\"", !id ? "id" : !at_ms ? "atMs" : "status"));
  }

  if (!id->is_string()) {
    return make_error("\"id\" is not a string");
  }
  entry.id = id->get<std::string>();
  auto at = as_unsigned(*at_ms);
  if (!at) {
    return make_error("\"atMs\" is not a non-negative integer");
  }
  entry.atMs = *at;
  // The type test must come first, because get_ref throws on a value that is not a string. A
  // status of 5 thus ends as "unknown status 5".
  auto word = status->is_string() ? history_status_from_word(status->get_ref<const std::string&>())
                                  : std::nullopt;
  if (!word) {
    return make_error(fmt::format("unknown status {}", status->dump()));
  }
  entry.status = *word;

  if (auto it = value.find("seconds"); it != value.end()) {
    auto seconds = as_unsigned(*it);
    if (!seconds) {
      return make_error("\"seconds\" is not a non-negative integer");
    }
    entry.seconds = *seconds;
  }
  if (auto it = value.find("text"); it != value.end()) {
    if (!it->is_string()) {
      return make_error("\"text\" is not a string");
    }
    entry.text = it->get<std::string>();
  }
  if (auto it = value.find("hasAudio"); it != value.end()) {
    if (!it->is_boolean()) {
      return make_error("\"hasAudio\" is not true or false");
    }
    entry.hasAudio = it->get<bool>();
  }

  const std::pair<const char*, std::optional<std::string>*> optional_texts[] = {
      {"textNormalized", &entry.textNormalized},
      {"error", &entry.error},
      {"delivered", &entry.delivered},
      {"audio", &entry.audio},
      {"note", &entry.note},
  };
  // A null here counts as absent, whereas a null `seconds`, `text` or `hasAudio` above is a type
  // error.
  for (const auto& [key, slot] : optional_texts) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return make_error(fmt::format("\"{}\" is not a string", key));
    }
    *slot = it->get<std::string>();
  }
  return entry;
}

}  // namespace

Result<std::vector<Entry>> parse_history(std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    return make_error("not UTF-8");
  }
  // The parsed object keeps one of two equal keys, so a repeated key is caught while parsing.
  // Depth 1 opens an entry of the top-level array; its keys arrive at depth 2. Deeper objects
  // belong to values of unknown keys, which are skipped whatever they hold.
  std::vector<std::string> keys;
  std::optional<std::string> repeated;
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    // The list starts afresh with each entry, so two entries may both have "id" but one entry may
    // not have it twice.
    if (depth == 1 && event == json::parse_event_t::object_start) {
      keys.clear();
    } else if (depth == 2 && event == json::parse_event_t::key && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        repeated = key;
      } else {
        keys.push_back(key);
      }
    }
    // Returning false would make the parser drop the value just seen.
    return true;
  };

  auto parsed = parse_strict_json(text, watch_keys);
  if (!parsed) {
    return make_error(parsed.error());
  }
  const json& value = *parsed;
  if (repeated) {
    return make_error(fmt::format("key \"{}\" given twice", *repeated));
  }
  if (!value.is_array()) {
    return make_error("not a list of entries");
  }

  std::vector<Entry> entries;
  entries.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto entry = read_entry(value[i]);
    // The message counts from 1: a failure in value[0] is reported as "entry 1".
    if (!entry) {
      return make_error(fmt::format("entry {}: {}", i + 1, entry.error()));
    }
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

// Assignment order is file order, since ordered_json keeps insertion order; moving a line here
// moves the key in the file. An optional that holds an empty string is still written.
nlohmann::ordered_json entry_to_json(const Entry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto put_optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) {
      out[key] = *value;
    }
  };
  out["id"] = entry.id;
  out["atMs"] = entry.atMs;
  out["status"] = std::string(to_word(entry.status));
  out["seconds"] = entry.seconds;
  out["text"] = entry.text;
  put_optional("textNormalized", entry.textNormalized);
  put_optional("error", entry.error);
  put_optional("delivered", entry.delivered);
  put_optional("audio", entry.audio);
  out["hasAudio"] = entry.hasAudio;
  put_optional("note", entry.note);
  return out;
}

std::string history_file_text(const std::vector<Entry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    list.push_back(entry_to_json(entry));
  }
  // A transcript is engine output; should it ever hold a broken UTF-8 sequence, writing U+FFFD
  // in its place keeps the save from failing and the file readable.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillet
