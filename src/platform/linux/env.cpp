/*
 * Reads, sets and removes environment variables under one process-wide mutex, and hands a value
 * out just when it is valid UTF-8. An unset variable and one with malformed bytes look the same to
 * the caller: no value.
 */
#include <cstdlib>
#include <mutex>

#include "platform/env.h"

namespace quillet::platform {

namespace {
// getenv/setenv are not safe against each other; every access of ours goes through this lock.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
      // sign.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> env_var(const std::string& name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name.c_str());
  if (!v) {
    return std::nullopt;
  }
  // Copied while the lock is held, since a later setenv or unsetenv may invalidate the pointer
  // getenv gave.
  std::string value(v);
  if (!is_valid_utf8(value)) {
    return std::nullopt;
  }
  return value;
}

void set_env_var(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool set_env_var_unless_set(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  // With overwrite off, setenv also returns 0 when the variable already exists, so true does not
  // mean that `value` was stored.
  return ::setenv(name.c_str(), value.c_str(), 0) == 0;
}

void unset_env_var(const std::string& name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name.c_str());
}

}  // namespace quillet::platform
