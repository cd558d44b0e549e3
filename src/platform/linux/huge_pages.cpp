#include "platform/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace quillet::platform {

namespace {

std::string_view bracketed(std::string_view text) {
  const auto open = text.find('[');
  const auto close = text.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return {};
  }
  return text.substr(open + 1, close - open - 1);
}

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t round_up(std::size_t bytes) {
  return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
}

}  // namespace

HugePageMode parse_huge_page_mode(std::string_view system_wide, std::string_view per_size) {
  std::string_view chosen = bracketed(per_size);
  if (chosen.empty() || chosen == "inherit") {
    chosen = bracketed(system_wide);
  }
  if (chosen == "always") {
    return HugePageMode::always;
  }
  if (chosen == "madvise") {
    return HugePageMode::madvise;
  }
  return HugePageMode::never;
}

HugePageMode huge_page_mode() {
  static const HugePageMode mode = [] {
    // 1 alone: the process has no huge pages at all; with bit 1 as well it keeps those it asks
    // for.
    const int disabled = ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    if (disabled == 1) {
      return HugePageMode::never;
    }
    return parse_huge_page_mode(
        read_small_file("/sys/kernel/mm/transparent_hugepage/enabled"),
        read_small_file("/sys/kernel/mm/transparent_hugepage/hugepages-2048kB/enabled"));
  }();
  return mode;
}

void* map_huge_page_block(std::size_t bytes) {
  const std::size_t size = round_up(bytes);
  if (size == 0 || size + HUGE_PAGE_BYTES < size) {
    return nullptr;
  }
  // One huge page more than needed, then the ends trimmed so that the block starts on a 2 MiB
  // boundary: only whole aligned 2 MiB stretches can be huge pages.
  void* mapped = ::mmap(nullptr, size + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const std::size_t head = aligned - start;
  if (head > 0) {
    ::munmap(mapped, head);
  }
  if (HUGE_PAGE_BYTES - head > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), HUGE_PAGE_BYTES - head);
  }
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void fault_in_block(void* block, std::size_t bytes) {
  if (block == nullptr || bytes == 0) {
    return;
  }
  const std::size_t size = round_up(bytes);
  // Linux 5.14 and later fault a range in for writing in one call; before, each page is written.
  if (::madvise(block, size, MADV_POPULATE_WRITE) == 0) {
    return;
  }
  auto* bytes_of = static_cast<volatile unsigned char*>(block);
  for (std::size_t at = 0; at < size; at += 4096) {
    bytes_of[at] = 0;
  }
}

void release_huge_page_block(void* block, std::size_t bytes) {
  if (block != nullptr) {
    ::munmap(block, round_up(bytes));
  }
}

void release_free_heap() {
  ::malloc_trim(0);
}

}  // namespace quillet::platform
