/*
 * Parses a GGUF file into its metadata, tensor directory and data start, and works out where a
 * tensor's bytes lie. read_gguf makes a Reader for one pass; its Cursor's position is shared by
 * the parsing steps, so they must run in file order. The version from the header sets the width of
 * later counts, and the first failure ends the pass. Tensor offsets are stored unjudged:
 * check_gguf_tensor tests one tensor at a time, so a misplaced one does not spoil the read.
 */
#include "normalize/gguf_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "text/unicode_text.h"

namespace quillet {

namespace {

// The cap also keeps the size products below from wrapping: 2^30 elements of 12 bytes come to
// 12884901888, far within 64 bits.
constexpr std::uint64_t MAX_COUNT = 1073741824;  // 2^30: tensors, entries, strings, arrays
// Bounds the recursion of Reader::value: the outermost value has depth 0, depth 64 passes and 65
// is refused.
constexpr std::uint32_t MAX_DEPTH = 64;
constexpr std::uint32_t MAX_DIMS = 4;
constexpr std::uint64_t DEFAULT_ALIGNMENT = 32;
constexpr std::size_t BUFFER_BYTES = 1 << 20;

// Reads front to back through a buffer: the directory of a real model holds some 300,000
// small strings, one system call each would be slow. The buffer is allocated once, no larger
// than the file, and never cleared: a refill overwrites what it reads and the valid length says
// where the bytes end (zero-filling a megabyte for every small file made fuzzing crawl).
class Cursor {
 public:
  explicit Cursor(GgufInput& input) : input_(input), size_(input.size()) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

  // Copies what the buffer holds at the position, then reads a large rest directly or refills the
  // buffer and goes round again. On failure `out` may be partly written and the position moved, so
  // the pass cannot go on.
  Status fill(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
        std::size_t at = static_cast<std::size_t>(pos_ - buf_start_);
        std::size_t take = std::min(n, buf_len_ - at);
        std::memcpy(dst, buf_.get() + at, take);
        dst += take;
        n -= take;
        pos_ += take;
        continue;
      }
      if (n >= BUFFER_BYTES) {  // large strings go straight to their buffer
        auto got = input_.read_at(pos_, dst, n);
        if (!got) {
          return make_error(got.error());
        }
        pos_ += *got;
        if (*got < n) {
          return make_error("failed to fill whole buffer");
        }
        return {};
      }
      if (!buf_) {
        // A 300-byte file gets a 300-byte buffer. The lower bound of 1 lets an empty file reach
        // the zero-byte check below.
        buf_capacity_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, 1, BUFFER_BYTES));
        buf_ = std::make_unique_for_overwrite<unsigned char[]>(buf_capacity_);
      }
      // Emptied before the read: should it fail, the buffer may no longer match its old range.
      buf_len_ = 0;
      auto got = input_.read_at(pos_, buf_.get(), buf_capacity_);
      if (!got) {
        return make_error(got.error());
      }
      buf_len_ = *got;
      buf_start_ = pos_;
      // A short refill is fine, as the loop asks again; no bytes at all means the end, and without
      // this check the loop would spin.
      if (*got == 0) {
        return make_error("failed to fill whole buffer");
      }
    }
    return {};
  }

  // Moves over `n` bytes the caller has already found inside the file.
  void skip(std::uint64_t n) { pos_ += n; }

  // Reads one fixed-size number by shifting its bytes into place: 00 A0 00 00 as a u32 gives
  // 0xA000, which is 40960.
  template <class T>
  Result<T> scalar() {
    unsigned char raw[sizeof(T)];
    if (auto s = fill(raw, sizeof(T)); !s) {
      return make_error(s.error());
    }
    // Little-endian whatever the host: assemble the bytes.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bits |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
    }
    // Narrowed to an unsigned number of T's width first, so the copy takes the right bytes on any
    // host and keeps signed and floating bits as they are.
    T value;
    if constexpr (sizeof(T) == 1) {
      auto b = static_cast<std::uint8_t>(bits);
      std::memcpy(&value, &b, 1);
    } else if constexpr (sizeof(T) == 2) {
      auto b = static_cast<std::uint16_t>(bits);
      std::memcpy(&value, &b, 2);
    } else if constexpr (sizeof(T) == 4) {
      auto b = static_cast<std::uint32_t>(bits);
      std::memcpy(&value, &b, 4);
    } else {
      std::memcpy(&value, &bits, 8);
    }
    return value;
  }

 private:
  GgufInput& input_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t buf_capacity_ = 0;
  std::size_t buf_len_ = 0;  // bytes of `buf_` read from the input at `buf_start_`
  std::uint64_t buf_start_ = 0;
};

