/*
 * Builds an in-memory GGUF file from a parsed one with one named tensor left out. It first picks
 * and checks the tensors that stay, then assembles header, metadata and directory as one string
 * with a new count and new offsets, and last writes that string followed by the tensor data.
 * Offsets and zero padding come from the same rounding and the same tensor order; they must agree,
 * or the copy's directory would point at the wrong bytes.
 */
#include "normalize/gguf_without_tensor.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillet {

namespace {

constexpr std::size_t COPY_CHUNK = 1 << 20;
// Real files align to 32 bytes; the padding is written from a buffer of this size.
constexpr std::uint64_t MAX_ALIGNMENT = 1 << 16;

// Rounds up to a multiple: 100 at 32 gives 128, while 96 and 0 stay as they are. The alignment
// must not be 0, which read_gguf ensures.
std::uint64_t padded(std::uint64_t n, std::uint64_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// Little-endian, as the container stores it; the 8 bytes from `at` must lie within the string.
void put_u64(std::string& bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    bytes[at + i] = static_cast<char>(v >> (8 * i));
  }
}

Status copy_range(platform::RandomAccessFile& source, std::uint64_t offset, std::uint64_t n,
                  platform::MemoryFile& out) {
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(n, COPY_CHUNK)));
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk.size()));
    auto got = source.read_at(offset, chunk.data(), want);
    if (!got) {
      return make_error(got.error());
    }
    if (*got != want) {
      return make_error("failed to fill whole buffer");
    }
    if (auto s = out.append(chunk.data(), want); !s) {
      return s;
    }
    offset += want;
    n -= want;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<platform::MemoryFile>> gguf_without_tensor(
    const GgufContent& content, platform::RandomAccessFile& source, std::string_view name) {
  if (content.alignment > MAX_ALIGNMENT) {
    return make_error(
        fmt::format("an alignment of {} is more than a copy pads to", content.alignment));
  }
  // Each name once: the copy's directory follows the file's, and a repeated name has one entry
  // in `content` only.
  std::vector<std::string> kept;
  for (const std::string& n : content.tensor_order) {
    if (n != name) {
      if (std::find(kept.begin(), kept.end(), n) != kept.end()) {
        return make_error(fmt::format("tensor {} appears twice in the directory", n));
      }
      kept.push_back(n);
    }
  }
  std::vector<GgufTensorSpan> spans;
  // The tensor to drop is not checked, so damage to it does not fail the copy.
  for (const std::string& n : kept) {
    auto span = check_gguf_tensor(content, n);
    if (!span) {
      return make_error(span.error());
    }
    spans.push_back(*span);
  }

  // The header and the metadata as they are, with one tensor less counted.
  std::string head(static_cast<std::size_t>(content.directory_start), '\0');
  auto read = source.read_at(0, head.data(), head.size());
  if (!read || *read != head.size()) {
    return make_error(read ? std::string("failed to fill whole buffer") : read.error());
  }
  // The tensor count follows the 4-byte magic and 4-byte version, hence byte 8; it has 32 bits in
  // version 1 and 64 later.
  if (content.version == 1) {
    const auto count = static_cast<std::uint32_t>(kept.size());
    for (int i = 0; i < 4; ++i) {
      head[8 + i] = static_cast<char>(count >> (8 * i));
    }
  } else {
    put_u64(head, 8, kept.size());
  }
  // The kept entries with their new offsets: each tensor right after the one before.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The lookup cannot miss, as check_gguf_tensor has found each kept name above.
    const GgufTensorInfo& info = content.tensors.find(kept[i])->second;
    std::string entry(static_cast<std::size_t>(info.entry_end - info.entry_start), '\0');
    auto got = source.read_at(info.entry_start, entry.data(), entry.size());
    if (!got || *got != entry.size()) {
      return make_error(got ? std::string("failed to fill whole buffer") : got.error());
    }
    // The offset is the entry's last field, 8 bytes in each version.
    put_u64(entry, entry.size() - 8, offset);
    head += entry;
    // Sizes 100 and 64 at alignment 32 give offsets 0 and 128, then 192 for the next tensor.
    offset += padded(spans[i].byte_size, content.alignment);
  }
  // The tensor data starts at the next multiple of the alignment, where read_gguf would look for
  // it.
  head.resize(static_cast<std::size_t>(padded(head.size(), content.alignment)), '\0');

  auto out = platform::MemoryFile::create("cleanup-weights");
  if (!out) {
    return make_error(out.error());
  }
  if (auto s = (*out)->append(head.data(), head.size()); !s) {
    return make_error(s.error());
  }
  const std::string zeros(static_cast<std::size_t>(content.alignment), '\0');
  for (const GgufTensorSpan& span : spans) {
    if (auto s = copy_range(source, span.file_offset, span.byte_size, **out); !s) {
      return make_error(s.error());
    }
    // Less than one alignment, so `zeros` is long enough. The last tensor is padded too.
    const std::uint64_t pad = padded(span.byte_size, content.alignment) - span.byte_size;
    if (auto s = (*out)->append(zeros.data(), static_cast<std::size_t>(pad)); !s) {
      return make_error(s.error());
    }
  }
  return std::move(*out);
}

}  // namespace quillet
