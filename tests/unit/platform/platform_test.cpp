/*
 * Exercises the platform layer mostly against the running system: real child processes, temporary
 * folders, environment variables, the open-file limit and the kernel's own reports. The parsers
 * for huge pages and CPU times also get fixed texts, so their results do not depend on the
 * machine. Two ways of reporting failure meet here. File operations return an error that is false
 * on success, so EXPECT_FALSE around a write means that it worked, while the process calls return
 * a result whose `ok()` is true on success.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/cpu_times.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_limit.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/huge_pages.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::platform;
using quillet::testkit::ScopedEnv;
using quillet::testkit::TempDir;

// The result is unsigned, so a time before 1970 has to be held at 0; one second before the epoch
// would otherwise wrap to a huge number. The last check would catch a clock read in seconds, which
// would be about a thousand times too small.
TEST(Clock, UnixMillisecondsAndTheClockBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_ms(WallTime{}), 0u);
  EXPECT_EQ(unix_ms(WallTime{} + milliseconds(1'700'000'000'123)), 1'700'000'000'123u);
  // Sub-millisecond parts are dropped, not rounded.
  EXPECT_EQ(unix_ms(WallTime{} + microseconds(5'999)), 5u);
  EXPECT_EQ(unix_ms(WallTime{} - seconds(1)), 0u);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

// A value that is not valid UTF-8 gives the same answer as a missing variable, so a caller cannot
// tell the two apart. The last sample is a four-byte character, U+1F3A4, which has to pass.
TEST(Env, InvalidUtf8ReadsAsUnset) {
  ScopedEnv env("QUILLET_TEST_VAR", std::string("caf\xC3\xA9"));
  EXPECT_EQ(env_var("QUILLET_TEST_VAR"), "caf\xC3\xA9");
  env.set("QUILLET_TEST_VAR", std::string("bad\xFF"));
  EXPECT_EQ(env_var("QUILLET_TEST_VAR"), std::nullopt);
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xA4"));
}

// True is returned both when the variable was written and when an existing value was kept, so the
// result does not tell which of the two happened. An empty value counts as set and is not
// replaced.
TEST(Env, SetUnlessSetKeepsWhatIsThereEvenEmpty) {
  ScopedEnv env("QUILLET_TEST_VAR", std::nullopt);
  EXPECT_TRUE(set_env_var_unless_set("QUILLET_TEST_VAR", "4"));
  EXPECT_EQ(env_var("QUILLET_TEST_VAR"), "4");
  env.set("QUILLET_TEST_VAR", std::string(""));
  EXPECT_TRUE(set_env_var_unless_set("QUILLET_TEST_VAR", "4"));
  EXPECT_EQ(env_var("QUILLET_TEST_VAR"), "");
}

// The two folders are looked up separately: local data from LOCALAPPDATA, then XDG_DATA_HOME, then
// `.local/share` under HOME; roaming data from APPDATA, then XDG_CONFIG_HOME, then `.config` under
// HOME. The test removes the sources from the top down, so each step shows the next one taking
// over.
TEST(Folders, WindowsVariablesWinThenXdgThenHome) {
  ScopedEnv env;
  env.set("LOCALAPPDATA", "/tmp/la");
  env.set("APPDATA", "/tmp/ra");
  env.set("XDG_DATA_HOME", "/tmp/xd");
  env.set("XDG_CONFIG_HOME", "/tmp/xc");
  env.set("HOME", "/home/u");
  EXPECT_EQ(local_app_data_base(), fs::path("/tmp/la"));
  EXPECT_EQ(roaming_app_data_base(), fs::path("/tmp/ra"));
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("APPDATA", std::nullopt);
  EXPECT_EQ(local_app_data_base(), fs::path("/tmp/xd"));
  EXPECT_EQ(roaming_app_data_base(), fs::path("/tmp/xc"));
  // A relative XDG value is not a base folder.
  env.set("XDG_DATA_HOME", "rel");
  // The two fallbacks to HOME are reached in different ways, one past a relative value and one
  // past a missing variable.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(local_app_data_base(), fs::path("/home/u/.local/share"));
  EXPECT_EQ(roaming_app_data_base(), fs::path("/home/u/.config"));
  // With no source left there is no folder, and a caller has to handle the empty answer; no
  // default path is made up.
  env.set("HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(local_app_data_base(), std::nullopt);
  EXPECT_EQ(roaming_app_data_base(), std::nullopt);
}

TEST(Folders, DownloadsFromUserDirsElseHome) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  // Unset so that the settings are looked for under the temporary HOME and not in the
  // configuration folder of whoever runs the test.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(downloads_dir(), dir / "Downloads");
  testkit::write_file(dir / ".config/user-dirs.dirs",
                      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // The file is read again on this second call, so the earlier answer is not kept. `$HOME` inside
  // the quoted value is expanded, and the comment line is passed over.
  EXPECT_EQ(downloads_dir(), dir / "Fetched");
}

// `printf` repeats its format for as long as arguments remain, so "%s|" marks where each argument
// ends. Three fields prove that "a b" stayed in one piece and that neither `$HOME` nor the
// semicolon meant anything on the way.
TEST(Process, RunsAnArgumentVectorWithoutAShell) {
  auto sh = find_tool("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  // The argument reaches the program verbatim: no expansion, no word splitting.
  auto r = run_process({.program = *find_tool("printf"), .args = {"%s|", "a b", "$HOME", ";ls"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "a b|$HOME|;ls|");
  EXPECT_EQ(r->exit_code, 0);

  // A program that ran and failed is still an `ok` result: the exit code tells the failure, and
  // the error stream is kept apart from the output.
  auto fail = run_process({.program = *sh, .args = {"-c", "echo oops >&2; exit 3"}});
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ(fail->exit_code, 3);
  EXPECT_EQ(fail->err, "oops\n");
}

// The callback sees the output as it comes, and the full text is still in the result afterwards.
// The pieces may be cut at any point, so they are joined before they are compared.
TEST(Process, EnvironmentWorkingFolderAndStreaming) {
  TempDir dir;
  std::string streamed;
  auto r = run_process({.program = *find_tool("sh"),
                        .args = {"-c", "pwd; echo \"$QUILLET_X\""},
                        .working_dir = dir.path(),
                        .extra_env = {{"QUILLET_X", "42"}},
                        .on_stdout = [&](std::string_view s) { streamed += s; }});
  ASSERT_TRUE(r.ok());
  // `pwd` may print the path with links resolved, so the expected folder is made canonical first;
  // a temporary folder behind a link would not match otherwise.
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n42\n");
  EXPECT_EQ(streamed, r->out);
}

// Running out of time is no start failure: the result is `ok`, with `timed_out` set and the signal
// that ended the child. The bound of 20 seconds leaves room for a slow machine yet stays below the
// 30 the child would sleep.
TEST(Process, TimeLimitKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({.program = *find_tool("sleep"),
                        .args = {"30"},
                        .time_limit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_NE(r->signal, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Process, AWatchedChildsWaitEndsWithTheChild) {
  TempDir dir;
  const fs::path log = dir / "log";
  std::ofstream(log).close();
  // An hour-long wait that returns proves the wake-up comes from the child's end.
  auto quick = WatchedChild::start({.program = *find_tool("sh"), .args = {"-c", "exit 7"}}, log);
  ASSERT_TRUE(quick.ok()) << quick.error();
  quick->wait_for(std::chrono::hours(1));
  // `poll` answers on two levels. The outer result tells whether asking worked; the inner value is
  // the exit code once the child has ended and empty while it still runs, as the sleeping child
  // shows further down.
  auto ended = quick->poll();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, std::optional<int>(7));

  auto slow = WatchedChild::start({.program = *find_tool("sleep"), .args = {"60"}}, log);
  ASSERT_TRUE(slow.ok()) << slow.error();
  slow->wait_for(std::chrono::milliseconds(20));
  auto running = slow->poll();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, std::nullopt);
}

// Given two paths, the child's output and errors go to separate files; the later children here get
// one path. Both files are appended to: the line written beforehand survives, and the later
// children add to the output already there. `end_signal` is 0 after an ordinary exit, and
// otherwise the number of the signal that ended the child.
TEST(Process, AWatchedChildsStreamsCanGoApartAndItsEndTellsTheSignal) {
  TempDir dir;
  const fs::path out = dir / "out";
  const fs::path err = dir / "err";
  std::ofstream(out).close();
  std::ofstream(err) << "earlier\n";
  auto both = WatchedChild::start(
      {.program = *find_tool("sh"), .args = {"-c", "echo data; echo said >&2; echo more"}}, out,
      err);
  ASSERT_TRUE(both.ok()) << both.error();
  both->wait_for(std::chrono::hours(1));
  ASSERT_TRUE(both->poll().ok());
  EXPECT_EQ(both->end_signal(), 0);
  // Once the end has been seen there is no process id to hand out. The system may give the old
  // number to another process, so it must not be signalled any more.
  EXPECT_EQ(both->pid(), -1);
  EXPECT_EQ(testkit::read_file(out), "data\nmore\n");
  EXPECT_EQ(testkit::read_file(err), "earlier\nsaid\n");

  // Asked to end, a child that cleans up first does so; one that ignores it is killed.
  auto polite = WatchedChild::start(
      {.program = *find_tool("sh"),
       .args = {"-c",
                "trap 'echo cleaned; exit 3' TERM; echo ready; while :; do sleep 0.05; done"}},
      out);
  ASSERT_TRUE(polite.ok()) << polite.error();
  // Its trap is set once it has said so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Without this wait the request could arrive before the shell has set its trap, and the child
  // would die of SIGTERM instead of exiting with 3. The deadline keeps a child that says nothing
  // from hanging the test.
  while (testkit::read_file(out).find("ready") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Serves as a short pause that ends early if the child does. The shell runs its trap between
    // commands, so its own sleeps of 0.05 seconds keep the answer quick.
    polite->wait_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(polite->ask_to_end());
  polite->wait_for(std::chrono::hours(1));
  auto polite_end = polite->poll();
  ASSERT_TRUE(polite_end.ok());
  EXPECT_EQ(*polite_end, std::optional<int>(3));
  EXPECT_EQ(polite->end_signal(), 0);
  EXPECT_NE(testkit::read_file(out).find("cleaned"), std::string::npos);
  // Asking a child that has already ended gives false, so the result tells whether there was still
  // something to ask.
  EXPECT_FALSE(polite->ask_to_end());

  // `sleep` has no handler for the request, so the signal itself ends it and is reported, unlike
  // the shell above, which caught it and left with an exit code.
  auto plain = WatchedChild::start({.program = *find_tool("sleep"), .args = {"60"}}, out);
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(plain->ask_to_end());
  plain->wait_for(std::chrono::hours(1));
  ASSERT_TRUE(plain->poll().ok());
  EXPECT_EQ(plain->end_signal(), SIGTERM);

  auto stubborn = WatchedChild::start({.program = *find_tool("sleep"), .args = {"60"}}, out);
  ASSERT_TRUE(stubborn.ok()) << stubborn.error();
  // Returns after the child is gone, so the signal can be read straight away with no `poll` in
  // between.
  stubborn->kill_and_wait();
  EXPECT_EQ(stubborn->end_signal(), SIGKILL);
}

// A program that cannot be started gives an error and not an exit code, and the message holds the
// path that was tried. A relative program path is refused; `find_tool` supplies an absolute one,
// or nothing when the name is unknown.
TEST(Process, StartFailuresAreErrors) {
  EXPECT_FALSE(run_process({.program = "relative/tool"}).ok());
  auto missing = run_process({.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/tool"), std::string::npos);
  EXPECT_EQ(find_tool("no-such-tool-quillet"), std::nullopt);
}

TEST(SystemInfo, PlausibleFacts) {
  EXPECT_GE(logical_cores(), 1u);
  EXPECT_GE(physical_cores(), 1u);
  EXPECT_LE(physical_cores(), logical_cores());
  // 64u << 20 is 67,108,864 bytes, or 64 MiB: low enough for a small machine, yet high enough to
  // catch a total given in kilobytes or pages on an ordinary one.
  EXPECT_GT(total_memory_bytes(), 64u << 20);
  EXPECT_LE(available_memory_bytes(), total_memory_bytes());
  // The build machine compiles the inference libraries for AVX2, so it must have it.
  EXPECT_TRUE(cpu_has_avx2());
}

// The kernel reads the same feature words and clears those whose registers it does not save, so
// its flag list is an independent reading of every bit the probe knows.
TEST(SystemInfo, ExtensionsAgreeWithTheKernel) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    // `rfind` with position 0 looks at the start of the line alone, so it is a prefix test and a
    // line with "flags" further on does not count.
    if (line.rfind("flags", 0) != 0) {
      continue;
    }
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
      flags.insert(word);
    }
    // The file repeats the list for each processor; the first one is enough.
    break;
  }
  // An empty set would make every extension look absent, and the comparisons would then say
  // nothing about the probe.
  ASSERT_FALSE(flags.empty());
  // Left the name our probe takes, right the kernel's spelling, which differs for some: "bmi" is
  // "bmi1" there, and "avx512vnni" has an underscore.
  const std::pair<const char*, const char*> names[] = {
      {"avx", "avx"},
      {"avx2", "avx2"},
      {"fma", "fma"},
      {"f16c", "f16c"},
      {"bmi", "bmi1"},
      {"bmi2", "bmi2"},
      {"avxvnni", "avx_vnni"},
      {"avx512f", "avx512f"},
      {"avx512bw", "avx512bw"},
      {"avx512vl", "avx512vl"},
      {"avx512dq", "avx512dq"},
      {"avx512cd", "avx512cd"},
      {"avx512vnni", "avx512_vnni"},
      {"avx512bf16", "avx512_bf16"},
      {"avx512vbmi", "avx512vbmi"},
      {"avx512vbmi2", "avx512_vbmi2"},
      {"avx512ifma", "avx512ifma"},
      {"avx512bitalg", "avx512_bitalg"},
      {"avx512vpopcntdq", "avx512_vpopcntdq"},
  };
  // Compares both answers for equality, so on a machine without AVX-512 those rows still check
  // that the probe says no.
  for (const auto& [ours, kernels] : names) {
    EXPECT_EQ(cpu_supports(ours), flags.count(kernels) == 1) << ours;
  }
  EXPECT_EQ(cpu_has_avx2(), flags.count("avx2") == 1);
  EXPECT_FALSE(cpu_supports("no-such-extension"));
}

// The error carries the stage that failed and the system's code. In both failing cases what stood
// at the target is still there: the temporary file takes the new bytes first, and the target is
// replaced in one step afterwards.
TEST(AtomicFile, ReplacesWholeAndReportsTheStage) {
  TempDir dir;
  auto target = dir / "a.json";
  auto tmp = dir / "a.json.tmp";
  testkit::write_file(target, "old");
  EXPECT_FALSE(write_file_atomic(target, tmp, "new"));
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_FALSE(fs::exists(tmp));

  fs::create_directory(tmp);  // the temporary file cannot be written
  auto e = write_file_atomic(target, tmp, "newer");
  EXPECT_EQ(e.stage, AtomicWriteError::Stage::write);
  EXPECT_EQ(error_text(e.code), "Is a directory");
  EXPECT_EQ(testkit::read_file(target), "new");
  fs::remove(tmp);

  // A folder in the file's place cannot be renamed over: refused before a temporary file is
  // left behind for nothing.
  fs::remove(target);
  // The folder is given something inside, so the last check can tell that it was left whole and
  // not emptied or replaced.
  fs::create_directories(target / "x");
  e = write_file_atomic(target, tmp, "newest");
  EXPECT_EQ(e.stage, AtomicWriteError::Stage::replace);
  EXPECT_EQ(error_text(e.code), "Is a directory");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_directory(target / "x"));
}

// Something planted at either name (a link to a file elsewhere, a FIFO no one reads): the write
// neither goes through the link nor waits, the file ends up a regular file of its own with the
// mode asked for, and the file elsewhere is untouched.
TEST(AtomicFile, ALinkOrAFifoAtEitherNameIsNeitherFollowedNorWaitedOn) {
  struct Case {
    const char* what;
    bool at_tmp;
    bool fifo;
  };
  for (const Case c : {Case{"a link at the temporary name", true, false},
                       Case{"a FIFO at the temporary name", true, true},
                       Case{"a link at the file's name", false, false},
                       Case{"a FIFO at the file's name", false, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto target = dir / "a.json";
    const auto tmp = dir / "a.json.tmp";
    const auto outside = dir / "outside";
    testkit::write_file(outside, "theirs");
    const auto planted = c.at_tmp ? tmp : target;
    if (c.fifo) {
      // Opening a FIFO for writing ordinarily waits until someone opens it for reading. Nobody
      // does here, so a write that simply opened the name would hang the test.
      ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
    } else {
      fs::create_symlink(outside, planted);
    }
    EXPECT_FALSE(write_file_atomic(target, tmp, "ours", 0600));
    // Asked before the next check, because `is_regular_file` follows links and would also accept a
    // link to the file outside.
    EXPECT_FALSE(fs::is_symlink(target));
    ASSERT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(testkit::read_file(target), "ours");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // `symlink_status` looks at the name itself, so even a link left behind with nothing at its
    // other end would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(testkit::read_file(outside), "theirs");
  }
}

TEST(FileServices, AWholeFileReadOfAFolderOrAMissingFileIsNothing) {
  TempDir dir;
  testkit::write_file(dir / "a.json", "{}");
  // The cap of 2 is exactly the size of "{}", so a file that just reaches the cap is still read.
  EXPECT_EQ(read_whole_file(dir / "a.json", 2), "{}");
  EXPECT_EQ(read_whole_file(dir / "missing.json", 2), std::nullopt);
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(read_whole_file(dir / "folder.json", 2), std::nullopt);
}

// Whatever stands in a file's place is refused at once, with a log line naming it, and left
// where it is: a FIFO with no writer is not waited for, a link to an endless device is not read,
// a file past the cap is not read either.
TEST(FileServices, OnlyRegularFilesUpToTheCapAreRead) {
  // The cap is 100 bytes throughout, and the two plain files lie on either side of it: 101 bytes
  // are refused and 100 are read. The link leads to a device that would deliver zeros without end,
  // so what it points to must be judged before any reading starts.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_directory(dir / "folder.json");
  testkit::write_file(dir / "big.json", std::string(101, ' '));
  testkit::write_file(dir / "fits.json", std::string(100, ' '));
  const struct {
    const char* name;
    std::error_code error;
    std::string logged;
  } cases[] = {
      {"fifo.json", make_error_code(file_refusal::not_a_regular_file),
       "is a device or a pipe, not a file — it was left as it is and not read"},
      {"zero.json", make_error_code(file_refusal::not_a_regular_file),
       "is a device or a pipe, not a file — it was left as it is and not read"},
      {"folder.json", std::make_error_code(std::errc::is_a_directory),
       "is a folder, not a file — it was left as it is and not read"},
      {"big.json", make_error_code(file_refusal::too_large),
       "is larger than 100 bytes, more than any such file holds — it was left as it is and not "
       "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error is captured around this one call, and the comparison below covers the whole
    // text. A second log line would fail the test just as a missing one would.
    testing::internal::CaptureStderr();
    const FileRead read = read_file(dir / c.name, 100);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.state, FileRead::State::failed);
    EXPECT_EQ(read.error, c.error);
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_EQ(logged, "[quillet] " + (dir / c.name).string() + " " + c.logged + "\n");
    // Looks at the name without following it, so for the link it is the link that must still be
    // there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / c.name)));
  }
  EXPECT_EQ(error_text(make_error_code(file_refusal::not_a_regular_file)),
            "it is not a regular file");
  const FileRead fits = read_file(dir / "fits.json", 100);
  EXPECT_EQ(fits.state, FileRead::State::read);
  EXPECT_EQ(fits.bytes, std::string(100, ' '));
}

// Appends, writes in place, reads back and shortens, as the recording and the log use them.
TEST(File, AppendWriteAtReadAtTruncate) {
  TempDir dir;
  const auto path = dir / "f.bin";
  EXPECT_FALSE(append_to_file(path, "abc"));  // created when missing
  EXPECT_FALSE(append_to_file(path, "def"));  // and appended to, never overwritten
  EXPECT_EQ(testkit::read_file(path), "abcdef");

  File file;
  // Opens without shortening the file. From "abcdef", the two bytes at offset 1 give "aXYdef", and
  // cutting to 4 leaves "aXYd".
  ASSERT_FALSE(file.open(path, FileMode::write_existing));
  EXPECT_FALSE(file.write_at(1, "XY", 2));
  EXPECT_FALSE(file.truncate(4));
  EXPECT_FALSE(file.close());
  EXPECT_EQ(testkit::read_file(path), "aXYd");

  ASSERT_FALSE(file.open(path, FileMode::read));
  std::uint64_t size = 0;
  EXPECT_FALSE(file.size(size));
  EXPECT_EQ(size, 4u);
  char two[2] = {};
  EXPECT_FALSE(file.read_at(2, two, 2));
  EXPECT_EQ(std::string(two, 2), "Yd");
  // The file has 4 bytes, so two from offset 3 would need a fifth. A read that cannot be filled is
  // an error, not a short success.
  EXPECT_EQ(file.read_at(3, two, 2), std::errc::io_error);  // the file ends sooner

  // Writing from the start truncates; writing in place never creates.
  ASSERT_FALSE(file.open(path, FileMode::create_or_truncate));
  // The count comes back through a pointer, separately from the error. `write_at` above is called
  // without one.
  std::uint64_t written = 0;
  EXPECT_FALSE(file.write("z", 1, &written));
  EXPECT_EQ(written, 1u);
  EXPECT_FALSE(file.close());
  EXPECT_EQ(testkit::read_file(path), "z");
  EXPECT_EQ(file.open(dir / "missing", FileMode::write_existing),
            std::errc::no_such_file_or_directory);
  // The refused open must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Every writing mode opens only a regular file at that very name, at once.
TEST(File, TheWritingModesRefuseALinkAFifoOrAFolder) {
  TempDir dir;
  const auto outside = dir / "outside";
  testkit::write_file(outside, "theirs");
  fs::create_symlink(outside, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "folder");
  const std::error_code not_regular = make_error_code(file_refusal::not_a_regular_file);
  const std::error_code looped = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  const std::error_code folder = std::make_error_code(std::errc::is_a_directory);
  // Every mode has to give the same three answers: a link is refused even though it leads to a
  // good file, a FIFO is refused without waiting for a reader, and a folder has its own code. The
  // object stays closed after each refusal, so it can be used again for the next name.
  for (const FileMode mode :
       {FileMode::write_existing, FileMode::create_or_truncate, FileMode::append}) {
    SCOPED_TRACE(static_cast<int>(mode));
    File file;
    EXPECT_EQ(file.open(dir / "link", mode), looped);
    EXPECT_EQ(file.open(dir / "fifo", mode), not_regular);
    EXPECT_EQ(file.open(dir / "folder", mode), folder);
    EXPECT_FALSE(file.is_open());
  }
  EXPECT_EQ(append_to_file(dir / "link", "more"), looped);
  EXPECT_EQ(testkit::read_file(outside), "theirs");
}

TEST(FileLimit, RaisedTowardsTheHardLimitNeverLowered) {
  // The limit belongs to the whole process, so the old values are kept and put back at the end for
  // the tests that run later.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The steps below set a limit of 256 and raise it to 384, which a smaller hard limit might not
  // allow.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 512) {
    GTEST_SKIP() << "the hard limit is below the case's figures";
  }
  rlimit low = saved;
  // Lowers the soft limit alone. An unprivileged process may raise that one again up to the hard
  // limit, but could not undo a lowered hard limit.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // The return value is the limit in force after the call, which is why asking for 300 a few lines
  // down still answers 384.
  EXPECT_EQ(raise_open_file_limit(384), 384u);  // raised, to the bound asked for
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, 384u);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);      // the hard limit is left alone
  EXPECT_EQ(raise_open_file_limit(300), 384u);  // never lowered

  // An unlimited hard limit is the largest value the type holds, so adding 1000 to it would wrap
  // around to a small number.
  if (saved.rlim_max != RLIM_INFINITY) {  // no higher than the hard limit
    EXPECT_EQ(raise_open_file_limit(saved.rlim_max + 1000), saved.rlim_max);
  }

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Both texts list the possible words with the chosen one in brackets. "inherit" in the per-size
// text hands the decision to the system-wide one, and so does an empty per-size text, as in the
// second case; another bracketed word there wins. Thus "[never]" per size beats "[madvise]"
// system-wide, and "[always]" per size beats "[never]".
TEST(HugePages, TheModeIsTheBracketedWordAndAPerSizeChoiceOverridesTheSystemWideOne) {
  using M = HugePageMode;
  struct Case {
    const char* system_wide;
    const char* per_size;
    M mode;
  };
  const Case cases[] = {
      {"always [madvise] never\n", "always [inherit] madvise never\n", M::madvise},
      {"[always] madvise never\n", "", M::always},
      {"always madvise [never]\n", "always [inherit] madvise never\n", M::never},
      {"always [madvise] never\n", "always inherit madvise [never]\n", M::never},
      {"always madvise [never]\n", "[always] inherit madvise never\n", M::always},
      {"always madvise [never]\n", "always inherit [madvise] never\n", M::madvise},
      // Unreadable (no such file, an unknown word): no huge pages.
      {"", "", M::never},
      {"always madvise never", "", M::never},
      {"[sometimes] never", "", M::never},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_huge_page_mode(c.system_wide, c.per_size), c.mode)
        << c.system_wide << " / " << c.per_size;
  }
}

// Idle time is the fourth field plus the fifth, the wait for input and output: 2000 + 20 for cpu0.
// The whole is the sum of the first eight fields, 2183 for cpu0, leaving out the guest time of 70.
// Fields an old kernel lacks count as 0, so cpu1 has 10 + 0 + 5 + 80 = 95. Three numbers, as for
// cpu4, are too few.
TEST(CpuTimes, EachCpusIdleAndWholeTimeFromTheKernelsLines) {
  // The machine-wide line, a CPU of an old kernel (four fields), a CPU whose host took time
  // (steal) and ran a guest (already in user), lines that are not a CPU's or do not read.
  const char* text =
      "cpu  900 10 300 5000 40 0 6 0 0 0\n"
      "cpu0 100 1 50 2000 20 3 4 5 70 0\n"
      "cpu1 10 0 5 80\n"
      "cpu12 1 2 3 4 5 6 7 8 9 10\n"
      "cpu3 100 x\n"
      "cpux 1 2 3 4\n"
      "intr 12345 1 2\n"
      "procs_running 3\n"
      "cpu4 7 7 7";
  const std::map<unsigned, CpuTicks> cpus = parse_cpu_ticks(text);
  // cpu0, cpu1 and cpu12 remain. The map is keyed by the number in the name, so gaps between CPUs
  // are kept.
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus.at(0).idle, 2020u);
  EXPECT_EQ(cpus.at(0).total, 100u + 1 + 50 + 2000 + 20 + 3 + 4 + 5);
  EXPECT_EQ(cpus.at(1).idle, 80u);
  EXPECT_EQ(cpus.at(1).total, 95u);
  EXPECT_EQ(cpus.at(12).idle, 4u + 5);
  EXPECT_EQ(cpus.at(12).total, 36u);
  EXPECT_TRUE(parse_cpu_ticks("").empty());
}

// Takes two readings with some work of its own in between and compares them, since the absolute
// figures depend on how long the machine has been running.
TEST(CpuTimes, TheMachinesReadingHasTheAllowedCpusAndCountsOurOwnTime) {
  auto before = read_cpu_times();
  ASSERT_TRUE(before) << before.error();
  const std::vector<unsigned> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  for (const unsigned cpu : allowed) {
    EXPECT_TRUE(before->cpus.contains(cpu)) << cpu;
  }
  // A few clock ticks (10 ms) of our own processor time, however busy the machine is.
  const std::clock_t began = std::clock();
  // Volatile, so the additions are really carried out and the compiler cannot drop them.
  volatile unsigned long spins = 0;
  // `std::clock` counts processor time, not time passed, so a busy machine just makes the loop
  // last longer. A twenty-fifth of a second is 40 ms, or four ticks of 10 ms, enough for the
  // process's own count to move.
  while (std::clock() - began < CLOCKS_PER_SEC / 25) {
    spins = spins + 1;
  }
  auto after = read_cpu_times();
  ASSERT_TRUE(after) << after.error();
  EXPECT_GT(after->own_ticks, before->own_ticks);
  std::uint64_t passed = 0;
  for (const auto& [cpu, ticks] : after->cpus) {
    // ASSERT, because the `at` calls below throw for a CPU the first reading did not have.
    ASSERT_TRUE(before->cpus.contains(cpu));
    // A single CPU's count may stand still between the readings, so equality is accepted here; the
    // sum over the CPUs has to grow.
    EXPECT_GE(ticks.total, before->cpus.at(cpu).total);
    passed += ticks.total - before->cpus.at(cpu).total;
  }
  EXPECT_GT(passed, 0u);
}
