// The GGUF reading rules on hand-made byte buffers: each case is a file that is right, or wrong in
// exactly one place, and the text the reader must give for it.

#include "normalize/gguf_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gguf_builder.h"

namespace quillet {
namespace {

using testkit::GgufBuilder;
// 2^30, the one limit shared by tensor counts, entry counts, string lengths and array lengths. The
// limit itself is still allowed: the cases use it and the number after it.
constexpr std::uint64_t CAP = 1073741824;

// Gives the reader's error text, or an empty string when the buffer reads, so that good and bad
// files fit in one table.
std::string read_error(const std::string& bytes) {
  GgufMemoryInput input(bytes);
  auto r = read_gguf(input);
  return r ? std::string() : r.error();
}

// One metadata entry holding arrays nested `levels` deep, the innermost holding one u8.
std::string nested_arrays(int levels) {
  GgufBuilder b;
  // The entry's own type is the first array level, so the loop below adds only `levels` - 1 more.
  b.header(0, 1).key("k", GgufBuilder::ARRAY);
  for (int i = 1; i < levels; ++i) {
    // Each level is written as an element type followed by a length of 1. With `levels` at 1 the
    // loop does nothing and the entry is a plain array of one u8.
    b.u32(GgufBuilder::ARRAY).count(1);
  }
  b.u32(GgufBuilder::U8).count(1).u8(7);
  return b.take();
}

// The buffer is given as a function, so it is built when its case runs.
struct Case {
  const char* what;
  std::function<std::string()> bytes;
  // Compared with the whole text, so the numbers inside a message are checked too.
  std::string error;  // empty: the file reads
};

TEST(GgufReader, RulesInTheirOrderWithTheirTexts) {
  const Case cases[] = {
      {"plain magic", [] { return GgufBuilder().header(0, 0).take(); }, ""},
      {"reversed magic, rest still little-endian",
       [] { return GgufBuilder().header(0, 0, "FUGG").take(); }, ""},
      {"unknown magic", [] { return GgufBuilder().header(0, 0, "GGUX").take(); },
       "unknown magic 0x58554747"},
      {"shorter than the magic", [] { return std::string("GG"); }, "failed to fill whole buffer"},
      {"version 4", [] { return GgufBuilder(4).header(0, 0).take(); },
       "gguf: unsupported magic/version Gguf/4"},
      {"version 0", [] { return GgufBuilder(0).header(0, 0).take(); },
       "gguf: unsupported magic/version Gguf/0"},
      {"tensor count at the cap passes it, then needs bytes",
       [] { return GgufBuilder().header(CAP, 0).take(); },
       "gguf: header declares 1073741824 tensors and 0 metadata entries, needs at least "
       "25769803776 bytes, only 0 remaining"},
      {"tensor count past the cap", [] { return GgufBuilder().header(CAP + 1, 0).take(); },
       "gguf: tensor_count 1073741825 exceeds max 1073741824"},
      {"entry count at the cap passes it", [] { return GgufBuilder().header(0, CAP).take(); },
       "gguf: header declares 0 tensors and 1073741824 metadata entries, needs at least "
       "13958643712 bytes, only 0 remaining"},
      {"entry count past the cap", [] { return GgufBuilder().header(0, CAP + 1).take(); },
       "gguf: metadata_kv_count 1073741825 exceeds max 1073741824"},
      // One entry and one tensor of the smallest sizes: exactly 13 + 24 bytes.
      {"header minimum exactly met",
       [] {
         // The smallest entry is an 8-byte key length, a 4-byte type and a 1-byte value: 13. The
         // smallest tensor is an 8-byte name length, a 4-byte dimension count, a 4-byte type and
         // an 8-byte offset: 24. Together they are the 37 bytes that must follow the header.
         return GgufBuilder()
             .header(1, 1)
             .key("", GgufBuilder::U8)
             .u8(1)
             .tensor("", {}, 0, 0)
             .take();
       },
       ""},
      {"header minimum one byte short",
       [] {
         auto s =
             GgufBuilder().header(1, 1).key("", GgufBuilder::U8).u8(1).tensor("", {}, 0, 0).take();
         // Leaves 36 of the 37 bytes. The shortage is reported from the counts in the header,
         // before any entry is read.
         s.pop_back();
         return s;
       },
       "gguf: header declares 1 tensors and 1 metadata entries, needs at least 37 bytes, only 36 "
       "remaining"},
      {"version 1 minimum is 9 + 20",
       [] {
         // Version 1 writes lengths in 4 bytes instead of 8, so the smallest entry is 4 + 4 + 1 =
         // 9 bytes and the smallest tensor 4 + 4 + 4 + 8 = 20.
         auto s =
             GgufBuilder(1).header(1, 1).key("", GgufBuilder::U8).u8(1).tensor("", {}, 0, 0).take();
         s.pop_back();
         return s;
       },
       "gguf: header declares 1 tensors and 1 metadata entries, needs at least 29 bytes, only 28 "
       "remaining"},
      {"string longer than the cap",
       [] { return GgufBuilder().header(0, 1).count(CAP + 1).zeros(8).take(); },
       "gguf: string length 1073741825 exceeds max 1073741824"},
      {"string longer than the file",
       [] { return GgufBuilder().header(0, 1).count(100).zeros(10).take(); },
       "gguf: string length 100 exceeds remaining file bytes 10"},
      {"value type 13", [] { return GgufBuilder().header(0, 1).key("k", 13).zeros(8).take(); },
       "unrecognized value-type 0x00000d"},
      {"array element type 13",
       [] {
         // The array has no elements, so the type has to be refused for itself and not when a
         // first element is read.
         return GgufBuilder().header(0, 1).key("k", GgufBuilder::ARRAY).u32(13).count(0).take();
       },
       "unrecognized value-type 0x00000d"},
      {"64 array levels below the entry", [] { return nested_arrays(64); }, ""},
      {"65 array levels below the entry", [] { return nested_arrays(65); },
       "gguf: value nesting depth exceeds max 64"},
      {"bool 1",
       [] { return GgufBuilder().header(0, 1).key("k", GgufBuilder::BOOL).u8(1).zeros(8).take(); },
       ""},
      {"bool 2",
       [] { return GgufBuilder().header(0, 1).key("k", GgufBuilder::BOOL).u8(2).zeros(8).take(); },
       "unexpected bool value 2"},
      {"bool 2 inside an array",
       [] {
         // The first element is a valid 0, so the error shows that the elements after it are
         // checked as well.
         return GgufBuilder()
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::BOOL)
             .count(2)
             .u8(0)
             .u8(2)
             .take();
       },
       "unexpected bool value 2"},
      {"array longer than the cap",
       [] {
         // No elements follow, so the array is also too long for the file. The text shows that the
         // limit is tested before the remaining bytes.
         return GgufBuilder()
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::U8)
             .count(CAP + 1)
             .take();
       },
       "gguf: array length 1073741825 exceeds max 1073741824"},
      {"1000 u64 with 8000 bytes left",
       [] {
         // 1000 × 8 bytes is exactly what is left, and an exact fit is accepted.
         return GgufBuilder()
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::U64)
             .count(1000)
             .zeros(8000)
             .take();
       },
       ""},
      {"1000 u64 with 7999 bytes left",
       [] {
         // One byte less is refused with the total the array needs, instead of failing at the last
         // element.
         return GgufBuilder()
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::U64)
             .count(1000)
             .zeros(7999)
             .take();
       },
       "gguf: array of 1000 elements needs at least 8000 bytes, only 7999 remaining"},
      {"strings count 8 bytes each at least",
       [] {
         // Even an empty string takes its 8-byte length, so ten of them need 80 bytes. This is a
         // lower bound that can be tested before any string is read.
         return GgufBuilder()
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::STRING)
             .count(10)
             .zeros(79)
             .take();
       },
       "gguf: array of 10 elements needs at least 80 bytes, only 79 remaining"},
      {"arrays count 12 bytes each at least",
       [] {
         // An inner array takes at least a 4-byte element type and an 8-byte length, so ten need
         // 120 bytes.
         return GgufBuilder()
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::ARRAY)
             .count(10)
             .zeros(119)
             .take();
       },
       "gguf: array of 10 elements needs at least 120 bytes, only 119 remaining"},
      {"version 1 strings count 4 bytes",
       [] {
         // With the 4-byte lengths of version 1 the lower bound for ten strings falls to 40 bytes.
         return GgufBuilder(1)
             .header(0, 1)
             .key("k", GgufBuilder::ARRAY)
             .u32(GgufBuilder::STRING)
             .count(10)
             .zeros(39)
             .take();
       },
       "gguf: array of 10 elements needs at least 40 bytes, only 39 remaining"},
      // The file ends right after the dimension count: reading a dimension would say "failed
      // to fill whole buffer" instead.
      {"tensor with 5 dimensions, refused before they are read",
       [] { return GgufBuilder().header(1, 0).str("twelve-chars").u32(5).take(); },
       "gguf: tensor 'twelve-chars' has 5 dimensions, max is 4"},
      {"tensor element type 4",
       [] { return GgufBuilder().header(1, 0).tensor("t", {32}, 4, 0).take(); },
       "unknown dtype for tensor 4"},
      {"tensor element type 30 (BF16)",
       [] { return GgufBuilder().header(1, 0).tensor("t", {32}, 30, 0).take(); }, ""},
      {"file cut inside the tensor directory",
       [] {
         // Each tensor record takes 41 bytes here, so 77 of 82 are left after the cut. That is
         // more than the 2 × 24 the header check asks for, so the failure comes later, inside the
         // second tensor's offset.
         auto s = GgufBuilder()
                      .header(2, 0)
                      .tensor("a", {32, 2}, 0, 0)
                      .tensor("b", {32, 2}, 0, 256)
                      .take();
         s.resize(s.size() - 5);
         return s;
       },
       "failed to fill whole buffer"},
      {"file cut inside a metadata value",
       [] {
         // The second value is declared as 8 bytes but only 4 follow. The two entries take 35
         // bytes, above the minimum of 26, so the header check lets the file through and the read
         // itself fails.
         return GgufBuilder().header(0, 2).kv_u32("a", 1).key("bb", GgufBuilder::U64).u32(0).take();
       },
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    // The case's name is added to a failure, because the loop gives no other hint of which buffer
    // was read.
    EXPECT_EQ(read_error(c.bytes()), c.error) << c.what;
  }
}