class Reader {
 public:
  explicit Reader(GgufInput& input) : cur_(input) {}

  Result<GgufContent> run();

 private:
  // Counts and lengths: u32 in version 1, u64 later.
  Result<std::uint64_t> count() {
    if (version_ == 1) {
      auto v = cur_.scalar<std::uint32_t>();
      if (!v) {
        return make_error(v.error());
      }
      return static_cast<std::uint64_t>(*v);
    }
    return cur_.scalar<std::uint64_t>();
  }

  Result<std::string> string();
  Status value(GgufType type, std::uint32_t depth, GgufValue& out);
  Status tensor_entry(GgufContent& content);

  // The fewest bytes one array element can take. For numbers it is the exact size, which skipping
  // relies on; a string has at least its length field, an array its 4-byte type code and its
  // count, 4 + 4 or 4 + 8.
  std::uint64_t min_size(GgufType type) const {
    switch (type) {
      case GgufType::U8:
      case GgufType::I8:
      case GgufType::Bool:
        return 1;
      case GgufType::U16:
      case GgufType::I16:
        return 2;
      case GgufType::U32:
      case GgufType::I32:
      case GgufType::F32:
        return 4;
      case GgufType::U64:
      case GgufType::I64:
      case GgufType::F64:
        return 8;
      case GgufType::String:
        return version_ == 1 ? 4 : 8;
      case GgufType::Array:
        return version_ == 1 ? 8 : 12;
    }
    return 1;
  }

  Cursor cur_;
  std::uint32_t version_ = 0;
};

// Refusing codes above 12 means the cast yields a named GgufType, which the table in type_name
// depends on. Code 13 is reported as 0x00000d.
Result<GgufType> type_code(std::uint32_t code) {
  if (code > 12) {
    return make_error(fmt::format("unrecognized value-type {:#08x}", code));
  }
  return static_cast<GgufType>(code);
}

// Both length checks come before the allocation. Trailing zeros are dropped, so "a" and "a" with a
// zero byte after it end up as the same key or name.
Result<std::string> Reader::string() {
  auto length = count();
  if (!length) {
    return make_error(length.error());
  }
  if (*length > MAX_COUNT) {
    return make_error(fmt::format("gguf: string length {} exceeds max {}", *length, MAX_COUNT));
  }
  if (*length > cur_.remaining()) {
    return make_error(fmt::format("gguf: string length {} exceeds remaining file bytes {}", *length,
                                  cur_.remaining()));
  }
  std::string raw(static_cast<std::size_t>(*length), '\0');
  if (auto s = cur_.fill(raw.data(), raw.size()); !s) {
    return make_error(s.error());
  }
  while (!raw.empty() && raw.back() == '\0') {
    raw.pop_back();
  }
  return utf8_lossy(raw);
}

