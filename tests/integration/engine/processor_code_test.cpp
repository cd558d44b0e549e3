// The tensor library's processor code: found beside the test binary (as beside the program, in
// the build tree), the best level for this processor registered, and a damaged set of files
// refused with the file it names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/processor_code.h"
#include "platform/executable_path.h"
#include "testkit.h"

using namespace quillet;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

fs::path own_dir() {
  return platform::executable_path()->parent_path() / PROCESSOR_CODE_FOLDER;
}

// The processor's features as the kernel lists them.
std::set<std::string> kernel_flags() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  return {};
}

// Each level, the kernel's names of what it needs and its rank: the tensor library's variant
// list and the weights its score gives each feature, written out from its sources.
struct Level {
  const char* tag;
  std::vector<const char*> flags;
  int rank;
};
const std::vector<const char*> BASE = {"sse4_2", "avx", "f16c", "fma", "avx2", "bmi2"};
constexpr int BASE_RANK = 1 + 2 + 4 + 8 + 16 + 32;
constexpr int AVX512 = 128, VBMI = 256, BF16 = 512, VNNI = 1024, AMX_INT8 = 2048, AVX_VNNI = 64;
std::vector<Level> levels() {
  auto with = [](std::vector<const char*> more) {
    std::vector<const char*> all = BASE;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<const char*> v4 = {"avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw"};
  auto v4_with = [&](std::vector<const char*> more) {
    std::vector<const char*> all = v4;
    all.insert(all.end(), more.begin(), more.end());
    return with(all);
  };
  return {
      {"haswell", BASE, BASE_RANK},
      {"skylakex", with(v4), BASE_RANK + AVX512},
      {"cannonlake", v4_with({"avx512vbmi"}), BASE_RANK + AVX512 + VBMI},
      {"cascadelake", v4_with({"avx512_vnni"}), BASE_RANK + AVX512 + VNNI},
      {"icelake", v4_with({"avx512vbmi", "avx512_vnni"}), BASE_RANK + AVX512 + VBMI + VNNI},
      {"cooperlake", v4_with({"avx512_vnni", "avx512_bf16"}), BASE_RANK + AVX512 + VNNI + BF16},
      {"zen4", v4_with({"avx512vbmi", "avx512_vnni", "avx512_bf16"}),
       BASE_RANK + AVX512 + VBMI + VNNI + BF16},
      {"alderlake", with({"avx_vnni"}), BASE_RANK + AVX_VNNI},
      {"sapphirerapids",
       v4_with({"avx512vbmi", "avx512_vnni", "avx512_bf16", "amx_tile", "amx_int8"}),
       BASE_RANK + AVX512 + VBMI + VNNI + BF16 + AMX_INT8},
  };
}

// A folder holding links to the modules beside this binary.
void link_modules(const fs::path& dir) {
  for (const auto& level : processor_code_levels()) {
    const std::string file = processor_code_file_name(level.tag);
    fs::create_symlink(fs::canonical(own_dir() / file), dir / file);
  }
}

}  // namespace

TEST(ProcessorCode, TheBestLevelTheKernelListsIsRegisteredFromBesideTheBinary) {
  std::vector<std::string> built;
  for (const auto& level : processor_code_levels()) {
    built.emplace_back(level.tag);
  }
  std::vector<std::string> expected;
  for (const auto& level : levels()) {
    expected.emplace_back(level.tag);
  }
  std::sort(built.begin(), built.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(built, expected);

  const auto flags = kernel_flags();
  ASSERT_FALSE(flags.empty());
  std::string best;
  int best_rank = 0;
  for (const auto& level : levels()) {
    bool runs = true;
    for (const char* flag : level.flags) {
      runs = runs && flags.count(flag) == 1;
    }
    if (runs && level.rank > best_rank) {
      best_rank = level.rank;
      best = level.tag;
    }
  }
  const auto code = processor_code();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, best);
  // The same choice from another folder holding the same files.
  testkit::TempDir dir;
  link_modules(dir.path());
  const auto choice = choose_processor_code(dir.path(), processor_code_levels());
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->tag, best);
  EXPECT_EQ(choice->path, dir.path() / processor_code_file_name(best));
}

// Whichever module is damaged, the choice fails and names it: the program's files are incomplete.
TEST(ProcessorCode, AMissingOrForeignFileIsNamed) {
  struct Case {
    const char* what;
    const char* tag;
    // Puts the damaged file at `path` (the module's link is gone already).
    void (*damage)(const fs::path& path);
    const char* says;
  };
  const Case cases[] = {
      {"missing", "icelake", [](const fs::path&) {},
       "is missing: the program's files are "
       "incomplete, install Quillet again"},
      {"not a loadable module", "haswell",
       [](const fs::path& path) { testkit::write_file(path, "not a module\n"); },
       "could not be loaded: "},
      {"a library that is not processor code", "zen4",
       [](const fs::path& path) { fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", path); },
       "is not processor code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    link_modules(dir.path());
    const fs::path path = dir.path() / processor_code_file_name(c.tag);
    fs::remove(path);
    c.damage(path);
    const auto choice = choose_processor_code(dir.path(), processor_code_levels());
    ASSERT_FALSE(choice);
    EXPECT_THAT(choice.error(),
                HasSubstr("the processor code file " + path.string() + " " + c.says));
  }
}
