#pragma once
// Where the tensor library's large blocks come from: the model's weights, and each decoding
// state's caches, compute buffers and the work buffer its computations convert operands in. A
// fresh state is a few hundred megabytes that the engine writes once per job; on 4 KiB pages the
// kernel faults them in one by one, which was a quarter of a dictation's wait.
//
// Every block of HUGE_BLOCK_BYTES or more is a mapping of its own that asks for huge pages before
// its first touch, and is unmapped when it is freed, so a job's memory goes back to the system
// when the job ends. Smaller blocks, and every block where the process gets no huge pages (the
// system's setting "never", or turned off for the process), come from the C library as before.
//
// The linker sends the calls to the library's allocation pair here, and, since the library makes
// its work buffer with new[], every new[] and delete[] of the code linked into the executable (see
// CMakeLists.txt): an array of that size made anywhere in the program is such a block too.

#include <cstddef>

namespace quillet {

inline constexpr std::size_t HUGE_BLOCK_BYTES = std::size_t{2} << 20;

// Whether a block of this size is mapped on its own with huge pages asked for.
bool tensor_block_on_huge_pages(std::size_t bytes);

// On by default where the process gets huge pages. The benchmarks turn it off to measure the
// same job without it; blocks already mapped are freed the way they were made either way.
void set_tensor_huge_pages(bool on);

// While one lives on a thread, every block mapped here for that thread is faulted in as it is
// made, so that its first use costs no page faults: for memory made ahead of the job that uses
// it (engine/prepared_state.h).
class FaultedInBlocks {
 public:
  FaultedInBlocks();
  ~FaultedInBlocks();
  FaultedInBlocks(const FaultedInBlocks&) = delete;
  FaultedInBlocks& operator=(const FaultedInBlocks&) = delete;

 private:
  bool outer_;
};

}  // namespace quillet