// Reads one value of `type` at the cursor and sets the fields of that type; the others keep what
// `out` held. Arrays call it again, one level deeper, for elements that need checking.
Status Reader::value(GgufType type, std::uint32_t depth, GgufValue& out) {
  if (depth > MAX_DEPTH) {
    return make_error(fmt::format("gguf: value nesting depth exceeds max {}", MAX_DEPTH));
  }
  out.type = type;
  auto take_unsigned = [&](auto r) -> Status {
    if (!r) {
      return make_error(r.error());
    }
    out.unsigned_value = *r;
    return {};
  };
  auto take_signed = [&](auto r) -> Status {
    if (!r) {
      return make_error(r.error());
    }
    out.signed_value = *r;
    return {};
  };
  switch (type) {
    case GgufType::U8:
      return take_unsigned(cur_.scalar<std::uint8_t>());
    case GgufType::U16:
      return take_unsigned(cur_.scalar<std::uint16_t>());
    case GgufType::U32:
      return take_unsigned(cur_.scalar<std::uint32_t>());
    case GgufType::U64:
      return take_unsigned(cur_.scalar<std::uint64_t>());
    case GgufType::I8:
      return take_signed(cur_.scalar<std::int8_t>());
    case GgufType::I16:
      return take_signed(cur_.scalar<std::int16_t>());
    case GgufType::I32:
      return take_signed(cur_.scalar<std::int32_t>());
    case GgufType::I64:
      return take_signed(cur_.scalar<std::int64_t>());
    case GgufType::F32: {
      auto r = cur_.scalar<float>();
      if (!r) {
        return make_error(r.error());
      }
      out.real_value = *r;
      return {};
    }
    case GgufType::F64: {
      auto r = cur_.scalar<double>();
      if (!r) {
        return make_error(r.error());
      }
      out.real_value = *r;
      return {};
    }
    case GgufType::Bool: {
      auto r = cur_.scalar<std::uint8_t>();
      if (!r) {
        return make_error(r.error());
      }
      if (*r > 1) {
        return make_error(fmt::format("unexpected bool value {}", *r));
      }
      out.bool_value = *r == 1;
      return {};
    }
    case GgufType::String: {
      auto r = string();
      if (!r) {
        return make_error(r.error());
      }
      out.text = std::move(*r);
      return {};
    }
    case GgufType::Array: {
      auto code = cur_.scalar<std::uint32_t>();
      if (!code) {
        return make_error(code.error());
      }
      auto element = type_code(*code);
      if (!element) {
        return make_error(element.error());
      }
      auto length = count();
      if (!length) {
        return make_error(length.error());
      }
      // Must come before the product below, which could wrap for an unbounded length and pass as
      // small.
      if (*length > MAX_COUNT) {
        return make_error(fmt::format("gguf: array length {} exceeds max {}", *length, MAX_COUNT));
      }
      // A lower bound for strings and arrays: in version 3, 3 strings need at least 24 bytes. For
      // numbers it is exact: 10 U32 take 40.
      const std::uint64_t needed = *length * min_size(*element);
      if (needed > cur_.remaining()) {
        return make_error(
            fmt::format("gguf: array of {} elements needs at least {} bytes, only {} remaining",
                        *length, needed, cur_.remaining()));
      }
      out.element_type = *element;
      out.length = *length;
      // Numbers of a fixed size have nothing to check; only their bytes to pass over.
      if (*element != GgufType::Bool && *element != GgufType::String &&
          *element != GgufType::Array) {
        // Skipped elements do not go through value, so its depth rule is applied here: a non-empty
        // array at depth 64 is refused, an empty one passes.
        if (*length > 0 && depth + 1 > MAX_DEPTH) {
          return make_error(fmt::format("gguf: value nesting depth exceeds max {}", MAX_DEPTH));
        }
        cur_.skip(needed);
        return {};
      }
      // One item is reused and then dropped, so memory does not grow with the number of elements.
      GgufValue item;
      for (std::uint64_t i = 0; i < *length; ++i) {
        if (auto s = value(*element, depth + 1, item); !s) {
          return s;
        }
      }
      return {};
    }
  }
  return make_error("unreachable value type");
}

