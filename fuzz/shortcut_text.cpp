// Shortcut texts come from "settings.json", which a user may edit by hand. Parsing must never
// crash, and a text must always be the same combination as itself (the binding compares texts
// this way to find a hotkey already taken).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shortcut/shortcut_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quillet::validate_shortcut(text);
  (void)quillet::to_accelerator(text);
  if (!quillet::same_combo(text, text)) {
    std::abort();
  }
  return 0;
}
