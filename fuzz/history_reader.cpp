// The history reader on arbitrary text: it must never crash, and the entries it accepts must
// read back the same from the text a save writes, or the next save would alter past dictations.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/history_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = quillet::parse_history(text);
  if (!entries) {
    return 0;
  }
  const std::string written = quillet::history_file_text(*entries);
  auto again = quillet::parse_history(written);
  if (!again || *again != *entries) {
    std::abort();
  }
  return 0;
}
