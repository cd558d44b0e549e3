#pragma once
// The largest single `operator new` request made on this thread while a probe is alive: a reader
// that sizes its buffers from a header can be caught promising memory its file never backs,
// which no result or failure text shows. The replacement operators live in
// largest_allocation.cpp and only record; they allocate with malloc and free as usual.

#include <cstddef>

namespace quillet::testkit {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  std::size_t bytes() const;
};

}  // namespace quillet::testkit
