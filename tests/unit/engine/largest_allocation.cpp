#include "largest_allocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local std::size_t largest = 0;

}  // namespace

namespace quillet::testkit {

LargestAllocation::LargestAllocation() {
  largest = 0;
  armed = true;
}

LargestAllocation::~LargestAllocation() {
  armed = false;
}

std::size_t LargestAllocation::bytes() const {
  return largest;
}

}  // namespace quillet::testkit

void* operator new(std::size_t size) {
  if (armed && size > largest) {
    largest = size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

// The no-throw form too, so that every plain deletion frees memory of the same origin (a
// sanitizer checks that allocation and release match).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (armed && size > largest) {
    largest = size;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
