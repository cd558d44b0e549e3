#pragma once
// Builds GGUF bytes by hand, for tests that need a container that is exactly right, or wrong in
// exactly one place. Every piece is appended in file order; counts and lengths are written in
// the width of the chosen version (u32 in version 1, u64 later). Nothing is checked: the point is
// to be able to write what a damaged file would hold.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testkit {

class GgufBuilder {
 public:
  enum Type : std::uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    BOOL = 7,
    STRING = 8,
    ARRAY = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12
  };

  explicit GgufBuilder(std::uint32_t version = 3) : version_(version) {}

  // Magic, version and the two counts.
  GgufBuilder& header(std::uint64_t tensors, std::uint64_t entries,
                      std::string_view magic = "GGUF") {
    bytes_.append(magic);
    u32(version_);
    count(tensors);
    count(entries);
    return *this;
  }

  GgufBuilder& u8(std::uint8_t v) { return raw(&v, 1); }
  GgufBuilder& u16(std::uint16_t v) { return raw(&v, 2); }
  GgufBuilder& u32(std::uint32_t v) { return raw(&v, 4); }
  GgufBuilder& u64(std::uint64_t v) { return raw(&v, 8); }
  GgufBuilder& f32(float v) { return raw(&v, 4); }
  GgufBuilder& count(std::uint64_t v) {
    return version_ == 1 ? u32(static_cast<std::uint32_t>(v)) : u64(v);
  }
  GgufBuilder& str(std::string_view s) {
    count(s.size());
    bytes_.append(s);
    return *this;
  }

  // One metadata entry: key and type code; the value follows with the writers above.
  GgufBuilder& key(std::string_view k, std::uint32_t type) {
    str(k);
    return u32(type);
  }
  GgufBuilder& kv_u32(std::string_view k, std::uint32_t v) { return key(k, U32).u32(v); }
  GgufBuilder& kv_u64(std::string_view k, std::uint64_t v) { return key(k, U64).u64(v); }
  GgufBuilder& kv_f32(std::string_view k, float v) { return key(k, F32).f32(v); }
  GgufBuilder& kv_str(std::string_view k, std::string_view v) { return key(k, STRING).str(v); }

  // One directory entry: name, dimensions, element type, offset from the data start.
  GgufBuilder& tensor(std::string_view name, const std::vector<std::uint64_t>& dims,
                      std::uint32_t type, std::uint64_t offset) {
    str(name);
    u32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) {
      count(d);
    }
    u32(type);
    return u64(offset);
  }

  // Zero bytes up to the next multiple of `alignment`: where the tensor data starts.
  GgufBuilder& align(std::size_t alignment = 32) {
    while (bytes_.size() % alignment != 0) {
      bytes_.push_back('\0');
    }
    return *this;
  }
  GgufBuilder& zeros(std::size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  GgufBuilder& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);  // the test hosts are little-endian
    return *this;
  }

  std::uint32_t version_;
  std::string bytes_;
};

}  // namespace quillet::testkit