TEST(GgufReader, KeepsWhatTheFileSays) {
  GgufBuilder b;
  // The counts are those of the records written, repeats included: five entries with four
  // different keys, and two tensors under one name.
  b.header(2, 5)
      .kv_u32("qwen3.block_count", 28)
      .kv_u32("qwen3.block_count", 2)  // a repeated key keeps its later value
      .kv_str("name", std::string("S1\xff", 3) + std::string(3, '\0'))
      .kv_u32("general.alignment", 64)
      .key("list", GgufBuilder::ARRAY)
      .u32(GgufBuilder::STRING)
      .count(2)
      .str("a")
      .str("bc")
      .tensor("w", {256, 2}, 12, 0)
      .tensor("w", {32}, 0, 64);
  // Taken before the padding, because the expected start of the data is worked out from the end of
  // the directory.
  const std::size_t directory_end = b.size();
  // The data is 192 bytes: the later "w" starts at 64 and takes 32 × 4 = 128. The earlier one
  // would need 288, yet the file reads, since bounds are left to check_gguf_tensor.
  const std::string bytes = b.align(64).zeros(64 + 128).take();

  GgufMemoryInput input(bytes);
  auto content = read_gguf(input);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->version, 3u);
  EXPECT_EQ(content->metadata.at("qwen3.block_count").unsigned_value, 2u);
  // Trailing zeros go, the stray byte becomes U+FFFD.
  EXPECT_EQ(content->metadata.at("name").text, "S1\xEF\xBF\xBD");
  // For an array the number of elements is kept in `length`.
  EXPECT_EQ(content->metadata.at("list").length, 2u);
  // Rounds up to the next multiple of 64, the alignment the file itself declares in place of the
  // default 32.
  EXPECT_EQ(content->data_start, (directory_end + 63) / 64 * 64);
  // The later tensor of the same name wins, just as the later value of a repeated key does.
  EXPECT_EQ(content->tensors.at("w").dims, std::vector<std::uint64_t>{32});
  EXPECT_EQ(content->file_size, bytes.size());
}

