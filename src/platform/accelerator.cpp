/*
 * Turns a hotkey written as text into modifier bits and one X keysym. The parser cuts the trimmed
 * text at its plus signs and takes the parts in order: each is lower-cased and tried as a
 * modifier, and only the last may be a key. Both look-ups answer 0 for a name they do not know,
 * which the parser turns into an error or, for a modifier, into a try as the key.
 */
#include "platform/accelerator.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace quillet::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // std::tolower is defined only for unsigned char values and EOF, so a char that may be
    // negative, such as a UTF-8 byte, is cast first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Strips spaces and tabs only; text made of nothing else comes back empty, which the parser
// reports as an error.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// Expects a lower-case name. 0 can mean "not a modifier" because each Modifier is a non-zero bit.
unsigned modifier_named(const std::string& name) {
  static const std::array<std::pair<std::string_view, unsigned>, 12> NAMES{{
      {"control", MOD_CONTROL},
      {"ctrl", MOD_CONTROL},
      {"commandorcontrol", MOD_CONTROL},
      {"cmdorctrl", MOD_CONTROL},
      {"shift", MOD_SHIFT},
      {"alt", MOD_ALT},
      {"option", MOD_ALT},
      {"super", MOD_SUPER},
      {"meta", MOD_SUPER},
      {"command", MOD_SUPER},
      {"cmd", MOD_SUPER},
      {"win", MOD_SUPER},
  }};
  for (const auto& [n, bit] : NAMES) {
    if (name == n) {
      return bit;
    }
  }
  return 0;
}

