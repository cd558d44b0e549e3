#include "engine/tensor_library.h"

#include <ggml-cpu.h>

namespace quillet {

void init_tensor_library() {
  ggml_cpu_init();
}

}  // namespace quillet