// Reads name, dimension count, dimensions, type and offset, in that order. The dimensions have the
// version's count width; the dimension count and type are 32 bits and the offset 64 in every
// accepted version.
Status Reader::tensor_entry(GgufContent& content) {
  const std::uint64_t entry_start = cur_.position();
  auto name = string();
  if (!name) {
    return make_error(name.error());
  }
  auto n_dims = cur_.scalar<std::uint32_t>();
  if (!n_dims) {
    return make_error(n_dims.error());
  }
  if (*n_dims > MAX_DIMS) {
    return make_error(
        fmt::format("gguf: tensor '{}' has {} dimensions, max is {}", *name, *n_dims, MAX_DIMS));
  }
  GgufTensorInfo info;
  // A tensor without dimensions is accepted; check_gguf_tensor takes it as one element.
  for (std::uint32_t d = 0; d < *n_dims; ++d) {
    auto dim = count();
    if (!dim) {
      return make_error(dim.error());
    }
    info.dims.push_back(*dim);
  }
  auto element = cur_.scalar<std::uint32_t>();
  if (!element) {
    return make_error(element.error());
  }
  // check_gguf_tensor dereferences the layout of a stored type without testing it, so unknown
  // types must stop here.
  if (!gguf_block_layout(*element)) {
    return make_error(fmt::format("unknown dtype for tensor {}", *element));
  }
  info.element_type = *element;
  auto offset = cur_.scalar<std::uint64_t>();
  if (!offset) {
    return make_error(offset.error());
  }
  info.offset = *offset;
  info.entry_start = entry_start;
  // Taken right after the offset, so the entry's last 8 bytes are the offset; gguf_without_tensor
  // rewrites them there.
  info.entry_end = cur_.position();
  content.tensor_order.push_back(*name);
  content.tensors.insert_or_assign(std::move(*name), std::move(info));
  return {};
}

// Follows the container's order: magic, version, counts, metadata, tensor entries. The data start
// comes last, as it depends on where the directory ends.
Result<GgufContent> Reader::run() {
  GgufContent content;
  content.file_size = cur_.remaining();

  auto magic = cur_.scalar<std::uint32_t>();
  if (!magic) {
    return make_error(magic.error());
  }
  // "GGUF" as bytes, and the same four bytes reversed.
  if (*magic != 0x46554747u && *magic != 0x47475546u) {
    return make_error(fmt::format("unknown magic 0x{:08x}", *magic));
  }
  auto version = cur_.scalar<std::uint32_t>();
  if (!version) {
    return make_error(version.error());
  }
  if (*version < 1 || *version > 3) {
    return make_error(fmt::format("gguf: unsupported magic/version Gguf/{}", *version));
  }
  // Must precede the first call of count, which picks its width by this field.
  version_ = content.version = *version;

  auto tensor_count = count();
  if (!tensor_count) {
    return make_error(tensor_count.error());
  }
  if (*tensor_count > MAX_COUNT) {
    return make_error(
        fmt::format("gguf: tensor_count {} exceeds max {}", *tensor_count, MAX_COUNT));
  }
  auto metadata_count = count();
  if (!metadata_count) {
    return make_error(metadata_count.error());
  }
  if (*metadata_count > MAX_COUNT) {
    return make_error(
        fmt::format("gguf: metadata_kv_count {} exceeds max {}", *metadata_count, MAX_COUNT));
  }
  // The smallest metadata entry is an empty key's length, a type code and a 1-byte value: 4 + 4 +
  // 1, or 8 + 4 + 1.
  const std::uint64_t per_entry = version_ == 1 ? 9 : 13;
  // The smallest tensor entry is an empty name's length, a dimension count of 0, the type and the
  // offset: 4 + 4 + 4 + 8, or 8 + 4 + 4 + 8.
  const std::uint64_t per_tensor = version_ == 1 ? 20 : 24;
  // In version 3, 3 entries and 2 tensors need at least 3 * 13 + 2 * 24 = 87 bytes. Both counts
  // are capped by now, so the sum cannot wrap.
  const std::uint64_t needed = *metadata_count * per_entry + *tensor_count * per_tensor;
  if (needed > cur_.remaining()) {
    return make_error(fmt::format(
        "gguf: header declares {} tensors and {} metadata entries, needs at least {} bytes, "
        "only {} remaining",
        *tensor_count, *metadata_count, needed, cur_.remaining()));
  }

  for (std::uint64_t i = 0; i < *metadata_count; ++i) {
    auto key = string();
    if (!key) {
      return make_error(key.error());
    }
    auto code = cur_.scalar<std::uint32_t>();
    if (!code) {
      return make_error(code.error());
    }
    auto type = type_code(*code);
    if (!type) {
      return make_error(type.error());
    }
    GgufValue v;
    if (auto s = value(*type, 0, v); !s) {
      return make_error(s.error());
    }
    content.metadata.insert_or_assign(std::move(*key), std::move(v));
  }

  // The bytes before this position are the header and metadata, which gguf_without_tensor copies
  // as one block.
  content.directory_start = cur_.position();
  for (std::uint64_t i = 0; i < *tensor_count; ++i) {
    if (auto s = tensor_entry(content); !s) {
      return make_error(s.error());
    }
  }

  std::uint64_t alignment = DEFAULT_ALIGNMENT;
  // Integers of up to 32 bits that are not negative are taken; other types, U64 among them, and
  // negative values leave the default of 32.
  if (auto it = content.metadata.find("general.alignment"); it != content.metadata.end()) {
    const GgufValue& a = it->second;
    switch (a.type) {
      case GgufType::U8:
      case GgufType::U16:
      case GgufType::U32:
        alignment = a.unsigned_value;
        break;
      case GgufType::I8:
      case GgufType::I16:
      case GgufType::I32:
        if (a.signed_value >= 0) {
          alignment = static_cast<std::uint64_t>(a.signed_value);
        }
        break;
      default:
        break;
    }
  }
  // A zero would make the remainder below divide by zero.
  if (alignment == 0) {
    return make_error("gguf: general.alignment is 0");
  }
  content.alignment = alignment;
  const std::uint64_t end = cur_.position();
  // An end of 100 with alignment 32 needs 28 bytes and gives 128. The outer remainder turns 32
  // into 0 when the end is already a multiple.
  const std::uint64_t padding = (alignment - end % alignment) % alignment;
  content.data_start = end + padding;
  return content;
}

