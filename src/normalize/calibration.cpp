#include "normalize/calibration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_services.h"
#include "platform/local_data_dir.h"
#include "text/strict_json.h"

namespace quillet {

namespace {

// Two rates, a time and a count: a file past this is not one of ours.
constexpr std::uint64_t CALIBRATION_FILE_CAP = 1ull << 20;

using nlohmann::json;

constexpr const char* FILE_NAME = "normalize-calibration.json";
constexpr double NEW_WEIGHT = 0.3;
constexpr double OLD_WEIGHT = 0.7;

// Saves take turns: each one reads what the one before it wrote.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What a container being parsed is to the record: the record itself, its rates, or a value of
// an unknown member, which is skipped whatever it holds.
enum class Role { record, rates, other };

struct Frame {
  Role role;
  bool is_object;
  std::size_t elements = 0;  // arrays: values completed so far
  std::string key;           // objects: the key of the value being parsed
  std::set<std::string> seen;
};

// Watches the parse for a member of the record or of its rates given twice: the parsed object
// would silently keep only one of them.
class DuplicateWatch {
 public:
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{role_of_next(), event == json::parse_event_t::object_start});
        break;
      case json::parse_event_t::key:
        if (!frames_.empty()) {
          Frame& frame = frames_.back();
          frame.key = parsed.get<std::string>();
          if (frame.role != Role::other && is_member(frame.role, frame.key) &&
              !frame.seen.insert(frame.key).second) {
            duplicate_ = true;
          }
        }
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        value_done();
        break;
      case json::parse_event_t::value:
        value_done();
        break;
    }
    return true;
  }
  bool duplicate() const { return duplicate_; }

 private:
  static bool is_member(Role role, const std::string& key) {
    if (role == Role::record) {
      return key == "rates" || key == "atMs" || key == "runs";
    }
    return key == "prefillTps" || key == "decodeTps";
  }
  Role role_of_next() const {
    if (frames_.empty()) {
      return Role::record;
    }
    const Frame& parent = frames_.back();
    if (parent.role != Role::record) {
      return Role::other;
    }
    const bool rates = parent.is_object ? parent.key == "rates" : parent.elements == 0;
    return rates ? Role::rates : Role::other;
  }
  void value_done() {
    if (!frames_.empty() && !frames_.back().is_object) {
      ++frames_.back().elements;
    }
  }

  std::vector<Frame> frames_;
  bool duplicate_ = false;
};

std::optional<double> read_rate(const json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  return value.get<double>();
}

// An integer written without fraction or exponent, from 0 to `max`.
std::optional<std::uint64_t> read_count(const json& value, std::uint64_t max) {
  // The parser keeps a written integer from 0 up as unsigned, anything else as another type.
  if (!value.is_number_unsigned()) {
    return std::nullopt;
  }
  const auto n = value.get<std::uint64_t>();
  return n <= max ? std::optional(n) : std::nullopt;
}

std::optional<Rates> read_rates(const json& value) {
  std::optional<double> prefill;
  std::optional<double> decode;
  if (value.is_object()) {
    if (!value.contains("prefillTps") || !value.contains("decodeTps")) {
      return std::nullopt;
    }
    prefill = read_rate(value.at("prefillTps"));
    decode = read_rate(value.at("decodeTps"));
  } else if (value.is_array() && value.size() == 2) {
    prefill = read_rate(value.at(0));
    decode = read_rate(value.at(1));
  }
  if (!prefill || !decode) {
    return std::nullopt;
  }
  return Rates{*prefill, *decode};
}

std::optional<Calibration> read_record(const json& value) {
  const json* rates = nullptr;
  const json* at = nullptr;
  const json* runs = nullptr;
  if (value.is_object()) {
    if (!value.contains("rates") || !value.contains("atMs") || !value.contains("runs")) {
      return std::nullopt;
    }
    rates = &value.at("rates");
    at = &value.at("atMs");
    runs = &value.at("runs");
  } else if (value.is_array() && value.size() == 3) {
    rates = &value.at(0);
    at = &value.at(1);
    runs = &value.at(2);
  } else {
    return std::nullopt;
  }
  const std::optional<Rates> r = read_rates(*rates);
  const std::optional<std::uint64_t> a = read_count(*at, std::numeric_limits<std::uint64_t>::max());
  const std::optional<std::uint64_t> n =
      read_count(*runs, std::numeric_limits<std::uint32_t>::max());
  if (!r || !a || !n) {
    return std::nullopt;
  }
  return Calibration{*r, *a, static_cast<std::uint32_t>(*n)};
}

