// The settings reader on arbitrary text: it must never crash, and whatever it accepts must come
// back unchanged through the file's own written form (a record that does not survive a save
// would change the user's settings behind their back).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = quillet::deserialize_settings(text);
  if (!settings) {
    return 0;
  }
  for (const std::string& written :
       {quillet::settings_file_text(*settings), quillet::serialize_settings(*settings)}) {
    auto again = quillet::deserialize_settings(std::string_view(written));
    if (!again || !(*again == *settings)) {
      std::abort();
    }
  }
  return 0;
}