// Indexed by the type's code, so the names must follow the enum's values: U64, I64 and F64 come
// after Array.
const char* type_name(GgufType t) {
  static constexpr std::array<const char*, 13> NAMES = {"U8",  "I8",  "U16",  "I16",    "U32",
                                                        "I32", "F32", "Bool", "String", "Array",
                                                        "U64", "I64", "F64"};
  return NAMES[static_cast<std::size_t>(t)];
}

}  // namespace

std::string describe_gguf_value(const GgufValue& v) {
  switch (v.type) {
    case GgufType::U8:
    case GgufType::U16:
    case GgufType::U32:
    case GgufType::U64:
      return fmt::format("{}({})", type_name(v.type), v.unsigned_value);
    case GgufType::I8:
    case GgufType::I16:
    case GgufType::I32:
    case GgufType::I64:
      return fmt::format("{}({})", type_name(v.type), v.signed_value);
    case GgufType::F32:
      // Cast back to float for the short form: an F32 of 0.1 would otherwise print as
      // 0.10000000149011612.
      return fmt::format("F32({})", static_cast<float>(v.real_value));
    case GgufType::F64:
      return fmt::format("F64({})", v.real_value);
    case GgufType::Bool:
      return fmt::format("Bool({})", v.bool_value);
    case GgufType::String:
      return fmt::format("String(\"{}\")", escape_for_display(v.text, false));
    case GgufType::Array:
      return fmt::format("Array({}; {})", type_name(v.element_type), v.length);
  }
  return "?";
}

// An offset at or past the end yields 0 bytes, not an error, and testing it first keeps the
// subtraction from wrapping. With 10 bytes held, asking for 4 at offset 8 gives 2.
Result<std::size_t> GgufMemoryInput::read_at(std::uint64_t offset, void* out, std::size_t n) {
  if (offset >= bytes_.size()) {
    return std::size_t{0};
  }
  std::size_t take = std::min<std::uint64_t>(n, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, take);
  return take;
}

