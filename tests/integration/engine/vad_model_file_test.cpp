// Reading the voice-activity model's file ourselves: a damaged file is refused with a reason
// naming the file, wherever it is damaged, and nothing is read past its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/vad_model_file.h"
#include "engine_test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::enginetest;
using ::testing::HasSubstr;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path write_bytes(const std::string& name, const std::string& bytes) {
  const fs::path path = scratch() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// The window length, the first field after the magic, the model type and the version.
constexpr std::size_t WINDOW_OFFSET = 4 + 4 + 10 + 12;

TEST(VadModelFile, RefusesADamagedFileSayingWhichAndWhy) {
  const std::string good = read_bytes(vad_model());
  ASSERT_EQ(good.size(), 885098u);
  ASSERT_TRUE(VadModel::load(vad_model()));

  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  auto renamed = good;
  const std::string tensor = "_model.decoder.rnn.bias_hh";
  renamed.replace(renamed.find(tensor), tensor.size(), "_model.decoder.rnn.bias_xx");
  // A scalar: no dimensions, the name, one f32.
  const std::string last_bias = "_model.decoder.decoder.2.bias";
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a GGML model file"},
      {"another format", with(0, "RIFF"), "not a GGML model file"},
      {"cut in the header", good.substr(0, 60), "header is cut short"},
      {"windows of 256 samples", with(WINDOW_OFFSET, std::string("\x00\x01\x00\x00", 4)),
       "windows of 256 samples"},
      {"one byte short", good.substr(0, good.size() - 1), "is cut short"},
      {"a byte more", good + '\0', "header is damaged"},
      {"a tensor renamed", renamed, "unknown tensor \"_model.decoder.rnn.bias_xx\""},
      {"a tensor twice", good + good.substr(good.find(last_bias) - 12, 12 + last_bias.size() + 4),
       "repeated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_bytes("damaged-vad.bin", c.bytes);
    const auto model = VadModel::load(path);
    ASSERT_FALSE(model);
    EXPECT_THAT(model.error(), HasSubstr(path.string()));
    EXPECT_THAT(model.error(), HasSubstr(c.why));
    EXPECT_THAT(model.error(), HasSubstr("reinstall Quillet"));
  }

  // Cut anywhere: in every field of the header and of the tensors' headers, and in their data.
  for (std::size_t size = 0; size < good.size(); size += size < 400 ? 1 : 4093) {
    const fs::path path = write_bytes("cut-vad.bin", good.substr(0, size));
    EXPECT_FALSE(VadModel::load(path)) << "cut to " << size << " bytes";
  }
  EXPECT_FALSE(VadModel::load(scratch() / "no-such-model.bin"));
}

}  // namespace
