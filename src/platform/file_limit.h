#pragma once
// The process's limit on open file handles.

#include <cstdint>

namespace quillet::platform {

// Raises the soft limit on open file handles towards the hard one, to at most `at_most` (never
// lowers it), and returns the soft limit then in force: the old one when the system refuses,
// 1024 when it cannot be read.
std::uint64_t raise_open_file_limit(std::uint64_t at_most);

}  // namespace quillet::platform
