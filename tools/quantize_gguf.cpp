// Build-time helper: quantizes a GGUF model with the tensor library's own quantizer into the
// Q4_K_M mix of the real clean-up model. Tensors whose rows do not split into whole blocks fall
// back to the quantizer's own choice, so the small test model goes through unchanged code.
//
// Usage: quantize_gguf IN.gguf OUT.gguf [PAD_TO_BYTES]
// With PAD_TO_BYTES the output is extended with a hole (no disk used) to that exact size: the
// program checks the model by its exact size, and readers ignore bytes past the tensor data.

#include <llama.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s IN.gguf OUT.gguf [PAD_TO_BYTES]\n", argv[0]);
    return 2;
  }
  llama_backend_init();
  llama_model_quantize_params params = llama_model_quantize_default_params();
  params.ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;
  params.nthread = 4;
  if (llama_model_quantize(argv[1], argv[2], &params) != 0) {
    std::fprintf(stderr, "quantizing %s failed\n", argv[1]);
    return 1;
  }
  llama_backend_free();
  if (argc == 4) {
    const auto want = std::strtoull(argv[3], nullptr, 10);
    std::error_code ec;
    const auto have = std::filesystem::file_size(argv[2], ec);
    if (ec || have > want) {
      std::fprintf(stderr, "%s is %llu bytes, more than %llu\n", argv[2],
                   static_cast<unsigned long long>(have), static_cast<unsigned long long>(want));
      return 1;
    }
    std::filesystem::resize_file(argv[2], want, ec);
    if (ec) {
      std::fprintf(stderr, "cannot extend %s: %s\n", argv[2], ec.message().c_str());
      return 1;
    }
  }
  return 0;
}
