/*
 * Turns the outcome of processor_code() into a log phrase, or passes its error on.
 */
#include "engine/tensor_library.h"

#include "engine/processor_code.h"

namespace quillet {

Result<std::string> init_tensor_library() {
  auto code = processor_code();
  if (!code) {
    return make_error(code.error());
  }
  return "processor code for " + *code;
}

}  // namespace quillet
