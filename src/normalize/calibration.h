#pragma once
// The clean-up's speeds measured on this machine, kept in "normalize-calibration.json" in the
// local data folder: prompt reading (prefill) and answer writing (decode) in tokens per second,
// smoothed over the runs with a weight of 0.3 for the newest.
//
// Quiet and forgiving: a missing, unreadable or implausible file is no calibration, and the
// callers use 30 and 20 tokens per second. The reader is strict (one JSON value, each member
// once, integers written as integers, valid rates), the writer gives one exact eight-line text
// and writes it straight over the old file. Saves in this process take turns, so two of them
// never interleave into a file that reads as no calibration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

struct Rates {
  double prefillTps = 0;
  double decodeTps = 0;
};

struct Calibration {
  Rates rates;
  std::uint64_t atMs = 0;
  std::uint32_t runs = 0;
};

inline constexpr double DEFAULT_PREFILL_TPS = 30.0;
inline constexpr double DEFAULT_DECODE_TPS = 20.0;

// Finite, above 0 and below 5000.
bool is_valid_rate(double tps);

// "normalize-calibration.json" in the local data folder.
std::filesystem::path calibration_path();

// The file's text by the reading rules; nothing on any breach or an invalid rate.
std::optional<Calibration> parse_calibration(std::string_view text);

// The exact text a save writes.
std::string calibration_text(const Calibration& calibration);

// A rate as written: the shortest decimal that reads back the same, positional from 0.00001 up
// with at least one decimal place ("30.0"), in exponent form below ("1.5e-7").
std::string rate_text(double tps);

std::optional<Calibration> load_calibration();

// Folds one run's measured rates into the stored ones and rewrites the file; `decode_tps` is
// left out when only the prefill rate means anything. An invalid rate keeps the stored (or the
// default) one; a save that changes neither rate writes nothing. Never fails.
void save_calibration(double prefill_tps, std::optional<double> decode_tps);

}  // namespace quillet
