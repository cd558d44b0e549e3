#include "engine/tensor_memory.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/huge_pages.h"

// The tensor library's own allocation pair, as the linker names the originals when it sends the
// library's calls here.
extern "C" void* __real_ggml_aligned_malloc(std::size_t size);
extern "C" void __real_ggml_aligned_free(void* ptr, std::size_t size);
// operator new[] (std::size_t), operator delete[] (void*) and operator delete[] (void*,
// std::size_t), likewise.
extern "C" void* __real__Znam(std::size_t size);
extern "C" void __real__ZdaPv(void* ptr);
extern "C" void __real__ZdaPvm(void* ptr, std::size_t size);

namespace quillet {

namespace {

std::atomic<bool> huge_pages_on{true};
thread_local bool fault_in_blocks = false;

// The blocks mapped here and their sizes: a block freed through the library is unmapped only if
// it is one of them, whatever the setting is by then.
struct MappedBlocks {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> sizes;
};

// Never destroyed: an array may still be freed by another object's destructor at exit.
MappedBlocks& mapped_blocks() {
  static auto* blocks = new MappedBlocks;
  return *blocks;
}

// A block of its own on huge pages, or nullptr where it should come from the C library.
void* map_block(std::size_t size) {
  if (!tensor_block_on_huge_pages(size)) {
    return nullptr;
  }
  void* block = platform::map_huge_page_block(size);
  if (block == nullptr) {
    return nullptr;
  }
  try {
    auto& blocks = mapped_blocks();
    std::lock_guard lock(blocks.mutex);
    blocks.sizes.emplace(block, size);
  } catch (...) {
    platform::release_huge_page_block(block, size);
    return nullptr;
  }
  if (fault_in_blocks) {
    platform::fault_in_block(block, size);
  }
  return block;
}

// Unmaps `ptr` if it is a block of map_block's; false if it is not one.
bool unmap_block(void* ptr) {
  // The blocks start on a huge page's boundary, which the C library's blocks almost never do:
  // most frees need no lock.
  if (ptr == nullptr || reinterpret_cast<std::uintptr_t>(ptr) % platform::HUGE_PAGE_BYTES != 0) {
    return false;
  }
  std::size_t mapped = 0;
  {
    auto& blocks = mapped_blocks();
    std::lock_guard lock(blocks.mutex);
    auto found = blocks.sizes.find(ptr);
    if (found == blocks.sizes.end()) {
      return false;
    }
    mapped = found->second;
    blocks.sizes.erase(found);
  }
  platform::release_huge_page_block(ptr, mapped);
  return true;
}

}  // namespace

bool tensor_block_on_huge_pages(std::size_t bytes) {
  return bytes >= HUGE_BLOCK_BYTES && huge_pages_on.load(std::memory_order_relaxed) &&
         platform::huge_page_mode() != platform::HugePageMode::never;
}

void set_tensor_huge_pages(bool on) {
  huge_pages_on.store(on, std::memory_order_relaxed);
}

FaultedInBlocks::FaultedInBlocks() : outer_(!fault_in_blocks) {
  fault_in_blocks = true;
}

FaultedInBlocks::~FaultedInBlocks() {
  if (outer_) {
    fault_in_blocks = false;
  }
}

}  // namespace quillet

extern "C" void* __wrap_ggml_aligned_malloc(std::size_t size) {
  void* block = quillet::map_block(size);
  return block != nullptr ? block : __real_ggml_aligned_malloc(size);
}

extern "C" void __wrap_ggml_aligned_free(void* ptr, std::size_t size) {
  if (!quillet::unmap_block(ptr)) {
    __real_ggml_aligned_free(ptr, size);
  }
}

extern "C" void* __wrap__Znam(std::size_t size) {
  void* block = quillet::map_block(size);
  return block != nullptr ? block : __real__Znam(size);
}

extern "C" void __wrap__ZdaPv(void* ptr) {
  if (!quillet::unmap_block(ptr)) {
    __real__ZdaPv(ptr);
  }
}

extern "C" void __wrap__ZdaPvm(void* ptr, std::size_t size) {
  if (!quillet::unmap_block(ptr)) {
    __real__ZdaPvm(ptr, size);
  }
}
