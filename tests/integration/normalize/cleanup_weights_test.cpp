// The weights on the tensor library with the random-weight Qwen3 test model: built after our
// checks, run a few steps, and a damaged copy of the same file refused before the library
// sees it.

#include "normalize/cleanup_weights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  return CleanupWeights::build(*content, path, 2);
}

TEST(CleanupWeights, BuildsAndRunsTheTestModel) {
  auto weights = build_from(QUILLET_TEST_CLEANUP_MODEL_PATH);
  ASSERT_TRUE(weights) << weights.error();
  CleanupWeights& w = **weights;
  EXPECT_EQ(w.vocabulary_rows(), 151936u);

  // The same ids from a cleared cache give the same logits: the clear really starts over.
  const std::vector<std::int32_t> ids = {9707, 11, 1879, 0, 151645};
  auto first = w.forward(ids, 0);
  ASSERT_TRUE(first) << first.error();
  const std::vector<float> before(first->begin(), first->end());
  auto next = w.forward(std::span(ids).subspan(0, 1), 5);
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(w.clear_caches());
  auto again = w.forward(ids, 0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::vector<float>(again->begin(), again->end()), before);
  EXPECT_TRUE(greedy_token(*again));

  // What the library would refuse or assert on is our failure first.
  const std::vector<std::int32_t> outside = {151936};
  EXPECT_FALSE(w.forward(outside, 0));
  EXPECT_FALSE(w.forward(ids, CLEANUP_CONTEXT_POSITIONS - 2));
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

}  // namespace
}  // namespace quillet
