#pragma once
// Our own reader of the GGUF container (versions 1 to 3, little-endian) of the clean-up model.
//
// The tensor library's own reader ends the process on some damaged files, so this one reads the
// file first: in one pass, front to back, it yields the metadata, the tensor directory and the
// start of the tensor data, or the first failed rule's text. Every length and count a file
// declares is bounded by what the file really holds before anything is allocated for it, so a
// damaged or hostile file costs memory in proportion to its real size only. Array values are
// checked element by element but kept as their element type and length: nothing the clean-up
// reads is an array.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random_access_file.h"
#include "platform/result.h"

namespace quillet {

// The GGUF value type codes.
enum class GgufType : std::uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

struct GgufValue {
  GgufType type = GgufType::U8;
  std::uint64_t unsigned_value = 0;  // U8 … U64
  std::int64_t signed_value = 0;     // I8 … I64
  double real_value = 0;             // F32, F64 (an F32 converts exactly)
  bool bool_value = false;
  std::string text;  // String: trailing zero bytes dropped, ill-formed UTF-8 replaced
  GgufType element_type = GgufType::U8;  // Array
  std::uint64_t length = 0;              // Array
};

// The value with its type, as "U64(40960)", "F32(0.5)", "String(\"qwen3\")", "Array(U32; 3)".
std::string describe_gguf_value(const GgufValue& value);

struct GgufTensorInfo {
  std::uint32_t element_type = 0;  // a GGML type code that passed the reader's list
  std::vector<std::uint64_t> dims;
  std::uint64_t offset = 0;  // from the tensor-data start
  // Where its directory entry lies in the file, from the name's length to the offset's end.
  std::uint64_t entry_start = 0;
  std::uint64_t entry_end = 0;
};

struct GgufContent {
  std::uint32_t version = 0;
  std::map<std::string, GgufValue, std::less<>> metadata;      // a repeated key: the later one
  std::map<std::string, GgufTensorInfo, std::less<>> tensors;  // a repeated name: the later one
  std::uint64_t data_start = 0;
  std::uint64_t file_size = 0;
  std::uint64_t alignment = 32;
  std::uint64_t directory_start = 0;      // the first tensor entry's position in the file
  std::vector<std::string> tensor_order;  // the directory's names in file order, repeats kept
};

// Where the bytes come from: a file, or a buffer in tests and fuzzing.
class GgufInput {
 public:
  virtual ~GgufInput() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `n` bytes at `offset`; fewer only at the end. A failure carries the system's text.
  virtual Result<std::size_t> read_at(std::uint64_t offset, void* out, std::size_t n) = 0;
};

class GgufMemoryInput final : public GgufInput {
 public:
  explicit GgufMemoryInput(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, void* out, std::size_t n) override;

 private:
  std::string_view bytes_;
};

class GgufFileInput final : public GgufInput {
 public:
  explicit GgufFileInput(platform::RandomAccessFile& file) : file_(file) {}
  std::uint64_t size() const override { return file_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, void* out, std::size_t n) override {
    return file_.read_at(offset, out, n);
  }

 private:
  platform::RandomAccessFile& file_;
};

// Reads the container from the input's start. The failure texts are the rules' own, e.g.
// "unknown magic 0x12345678" or "failed to fill whole buffer".
Result<GgufContent> read_gguf(GgufInput& input);

// The block size and bytes per block of a GGML element type the reader accepts.
struct GgufBlockLayout {
  std::uint64_t elements;
  std::uint64_t bytes;
};
std::optional<GgufBlockLayout> gguf_block_layout(std::uint32_t element_type);

// Where one tensor's bytes lie in the file, once its directory entry passed the checks.
struct GgufTensorSpan {
  std::uint64_t file_offset = 0;
  std::uint64_t byte_size = 0;
};

// Finds `name` in the directory and checks that it holds a whole number of blocks and lies
// within the file. Texts: "cannot find tensor info for {}", "the number of elements {} is not
// divisible by the block size {}", "tensor needs {} bytes at offset {}, only {} remaining in file".
Result<GgufTensorSpan> check_gguf_tensor(const GgufContent& content, std::string_view name);

}  // namespace quillet