// Key names (lower case) and their X keysyms. Underscores are dropped before the look-up, so
// "Page_up", "PageUp" and "page_up" are one key.
std::uint32_t keysym_named(const std::string& name) {
  static const std::vector<std::pair<std::string_view, std::uint32_t>> NAMES{
      {"space", 0x20},
      {"enter", 0xff0d},
      {"return", 0xff0d},
      {"tab", 0xff09},
      {"escape", 0xff1b},
      {"esc", 0xff1b},
      {"backspace", 0xff08},
      {"delete", 0xffff},
      {"del", 0xffff},
      {"insert", 0xff63},
      {"home", 0xff50},
      {"end", 0xff57},
      {"pageup", 0xff55},
      {"prior", 0xff55},
      {"pagedown", 0xff56},
      {"next", 0xff56},
      {"up", 0xff52},
      {"down", 0xff54},
      {"left", 0xff51},
      {"right", 0xff53},
      {"arrowup", 0xff52},
      {"arrowdown", 0xff54},
      {"arrowleft", 0xff51},
      {"arrowright", 0xff53},
      {"print", 0xff61},
      {"printscreen", 0xff61},
      {"pause", 0xff13},
      {"scrolllock", 0xff14},
      {"menu", 0xff67},
      {"capslock", 0xffe5},
      {"numlock", 0xff7f},
      {"minus", 0x2d},
      {"equal", 0x3d},
      {"plus", 0x2b},
      {"comma", 0x2c},
      {"period", 0x2e},
      {"slash", 0x2f},
      {"backslash", 0x5c},
      {"semicolon", 0x3b},
      {"apostrophe", 0x27},
      {"quote", 0x27},
      {"grave", 0x60},
      {"backquote", 0x60},
      {"bracketleft", 0x5b},
      {"bracketright", 0x5d},
      {"numpad0", 0xffb0},
      {"numpad1", 0xffb1},
      {"numpad2", 0xffb2},
      {"numpad3", 0xffb3},
      {"numpad4", 0xffb4},
      {"numpad5", 0xffb5},
      {"numpad6", 0xffb6},
      {"numpad7", 0xffb7},
      {"numpad8", 0xffb8},
      {"numpad9", 0xffb9},
      {"numpadadd", 0xffab},
      {"numpadsubtract", 0xffad},
      {"numpadmultiply", 0xffaa},
      {"numpaddivide", 0xffaf},
      {"numpaddecimal", 0xffae},
      {"numpadenter", 0xff8d},
      {"audiovolumeup", 0x1008ff13},
      {"audiovolumedown", 0x1008ff11},
      {"audiovolumemute", 0x1008ff12},
      {"mediaplaypause", 0x1008ff14},
      {"mediastop", 0x1008ff15},
      {"mediatracknext", 0x1008ff17},
      {"mediatrackprevious", 0x1008ff16},
  };
  std::string key;
  for (const char c : name) {
    if (c != '_') {
      key += c;
    }
  }
  // An ASCII character has its own code as keysym: "k" gives 0x6b, and "+" gives 0x2b just as the
  // name "plus" does.
  if (key.size() == 1) {
    const auto c = static_cast<unsigned char>(key[0]);
    // Letters are grabbed by their lower-case keysym: that is the one on the key itself.
    if (std::isalnum(c) != 0 || std::ispunct(c) != 0) {
      return c;
    }
  }
  // The function keys follow one another from 0xffbe: "f12" reads as n = 12 and gives 0xffbe + 11
  // = 0xffc9. A non-digit sets n back to 0, so that name, like "f0" or "f25", falls through to the
  // look-ups below.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(key[i])) == 0) {
        n = 0;
        break;
      }
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 24) {
      return 0xffbe + static_cast<std::uint32_t>(n - 1);
    }
  }
  // "digit5" gives the same keysym as "5", and "keyk" below the same as "k".
  if (key.rfind("digit", 0) == 0 && key.size() == 6 && std::isdigit(key[5]) != 0) {
    return static_cast<unsigned char>(key[5]);
  }
  if (key.rfind("key", 0) == 0 && key.size() == 4 && std::isalpha(key[3]) != 0) {
    return static_cast<unsigned char>(key[3]);
  }
  for (const auto& [n, sym] : NAMES) {
    if (key == n) {
      return sym;
    }
  }
  return 0;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string whole = trimmed(text);
  if (whole.empty()) {
    return make_error("the hotkey is empty");
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto plus = whole.find('+', start);
    // A "+" right after a separator (or at the end) is the plus key itself: "Control++".
    if (plus == std::string::npos) {
      parts.push_back(trimmed(std::string_view(whole).substr(start)));
      break;
    }
    // In "Control++" the plus at 7 ends "Control" and moves start to 8; the next one sits at start
    // and is the last of 9 characters, so it is the key. "Control+" has no second plus and leaves
    // an empty last part, which fails below.
    if (plus == start && plus + 1 == whole.size()) {
      parts.push_back("+");
      break;
    }
    parts.push_back(trimmed(std::string_view(whole).substr(start, plus - start)));
    start = plus + 1;
  }
  Accelerator accelerator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.empty()) {
      return make_error("hotkey \"" + whole + "\" has an empty part");
    }
    const auto name = lower(part);
    const bool last = i + 1 == parts.size();
    // Tested before the position, so "Control+Shift" fails rather than taking Shift as the key. A
    // repeated modifier sets the same bit again and changes nothing.
    if (const auto bit = modifier_named(name); bit != 0) {
      if (last) {
        return make_error("hotkey \"" + whole + "\" has no key after its modifiers");
      }
      accelerator.modifiers |= bit;
      continue;
    }
    if (!last) {
      return make_error("hotkey \"" + whole + "\": \"" + part + "\" is not a modifier");
    }
    accelerator.keysym = keysym_named(name);
    if (accelerator.keysym == 0) {
      return make_error("hotkey \"" + whole + "\": unknown key \"" + part + "\"");
    }
  }
  // Splitting yields at least one part and the last one must be a key, so keysym is non-zero here.
  // "Ctrl+Shift+K" gives modifiers 2 | 1 = 3 and keysym 0x6b.
  return accelerator;
}

}  // namespace quillet::platform
