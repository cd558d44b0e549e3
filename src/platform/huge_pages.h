#pragma once
// Large anonymous blocks that the kernel may back with 2 MiB pages, and giving freed memory back.
//
// A block the kernel backs with 4 KiB pages is handed over zeroed one page at a time, at the
// first write to each: a fresh block of a few hundred megabytes costs a hundred thousand page
// faults, dear in a virtual machine. Asked for huge pages before its first touch, the same block
// costs one fault per 2 MiB.
//
// Whether the kernel gives them depends on the system's transparent huge page setting: "always"
// gives them to every large mapping, "madvise" only to the mappings that ask, "never" to none.
// The process may also have been told by its parent to use none (prctl), which children inherit.

#include <cstddef>
#include <string_view>

namespace quillet::platform {

inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

enum class HugePageMode { never, madvise, always };

// The setting as the kernel shows it, e.g. "always [madvise] never": the bracketed word. A
// per-size setting of "inherit" (or none given) defers to the system-wide one. Anything
// unreadable counts as "never".
HugePageMode parse_huge_page_mode(std::string_view system_wide, std::string_view per_size);

// This process's mode: the system's setting for 2 MiB pages, and "never" when the process's huge
// pages were turned off. Read once, at the first call.
HugePageMode huge_page_mode();

// A block of `bytes` bytes, zeroed, starting on a 2 MiB boundary and asking for huge pages, or
// nullptr when the memory cannot be had. Give it back with release_huge_page_block and the same
// size.
void* map_huge_page_block(std::size_t bytes);
void release_huge_page_block(void* block, std::size_t bytes);

// Has the kernel hand over every page of a block of map_huge_page_block's now, as its first
// write would, so that its first use costs no faults. The contents stay zero.
void fault_in_block(void* block, std::size_t bytes);

// Gives the memory the C library holds free back to the system. Freed small blocks stay in the
// process otherwise: after a transcription some 30 MB of them did.
void release_free_heap();

}  // namespace quillet::platform