// The blend of step 2 of a save: separately rounded products and sum, never fused (this file is
// compiled without contraction), because an unchanged result is found by exact comparison.
double next_rate(std::optional<double> measured, bool loaded, double base) {
  if (!measured || !is_valid_rate(*measured)) {
    return base;
  }
  if (!loaded) {
    return *measured;
  }
  const double fresh = *measured * NEW_WEIGHT;
  const double kept = OLD_WEIGHT * base;
  return fresh + kept;
}

}  // namespace

bool is_valid_rate(double tps) {
  return std::isfinite(tps) && tps > 0.0 && tps < 5000.0;
}

std::filesystem::path calibration_path() {
  return local_data_dir() / FILE_NAME;
}

std::optional<Calibration> parse_calibration(std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    return std::nullopt;
  }
  DuplicateWatch watch;
  Result<json> parsed =
      parse_strict_json(text, [&watch](int depth, json::parse_event_t event, json& value) {
        return watch(depth, event, value);
      });
  if (!parsed || watch.duplicate()) {
    return std::nullopt;
  }
  std::optional<Calibration> record = read_record(*parsed);
  if (!record || !is_valid_rate(record->rates.prefillTps) ||
      !is_valid_rate(record->rates.decodeTps)) {
    return std::nullopt;
  }
  return record;
}

std::string rate_text(double tps) {
  // The shortest digits that read back the same, and their decimal exponent.
  char buffer[64];
  const auto done =
      std::to_chars(buffer, buffer + sizeof buffer, tps, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(done.ptr - buffer));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (tps < 0.00001) {
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) {
      out += "." + digits.substr(1);
    }
    return fmt::format("{}e{}", out, exponent);
  }
  if (exponent < 0) {
    return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    return digits + std::string(whole - digits.size(), '0') + ".0";
  }
  return digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string calibration_text(const Calibration& c) {
  return fmt::format(
      "{{\n  \"rates\": {{\n    \"prefillTps\": {},\n    \"decodeTps\": {}\n  }},\n"
      "  \"atMs\": {},\n  \"runs\": {}\n}}",
      rate_text(c.rates.prefillTps), rate_text(c.rates.decodeTps), c.atMs, c.runs);
}

std::optional<Calibration> load_calibration() {
  const std::optional<std::string> text =
      platform::read_whole_file(calibration_path(), CALIBRATION_FILE_CAP);
  if (!text) {
    return std::nullopt;
  }
  return parse_calibration(*text);
}

void save_calibration(double prefill_tps, std::optional<double> decode_tps) {
  std::lock_guard lock(save_mutex());
  const std::optional<Calibration> stored = load_calibration();
  const bool loaded = stored.has_value();
  const Rates base = loaded ? stored->rates : Rates{DEFAULT_PREFILL_TPS, DEFAULT_DECODE_TPS};
  std::uint32_t runs = 1;
  if (loaded) {
    runs =
        stored->runs == std::numeric_limits<std::uint32_t>::max() ? stored->runs : stored->runs + 1;
  }
  const Rates next{next_rate(prefill_tps, loaded, base.prefillTps),
                   next_rate(decode_tps, loaded, base.decodeTps)};
  if (!is_valid_rate(next.prefillTps) || !is_valid_rate(next.decodeTps)) {
    return;
  }
  if (next.prefillTps == base.prefillTps && next.decodeTps == base.decodeTps) {
    return;
  }
  const std::string text = calibration_text(Calibration{next, platform::now_unix_ms(), runs});
  const std::filesystem::path path = calibration_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A failed save keeps the old rates, which are only a guess at this machine's speed anyway.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  (void)platform::write_file_atomic(path, tmp, text);
}

}  // namespace quillet
