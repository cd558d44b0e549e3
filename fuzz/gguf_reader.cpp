// A model file as a damaged download or a hostile folder may hold it: our reader and the model's
// checks must fail cleanly or pass it, because whatever passes goes to the tensor library, which
// ends the process on bad input. The tensor library itself is never called here.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "normalize/cleanup_weights.h"
#include "normalize/gguf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillet::GgufMemoryInput input(std::string_view(reinterpret_cast<const char*>(data), size));
  auto content = quillet::read_gguf(input);
  if (!content) {
    return 0;
  }
  if (content->file_size != size) {
    std::abort();
  }
  for (const auto& [key, value] : content->metadata) {
    (void)quillet::describe_gguf_value(value);
  }
  for (const auto& [name, info] : content->tensors) {
    auto span = quillet::check_gguf_tensor(*content, name);
    // What passes the check is what the library will read: it must lie inside the file.
    if (span && (span->file_offset > size || span->byte_size > size - span->file_offset)) {
      std::abort();
    }
  }
  (void)quillet::check_cleanup_model(*content);
  return 0;
}