TEST(GgufReader, AlignmentOfZeroIsRefusedNotDividedBy) {
  // The alignment is a divisor when the start of the data is rounded up, so a zero has to be
  // caught first.
  auto bytes = GgufBuilder().header(0, 1).kv_u32("general.alignment", 0).take();
  EXPECT_EQ(read_error(bytes), "gguf: general.alignment is 0");
  // Other types, and negative signed values, leave the default of 32.
  auto other =
      GgufBuilder().header(0, 1).key("general.alignment", GgufBuilder::I32).u32(0xffffffffu).take();
  GgufMemoryInput input(other);
  auto content = read_gguf(input);
  ASSERT_TRUE(content);
  // The file is 57 bytes long, which rounds up to 64. The start of the data may thus lie past the
  // end of a file that has no tensors, and that is no error.
  EXPECT_EQ(content->data_start, (other.size() + 31) / 32 * 32);
}

TEST(GgufReader, SystemReadErrorsPassThrough) {
  // Claims a size of 1000 so that no length check speaks first; the first read then fails, and its
  // text must arrive without any addition.
  class Failing final : public GgufInput {
   public:
    std::uint64_t size() const override { return 1000; }
    Result<std::size_t> read_at(std::uint64_t, void*, std::size_t) override {
      return make_error("Input/output error");
    }
  } input;
  auto r = read_gguf(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Input/output error");
}

TEST(GgufReader, TensorChecksNameBlocksAndBounds) {
  // Q4_K (type 12): 256 elements in 144 bytes.
  GgufBuilder b;
  // The whole directory reads even though four of these tensors are unusable: each is judged only
  // when it is asked for by name. Offsets count from the start of the data, which is 288 bytes
  // long.
  b.header(6, 0)
      .tensor("fits", {256, 2}, 12, 0)
      .tensor("odd", {100}, 12, 0)
      .tensor("past_end", {256, 2}, 12, 32)
      .tensor("huge", {1ull << 40, 1ull << 40}, 0, 0)
      .tensor("empty_at_end", {0}, 0, 288)
      .tensor("empty_past_end", {0, 7}, 0, 289);
  // No alignment is declared, so the default of 32 applies. The messages below give offsets in the
  // file, which is why this start is added to them.
  const std::uint64_t data_start = (b.size() + 31) / 32 * 32;
  const std::string bytes = b.align().zeros(288).take();
  GgufMemoryInput input(bytes);
  auto content = read_gguf(input);
  ASSERT_TRUE(content) << content.error();

  auto fits = check_gguf_tensor(*content, "fits");
  ASSERT_TRUE(fits) << fits.error();
  // 256 × 2 = 512 elements are two blocks of 144 bytes, exactly the length of the data, so the
  // tensor ends where the file does.
  EXPECT_EQ(fits->byte_size, 288u);
  EXPECT_EQ(fits->file_offset, data_start);
  auto empty = check_gguf_tensor(*content, "empty_at_end");
  ASSERT_TRUE(empty) << empty.error();
  // A tensor with no elements may start right at the end of the file, as it needs no bytes there.
  EXPECT_EQ(empty->byte_size, 0u);

  // "past_end" starts 32 bytes into the data, leaving 288 - 32 = 256 for its 288. "huge" has 2^80
  // elements, which must be noticed before the product wraps. "empty_past_end" needs nothing but
  // starts one byte beyond the end, and what remains is given as 0, not as a negative or wrapped
  // number.
  struct {
    const char* name;
    std::string error;
  } refused[] = {
      {"missing", "cannot find tensor info for missing"},
      {"odd", "the number of elements 100 is not divisible by the block size 256"},
      {"past_end", "tensor needs 288 bytes at offset " + std::to_string(data_start + 32) +
                       ", only 256 remaining in file"},
      {"huge", "tensor huge declares more elements than fit in 64 bits"},
      {"empty_past_end", "tensor needs 0 bytes at offset " + std::to_string(data_start + 289) +
                             ", only 0 remaining in file"},
  };
  for (const auto& r : refused) {
    auto got = check_gguf_tensor(*content, r.name);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST(GgufReader, DescribesValuesWithTheirType) {
  GgufValue u64;
  u64.type = GgufType::U64;
  // Each type has its own field: unsigned, signed, real or text. The description takes the value
  // from the field that goes with `type`, so a value built by hand must set both.
  u64.unsigned_value = 40960;
  EXPECT_EQ(describe_gguf_value(u64), "U64(40960)");
  GgufValue i32;
  i32.type = GgufType::I32;
  i32.signed_value = -2;
  EXPECT_EQ(describe_gguf_value(i32), "I32(-2)");
  GgufValue f32;
  f32.type = GgufType::F32;
  // The float is shown in short form, not with the extra digits its binary value would have when
  // written out in full.
  f32.real_value = 1e-6f;
  EXPECT_EQ(describe_gguf_value(f32), "F32(1e-06)");
  GgufValue text;
  text.type = GgufType::String;
  // The quote inside the text is escaped, so the end of the value stays clear in a message.
  text.text = "a\"b";
  EXPECT_EQ(describe_gguf_value(text), "String(\"a\\\"b\")");
}

}  // namespace
}  // namespace quillet
