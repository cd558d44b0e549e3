// The program finds its processor code beside itself, run from the build tree and from a copy
// laid out as installed, and names the file that is gone; a copy of the files planted where a
// library search path, the working folder or the tensor library's own variable points is never
// taken instead. Under an emulated Haswell it runs on the AVX2 code, under an emulated Nehalem
// it refuses with the AVX2 message. Without a display the start-up ends right after it has
// chosen (exit code 101), which is all these runs need.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "testkit.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* AVX2_MESSAGE =
    "This Quillet build requires a CPU with AVX2, which this processor does not have. "
    "Download the compatibility build instead: " QUILLET_COMPAT_HOST "/quillet";

// The program, started as a user would without a display, directly or under `launcher`.
platform::ProcessOutput start(const fs::path& program,
                              const std::vector<std::string>& launcher = {},
                              std::vector<std::pair<std::string, std::string>> env = {},
                              const std::optional<fs::path>& cwd = std::nullopt) {
  env.insert(env.end(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
  platform::ProcessSpec process{.program = program, .extra_env = env, .time_limit = 240s};
  process.working_dir = cwd;
  if (!launcher.empty()) {
    process.program = launcher.front();
    process.args.assign(launcher.begin() + 1, launcher.end());
    process.args.push_back(program.string());
  }
  auto done = platform::run_process(process);
  if (!done) {
    ADD_FAILURE() << "could not start " << program << ": " << done.error();
    return {};
  }
  return *done;
}

std::string said(const platform::ProcessOutput& run) {
  return "exit " + std::to_string(run.exit_code) + ", stderr:\n" + run.err;
}

// This build's install rules, run into a folder of the test's own: the program as a package lays
// it out, under PREFIX/lib/quillet with PREFIX/bin/quillet a link to it.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    auto cmake = platform::find_tool("cmake");
    ASSERT_TRUE(cmake);
    auto done = platform::run_process({.program = *cmake,
                                       .args = {"--install", QUILLET_BUILD_DIR, "--component",
                                                "quillet", "--prefix", prefix_->path().string()},
                                       .time_limit = 120s});
    ASSERT_TRUE(done && done->exit_code == 0) << (done ? done->err : done.error());
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  static fs::path program() { return prefix_->path() / "lib" / "quillet" / "quillet"; }
  static fs::path module(const std::string& tag) {
    return prefix_->path() / "lib" / "quillet" / "processor-code" / ("libggml-cpu-" + tag + ".so");
  }

  IsolatedUserDirs dirs_;
  static inline TempDir* prefix_ = nullptr;
};

std::string chosen_line(const std::string& tag) {
  return "[quillet] speech engine: processor code for " + tag + "\n";
}

// What this machine gets: the line the build tree's program logs.
std::string this_machine(const platform::ProcessOutput& run) {
  const std::string marker = "speech engine: processor code for ";
  const auto at = run.err.find(marker);
  if (at == std::string::npos) {
    return {};
  }
  const auto from = at + marker.size();
  return run.err.substr(from, run.err.find('\n', from) - from);
}

TEST(ProcessorCodeProgram, TheBuildTreesProgramFindsItsCodeBesideItself) {
  IsolatedUserDirs dirs;
  const auto run = start(QUILLET_BINARY);
  EXPECT_EQ(run.exit_code, 101) << said(run);
  EXPECT_FALSE(this_machine(run).empty()) << said(run);
}

TEST_F(Installed, FindsItsCodeThroughTheLinkAndNamesAFileThatIsGone) {
  const auto host = start(QUILLET_BINARY);
  const std::string tag = this_machine(host);
  ASSERT_FALSE(tag.empty()) << said(host);

  for (const fs::path& entry : {program(), prefix_->path() / "bin" / "quillet"}) {
    SCOPED_TRACE(entry.string());
    const auto run = start(entry);
    EXPECT_EQ(run.exit_code, 101) << said(run);
    EXPECT_THAT(run.err, HasSubstr(chosen_line(tag)));
  }

  // The lowest level taken away, with copies of it where a search path would find them.
  TempDir planted;
  const fs::path gone = module("haswell");
  fs::copy_file(gone, planted / gone.filename().string());
  fs::rename(gone, prefix_->path() / "haswell.so.away");
  const auto run = start(program(), {},
                         {{"LD_LIBRARY_PATH", planted.path().string()},
                          {"GGML_BACKEND_PATH", (planted / gone.filename().string()).string()}},
                         planted.path());
  fs::rename(prefix_->path() / "haswell.so.away", gone);
  EXPECT_EQ(run.exit_code, 101) << said(run);
  EXPECT_THAT(run.err,
              HasSubstr("[quillet] speech engine: the processor code file " + gone.string() +
                        " is missing: the program's files are incomplete, install "
                        "Quillet again\n"));
}

TEST_F(Installed, AnEmulatedHaswellRunsTheAvx2CodeAndANehalemIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // What ships is the plain build; under an emulator a sanitizer's start-up alone outlasts the
  // test's limits.
  GTEST_SKIP() << "the emulated processors are tried on the plain build";
#endif
  const auto qemu = platform::find_tool("qemu-x86_64");
  ASSERT_TRUE(qemu) << "qemu-x86_64 (Debian's qemu-user) is not installed";

  const auto haswell = start(program(), {qemu->string(), "-cpu", "Haswell"});
  EXPECT_EQ(haswell.exit_code, 101) << said(haswell);
  EXPECT_THAT(haswell.err, HasSubstr(chosen_line("haswell")));

  const auto nehalem = start(program(), {qemu->string(), "-cpu", "Nehalem"});
  EXPECT_EQ(nehalem.exit_code, 0) << said(nehalem);
  EXPECT_THAT(nehalem.err, HasSubstr(std::string("[quillet] Quillet: ") + AVX2_MESSAGE + "\n"));
  EXPECT_THAT(read_file(dirs_.local() / "quillet" / "setup.log"),
              HasSubstr(std::string("startup blocked: ") + AVX2_MESSAGE));
}

}  // namespace
}  // namespace quillet::testkit
