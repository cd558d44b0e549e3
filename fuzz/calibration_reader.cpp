// The calibration reader on arbitrary text: it must never crash, and a record it accepts must
// read back the same from the text a save writes, or a save would quietly shift the measured
// speeds (the rates are compared exactly).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "normalize/calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = quillet::parse_calibration(text);
  if (!record) {
    return 0;
  }
  const std::string written = quillet::calibration_text(*record);
  auto again = quillet::parse_calibration(written);
  if (!again || again->rates.prefillTps != record->rates.prefillTps ||
      again->rates.decodeTps != record->rates.decodeTps || again->atMs != record->atMs ||
      again->runs != record->runs || quillet::calibration_text(*again) != written) {
    std::abort();
  }
  return 0;
}
