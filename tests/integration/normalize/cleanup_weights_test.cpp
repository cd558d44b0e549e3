// The weights on the tensor library with the random-weight Qwen3 test model: built after our
// checks, run a few steps, and a damaged copy of the same file refused before the library
// sees it.

#include "normalize/cleanup_weights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "normalize/gguf_reader.h"
#include "platform/random_access_file.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

Result<std::unique_ptr<CleanupWeights>> build_from(const fs::path& path) {
  auto file = platform::RandomAccessFile::open(path);
  if (!file) {
    return make_error(file.error());
  }
  GgufFileInput input(**file);
  auto content = read_gguf(input);
  if (!content) {
    return make_error("read GGUF: " + content.error());
  }
  return CleanupWeights::build(*content, **file, 2);
}

TEST(CleanupWeights, BuildsAndRunsTheTestModel) {
  auto weights = build_from(QUILLET_TEST_CLEANUP_MODEL_PATH);
  ASSERT_TRUE(weights) << weights.error();
  CleanupWeights& w = **weights;
  EXPECT_EQ(w.vocabulary_rows(), 151936u);

  // The same ids from a cleared cache give the same logits: the clear really starts over.
  const std::vector<std::int32_t> ids = {9707, 11, 1879, 0, 151645};
  auto first = w.forward(ids, 0, {});
  ASSERT_TRUE(first) << first.error();
  const std::vector<float> before(first->begin(), first->end());
  auto next = w.forward(std::span(ids).subspan(0, 1), 5, {});
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(w.clear_caches());
  auto again = w.forward(ids, 0, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::vector<float>(again->begin(), again->end()), before);
  EXPECT_TRUE(greedy_token(*again));

  // A pass whose stop says so after the library's third step ends there with no logits, and takes
  // its positions out of the caches: the same pass at 0 again gives the first logits. A stop that
  // never says so changes nothing.
  ASSERT_TRUE(w.clear_caches());
  int asked = 0;
  auto stopped = w.forward(ids, 0, [&] { return ++asked == 3; });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->empty());
  EXPECT_EQ(asked, 3);
  auto after = w.forward(ids, 0, [] { return false; });
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(std::vector<float>(after->begin(), after->end()), before);

  // What the library would refuse or assert on is our failure first.
  const std::vector<std::int32_t> outside = {151936};
  EXPECT_FALSE(w.forward(outside, 0, {}));
  EXPECT_FALSE(w.forward(ids, CLEANUP_CONTEXT_POSITIONS - 2, {}));
}

TEST(CleanupWeights, ADamagedCopyIsRefusedBeforeTheLibrary) {
  testkit::TempDir dir;
  const fs::path copy = dir / "cut.gguf";
  // The real content ends well before the padding; cut inside the tensor data.
  auto file = platform::RandomAccessFile::open(QUILLET_TEST_CLEANUP_MODEL_PATH);
  ASSERT_TRUE(file);
  GgufFileInput input(**file);
  auto content = read_gguf(input);
  ASSERT_TRUE(content) << content.error();
  const std::uint64_t cut = content->data_start + 1000;
  std::string head(cut, '\0');
  ASSERT_TRUE((*file)->read_at(0, head.data(), head.size()));
  testkit::write_file(copy, head);
  auto refused = build_from(copy);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("tensor needs ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" remaining in file")) << refused.error();
}

void put_u64(std::string& bytes, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    bytes[at + i] = static_cast<char>(v >> (8 * i));
  }
}

std::string u32_bytes(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(v >> (8 * i));
  }
  return out;
}

std::string u64_bytes(std::uint64_t v) {
  std::string out(8, '\0');
  put_u64(out, 0, v);
  return out;
}

std::vector<float> first_logits(CleanupWeights& w) {
  const std::vector<std::int32_t> ids = {9707, 11, 1879, 0, 151645};
  auto logits = w.forward(ids, 0, {});
  EXPECT_TRUE(logits) << logits.error();
  return logits ? std::vector<float>(logits->begin(), logits->end()) : std::vector<float>();
}

// An "output.weight" that cannot be read is passed over: the embedding serves as the output
// projection, exactly as in a file without one. The copy here adds one to the test model (which
// has none) whose bytes lie past the end of the file.
TEST(CleanupWeights, AnOutputProjectionThatCannotBeReadGivesWayToTheEmbedding) {
  auto file = platform::RandomAccessFile::open(QUILLET_TEST_CLEANUP_MODEL_PATH);
  ASSERT_TRUE(file);
  GgufFileInput input(**file);
  auto content = read_gguf(input);
  ASSERT_TRUE(content) << content.error();
  ASSERT_FALSE(content->tensors.contains("output.weight"));
  const std::string& last_name = content->tensor_order.back();
  const GgufTensorInfo& last = content->tensors.at(last_name);
  auto last_span = check_gguf_tensor(*content, last_name);
  ASSERT_TRUE(last_span);
  const std::uint64_t align = content->alignment;
  auto pad = [&](std::uint64_t n) { return (n + align - 1) / align * align; };

  std::string bytes(static_cast<std::size_t>(last.entry_end), '\0');
  ASSERT_TRUE((*file)->read_at(0, bytes.data(), bytes.size()));
  put_u64(bytes, 8, content->tensor_order.size() + 1);
  const std::string name = "output.weight";
  bytes += u64_bytes(name.size()) + name + u32_bytes(2) + u64_bytes(64) + u64_bytes(151936) +
           u32_bytes(1) + u64_bytes(pad(last.offset + last_span->byte_size));
  bytes.resize(static_cast<std::size_t>(pad(bytes.size())), '\0');
  std::string data(
      static_cast<std::size_t>(last_span->file_offset + last_span->byte_size - content->data_start),
      '\0');
  ASSERT_TRUE((*file)->read_at(content->data_start, data.data(), data.size()));
  testkit::TempDir dir;
  const fs::path copy = dir / "cut-output.gguf";
  testkit::write_file(copy, bytes + data);

  auto with_cut_output = build_from(copy);
  ASSERT_TRUE(with_cut_output) << with_cut_output.error();
  auto without_output = build_from(QUILLET_TEST_CLEANUP_MODEL_PATH);
  ASSERT_TRUE(without_output) << without_output.error();
  EXPECT_EQ((*with_cut_output)->vocabulary_rows(), 151936u);
  EXPECT_EQ(first_logits(**with_cut_output), first_logits(**without_output));
}

}  // namespace
}  // namespace quillet
