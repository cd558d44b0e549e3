// For the tensor library's own programs that the benchmarks run as peers (whisper.cpp's
// command-line program, llama-bench): the processor code sends its block allocations to the
// executable's redirection of them (engine/tensor_memory.cpp), which these programs do not
// have. Here the redirection is the allocation itself, as the library does it unredirected.

#include <cstddef>

extern "C" void* __real_ggml_aligned_malloc(std::size_t size);
extern "C" void __real_ggml_aligned_free(void* ptr, std::size_t size);
extern "C" void* __real__Znam(std::size_t size);
extern "C" void __real__ZdaPv(void* ptr);
extern "C" void __real__ZdaPvm(void* ptr, std::size_t size);

extern "C" void* __wrap_ggml_aligned_malloc(std::size_t size) {
  return __real_ggml_aligned_malloc(size);
}
extern "C" void __wrap_ggml_aligned_free(void* ptr, std::size_t size) {
  __real_ggml_aligned_free(ptr, size);
}
extern "C" void* __wrap__Znam(std::size_t size) {
  return __real__Znam(size);
}
extern "C" void __wrap__ZdaPv(void* ptr) {
  __real__ZdaPv(ptr);
}
extern "C" void __wrap__ZdaPvm(void* ptr, std::size_t size) {
  __real__ZdaPvm(ptr, size);
}