Result<GgufContent> read_gguf(GgufInput& input) {
  return Reader(input).run();
}

// Doubles as the list of accepted types: nullopt, as for 4 or 5, makes the Reader refuse the file.
// For type 2, 64 elements are two blocks of 18 bytes, so 36.
std::optional<GgufBlockLayout> gguf_block_layout(std::uint32_t element_type) {
  switch (element_type) {
    case 0:  // F32
      return GgufBlockLayout{1, 4};
    case 1:   // F16
    case 30:  // BF16
      return GgufBlockLayout{1, 2};
    case 2:  // Q4_0
      return GgufBlockLayout{32, 18};
    case 3:  // Q4_1
      return GgufBlockLayout{32, 20};
    case 6:  // Q5_0
      return GgufBlockLayout{32, 22};
    case 7:  // Q5_1
      return GgufBlockLayout{32, 24};
    case 8:  // Q8_0
      return GgufBlockLayout{32, 34};
    case 9:  // Q8_1
      return GgufBlockLayout{32, 36};
    case 10:  // Q2_K
      return GgufBlockLayout{256, 84};
    case 11:  // Q3_K
      return GgufBlockLayout{256, 110};
    case 12:  // Q4_K
      return GgufBlockLayout{256, 144};
    case 13:  // Q5_K
      return GgufBlockLayout{256, 176};
    case 14:  // Q6_K
      return GgufBlockLayout{256, 210};
    case 15:  // Q8_K
      return GgufBlockLayout{256, 292};
    default:
      return std::nullopt;
  }
}

// Goes from dimensions to elements, blocks and bytes, testing each product before it can wrap,
// then places the result after the data start. It reads nothing from the file.
Result<GgufTensorSpan> check_gguf_tensor(const GgufContent& content, std::string_view name) {
  auto it = content.tensors.find(name);
  if (it == content.tensors.end()) {
    return make_error(fmt::format("cannot find tensor info for {}", name));
  }
  const GgufTensorInfo& info = it->second;
  const GgufBlockLayout layout = *gguf_block_layout(info.element_type);
  std::uint64_t elements = 1;
  for (std::uint64_t d : info.dims) {
    // Four dimensions of 65536 would make 2^64: the fourth step finds 2^48 above the limit of 2^48
    // - 1 and fails. A zero dimension skips the division and makes the tensor empty.
    if (d != 0 && elements > std::numeric_limits<std::uint64_t>::max() / d) {
      return make_error(fmt::format("tensor {} declares more elements than fit in 64 bits", name));
    }
    elements *= d;
  }
  // With blocks of 256 elements and 144 bytes, 2560 elements give 10 blocks and 1440 bytes, while
  // 2500 are refused.
  if (elements % layout.elements != 0) {
    return make_error(fmt::format("the number of elements {} is not divisible by the block size {}",
                                  elements, layout.elements));
  }
  const std::uint64_t blocks = elements / layout.elements;
  if (blocks > std::numeric_limits<std::uint64_t>::max() / layout.bytes) {
    return make_error(fmt::format("tensor {} declares more bytes than fit in 64 bits", name));
  }
  GgufTensorSpan span;
  span.byte_size = blocks * layout.bytes;
  span.file_offset = content.data_start + info.offset;
  // Unsigned addition wraps, and the sum is then below the data start: 1024 plus 2^64 - 32 gives
  // 992.
  const bool wrapped = span.file_offset < content.data_start;
  const std::uint64_t left =
      !wrapped && span.file_offset < content.file_size ? content.file_size - span.file_offset : 0;
  // An empty tensor needs no bytes, but its offset must still be in the file: the tensor
  // library refuses one that starts past the end.
  if (wrapped || span.file_offset > content.file_size || span.byte_size > left) {
    return make_error(fmt::format("tensor needs {} bytes at offset {}, only {} remaining in file",
                                  span.byte_size, span.file_offset, left));
  }
  return span;
}

}  // namespace quillet
