#pragma once
// Mends a recording whose capture never reached its stop: both size fields still say 0 while
// the samples that reached the disk follow the header.

#include <filesystem>

namespace quillet {

// Sets the RIFF size (offset 4) and the data size (offset 40) from the file's length when the
// data size does not match it. True when the file holds audio afterwards (it is longer than the
// 44-byte header) and any write succeeded. Nothing else of the header is checked.
bool repair_wav_header(const std::filesystem::path& path);

}  // namespace quillet
