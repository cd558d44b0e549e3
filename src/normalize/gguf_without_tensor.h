#pragma once
// A copy of a read GGUF file without one of its tensors, in memory.
//
// The clean-up model's "output.weight" is optional: when it cannot be read, the embedding serves
// in its place. The tensor library, though, refuses a whole file in which any tensor lies outside
// it or is not a whole number of blocks, so a damaged optional tensor must be gone from the file
// it is handed. The copy keeps the header and metadata bytes as they are, drops that tensor's
// directory entry, renumbers the other tensors' offsets so that they follow each other as the
// library requires, and copies their bytes (only those: padding after the last tensor is not
// copied).

#include <memory>
#include <string_view>

#include "normalize/gguf_reader.h"
#include "platform/memory_file.h"
#include "platform/random_access_file.h"
#include "platform/result.h"

namespace quillet {

// `content` was read from `source`. Fails when a tensor that stays cannot be read whole, or
// with the system's text.
Result<std::unique_ptr<platform::MemoryFile>> gguf_without_tensor(
    const GgufContent& content, platform::RandomAccessFile& source, std::string_view name);

}  // namespace quillet
