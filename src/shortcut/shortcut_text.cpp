#include "shortcut/shortcut_text.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/unicode_text.h"

namespace quillet {

namespace {

struct ModifierName {
  std::string_view name;
  std::string_view canonical;
};

constexpr std::array<ModifierName, 7> MODIFIER_NAMES = {{
    {"control", "control"},
    {"ctrl", "control"},
    {"primary", "control"},
    {"shift", "shift"},
    {"alt", "alt"},
    {"super", "super"},
    {"meta", "super"},
}};

const ModifierName* find_modifier(std::string_view lowered) {
  for (const auto& m : MODIFIER_NAMES) {
    if (m.name == lowered) {
      return &m;
    }
  }
  return nullptr;
}

// Tokens are what stands between a "<" and the first ">" after it; the key part is whatever is
// left when no further complete token follows. Text before a "<" belongs to nothing.
struct Scan {
  std::vector<std::string_view> tokens;
  std::string_view key;
};

Scan scan(std::string_view text) {
  Scan out;
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find('<');
    if (open == rest.npos) {
      break;
    }
    const auto close = rest.find('>', open + 1);
    if (close == rest.npos) {
      break;
    }
    out.tokens.push_back(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
  }
  out.key = rest;
  return out;
}

}  // namespace

Status validate_shortcut(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) {
    return make_error("A shortcut is required — for example <Control>space.");
  }
  if (std::count(t.begin(), t.end(), '<') != std::count(t.begin(), t.end(), '>')) {
    return make_error(
        fmt::format("Unbalanced angle brackets in '{}'. Modifiers look like <Control><Shift>.", t));
  }
  const Scan parts = scan(t);
  // Tested before the tokens, so "<Foo>" alone is told about the missing key first.
  if (trim_white_space(parts.key).empty()) {
    return make_error(
        fmt::format("'{}' has modifiers but no key. Add one, e.g. <Control>space.", t));
  }
  if (parts.tokens.empty()) {
    return make_error(fmt::format(
        "'{}' has no modifier. A bare key would be captured from every application you type in.",
        t));
  }
  for (const auto token : parts.tokens) {
    const std::string lowered = lower_case(token);
    if (!find_modifier(lowered)) {
      return make_error(
          fmt::format("'{}' is not a modifier. Use Control, Shift, Alt or Super.", lowered));
    }
  }
  return {};
}

Combo parse_combo(std::string_view text) {
  const Scan parts = scan(trim_white_space(text));
  Combo combo;
  for (const auto token : parts.tokens) {
    std::string lowered = lower_case(token);
    if (const auto* m = find_modifier(lowered)) {
      lowered = std::string(m->canonical);
    }
    combo.modifiers.push_back(std::move(lowered));
  }
  // std::string compares bytes as unsigned char, which is the byte order wanted here.
  std::sort(combo.modifiers.begin(), combo.modifiers.end());
  combo.modifiers.erase(std::unique(combo.modifiers.begin(), combo.modifiers.end()),
                        combo.modifiers.end());
  combo.key = lower_case(trim_white_space(parts.key));
  return combo;
}

bool same_combo(std::string_view a, std::string_view b) {
  return parse_combo(a) == parse_combo(b);
}

std::string to_accelerator(std::string_view text) {
  const Scan parts = scan(text);
  std::vector<std::string> items(parts.tokens.begin(), parts.tokens.end());
  if (!parts.key.empty()) {
    std::string key(parts.key);
    // Only an ASCII letter: the facility wants "Space", not "space"; other keys keep their case.
    if (key.front() >= 'a' && key.front() <= 'z') {
      key.front() = static_cast<char>(key.front() - 'a' + 'A');
    }
    items.push_back(std::move(key));
  }
  return fmt::format("{}", fmt::join(items, "+"));
}

Status register_accelerator(platform::AppBridge& app, const std::string& accelerator) {
  return app.register_hotkey(accelerator);
}

}  // namespace quillet
