// Downloads through the real tools from the tests' model hub: resume, the shortcuts that skip a
// transfer, the fall-back, the failure texts; and the runner's time limit and run log.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/download.h"
#include "engine/run_with_time_limit.h"
#include "model_hub.h"
#include "platform/process.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testkit::HubFault;
using testkit::ModelHub;

// The hub knows the fixture by this path alone; DownloadRig::url() puts the scheme and host before
// it for the downloader.
constexpr char URL_PATH[] = "/owner/repo/resolve/0123abcd/ggml-fixture.bin";

// Makes the same bytes at every call, with neighbours that differ, so a part continued one byte
// off shows up in a comparison. The pattern repeats after 253 bytes; byte 4, for example, is (4 *
// 7919 + 13) % 253 = 64. n must be at least 4, or the magic written over the start makes the
// string longer than n.
std::string ggml_content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 7919 + 13) % 253);
  }
  // The GGML magic number 0x67676d6c as it lies in a file, lowest byte first.
  s.replace(0, 4, "lmgg");
  return s;
}

// The digest as an outside tool computes it.
std::string sha256sum(const fs::path& file) {
  platform::ProcessSpec job;
  job.program = platform::find_tool("sha256sum").value();
  job.args = {file.string()};
  auto out = platform::run_process(job);
  // The tool prints 64 hex digits and then the file name; only the digits are the digest.
  return out->out.substr(0, 64);
}

// Each test builds its own rig, so the hub's request list and byte counts start afresh. Members
// are destroyed in reverse order: env goes before hub, and dir goes last because the environment
// points into its folders.
struct DownloadRig {
  testkit::TempDir dir;
  ModelHub hub;
  testkit::ScopedEnv env;
  // More than the 1,000,000 bytes a GGML model must have, so the same content serves both kinds of
  // check.
  std::string content = ggml_content(1500000);
  std::string digest;
  fs::path dest;
  fs::path part;

  DownloadRig() {
    hub.client_env(env, dir / "home");
    // The run logs go to a temporary folder of the test's own, to be checked for leftovers.
    fs::create_directories(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").string());
    hub.add(URL_PATH, content);
    testkit::write_file(dir / "reference", content);
    digest = sha256sum(dir / "reference");
    dest = dir / "models" / "ggml-fixture.bin";
    // Has to match the name download_file gives its unfinished file, because tests plant parts
    // here. The rig does not make the models folder: a test that plants a part makes it first,
    // otherwise download_file has to.
    part = dir / "models" / "ggml-fixture.part";
  }
  std::string url() const { return std::string("https://") + ModelHub::HOST + URL_PATH; }
  ExactCheck exact() const { return ExactCheck{content.size(), digest}; }
  bool tmp_is_empty() const { return fs::is_empty(dir / "tmp"); }
};

TEST(DownloadFile, FetchesVerifiesAndLeavesNoPartOrLog) {
  DownloadRig rig;
  Status done = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testkit::read_file(rig.dest), rig.content);
  EXPECT_FALSE(fs::exists(rig.part));
  EXPECT_TRUE(rig.tmp_is_empty());
}

TEST(DownloadFile, AShortPartIsContinuedFromItsEnd) {
  DownloadRig rig;
  fs::create_directories(rig.dest.parent_path());
  testkit::write_file(rig.part, rig.content.substr(0, 600000));
  Status done = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testkit::read_file(rig.dest), rig.content);
  // 1,500,000 - 600,000 = 900,000 bytes; a larger count would mean that the planted part was
  // thrown away.
  EXPECT_EQ(rig.hub.bytes_sent(URL_PATH), rig.content.size() - 600000);
  // Range offsets count from zero, so the first missing byte has the part's length as its offset.
  EXPECT_EQ(rig.hub.requests().at(0).range, "bytes=600000-");
}

TEST(DownloadFile, ACutTransferIsResumedByTheNextCall) {
  DownloadRig rig;
  // Every transfer is cut: curl fails, wget starts afresh and keeps getting halves, and leaves
  // what it got.
  rig.hub.set_fault(URL_PATH, HubFault::cut_halfway, 1000);
  Status first = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_FALSE(first.ok());
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(first.error().rfind("downloading " + rig.url() + " failed: ", 0), 0u) << first.error();
  EXPECT_NE(first.error().find("\nwget also failed: "), std::string::npos) << first.error();
  ASSERT_TRUE(fs::exists(rig.part));
  // How much remains depends on how the tools' attempts end, so the size is taken as found and
  // only bounded: above zero and below the whole.
  const auto kept = fs::file_size(rig.part);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, rig.content.size());

  rig.hub.set_fault(URL_PATH, HubFault::none, 0);
  // The hub's count is a running total that includes the cut transfers, so the second call is
  // measured as a difference.
  const auto sent_before = rig.hub.bytes_sent(URL_PATH);
  Status second = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(testkit::read_file(rig.dest), rig.content);
  EXPECT_EQ(rig.hub.bytes_sent(URL_PATH) - sent_before, rig.content.size() - kept);
  EXPECT_TRUE(rig.tmp_is_empty());
}

TEST(DownloadFile, ACompleteExactPartIsVerifiedWithoutATransfer) {
  DownloadRig rig;
  fs::create_directories(rig.dest.parent_path());
  testkit::write_file(rig.part, rig.content);
  ASSERT_TRUE(download_file(rig.url(), rig.dest, rig.exact()).ok());
  // ExactCheck knows the full size, so a part of that length can be recognised as whole without
  // asking the server.
  EXPECT_TRUE(rig.hub.requests().empty());
  EXPECT_EQ(testkit::read_file(rig.dest), rig.content);

  // A whole part with other bytes fails and is deleted; the next call downloads it afresh.
  fs::remove(rig.dest);
  std::string bad = rig.content;
  // Flips one bit (23 becomes 22) and leaves the size and the magic as they were, so only the
  // digest can tell the difference.
  bad[100] ^= 1;
  testkit::write_file(rig.part, bad);
  Status failed = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("downloaded file failed verification (sha256 mismatch: got ", 0),
            0u)
      << failed.error();
  EXPECT_TRUE(rig.hub.requests().empty());
  EXPECT_FALSE(fs::exists(rig.part));
  ASSERT_TRUE(download_file(rig.url(), rig.dest, rig.exact()).ok());
  // The total over all three calls is one full body: the first two sent nothing, and the third did
  // not build on the bad part.
  EXPECT_EQ(rig.hub.bytes_sent(URL_PATH), rig.content.size());
}

TEST(DownloadFile, AWholeGgmlPartMeets416AndIsVerified) {
  DownloadRig rig;
  fs::create_directories(rig.dest.parent_path());
  testkit::write_file(rig.part, rig.content);
  // GgmlModelCheck carries no expected size, so the server has to say that nothing is missing: a
  // request from byte 1,500,000, one past the last, gets 416.
  Status done = download_file(rig.url(), rig.dest, GgmlModelCheck{});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testkit::read_file(rig.dest), rig.content);
  ASSERT_EQ(rig.hub.requests().size(), 1u) << "no fall-back ran";
  EXPECT_EQ(rig.hub.requests()[0].status, 416);
}

TEST(DownloadFile, OnlyTheServersOwn416MakesACutPartWhole) {
  // An address with "416" in it, and a transfer cut off after more than 1,000,000 bytes: curl
  // fails, its output holds the address and digits galore, and the part passes the size and
  // magic test. It must still be fetched again, not installed half-way.
  DownloadRig rig;
  constexpr char path[] = "/owner/repo/resolve/main/ggml-v416.bin";
  // Half of this is 1,250,000 bytes, still enough to pass the size test; half of the rig's own
  // content would be too short to set the trap.
  const std::string whole = ggml_content(2500000);
  rig.hub.add(path, whole);
  rig.hub.set_fault(path, HubFault::cut_halfway);
  const std::string url = std::string("https://") + ModelHub::HOST + path;
  Status done = download_file(url, rig.dest, GgmlModelCheck{});
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(fs::file_size(rig.dest), whole.size());
  // Compared as a bool, so that a mismatch does not print two strings of 2.5 MB.
  EXPECT_TRUE(testkit::read_file(rig.dest) == whole);
  ASSERT_EQ(rig.hub.requests().size(), 2u) << "the fall-back fetched it whole";
  // Status 200 means a whole body; a continued part would have been answered with 206.
  EXPECT_EQ(rig.hub.requests()[1].status, 200);
}

TEST(DownloadFile, WrongBytesFailVerification) {
  DownloadRig rig;
  rig.hub.set_fault(URL_PATH, HubFault::wrong_bytes);
  Status done = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().rfind("downloaded file failed verification (sha256 mismatch: got ", 0), 0u)
      << done.error();
  // A part left here would be picked up by the next call, which would then fail on the same bytes.
  EXPECT_FALSE(fs::exists(rig.part));
  EXPECT_FALSE(fs::exists(rig.dest));
}

TEST(DownloadFile, ACurlFailureStartsTheFallbackFromAnEmptyFile) {
  DownloadRig rig;
  fs::create_directories(rig.dest.parent_path());
  testkit::write_file(rig.part, rig.content.substr(0, 1000));
  // Only the first request gets the 404, so curl fails and wget, coming second, finds the file.
  rig.hub.set_fault(URL_PATH, HubFault::not_found);
  Status done = download_file(rig.url(), rig.dest, rig.exact());
  ASSERT_TRUE(done.ok()) << done.error();
  const auto requests = rig.hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 404);
  EXPECT_EQ(requests[1].range, std::nullopt) << "wget must not continue curl's part";
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(testkit::read_file(rig.dest), rig.content);
}

TEST(DownloadFile, BothToolsFailingGiveBothReasons) {
  DownloadRig rig;
  const std::string missing = std::string("https://") + ModelHub::HOST + "/owner/repo/none.bin";
  Status done = download_file(missing, rig.dest, GgmlModelCheck{});
  ASSERT_FALSE(done.ok());
  const std::string& e = done.error();
  EXPECT_EQ(e.rfind("downloading " + missing + " failed: ", 0), 0u) << e;
  const auto wget_at = e.find("\nwget also failed: ");
  ASSERT_NE(wget_at, std::string::npos) << e;
  // The search starts at wget's half of the text, so a 404 reported by curl cannot satisfy it.
  EXPECT_NE(e.find("404", wget_at), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(rig.dest));
}

TEST(DownloadFile, AFolderThatCannotBeMadeIsNamed) {
  testkit::TempDir dir;
  testkit::write_file(dir / "file", "x");
  // "file" is a regular file, so no folder can be made below it. The expected text names the
  // folder and not the model file.
  Status done =
      download_file("https://huggingface.co/x", dir / "file" / "sub" / "m.bin", GgmlModelCheck{});
  EXPECT_EQ(done.error(), (dir / "file" / "sub").string() + ": Not a directory");
}

// Gives the program as an absolute path, since the runner does not start a relative one, as the
// last test shows.
platform::ProcessSpec shell(const std::string& script) {
  platform::ProcessSpec job;
  job.program = "/bin/sh";
  job.args = {"-c", script};
  return job;
}

TEST(RunWithTimeLimit, CollectsBothStreamsAndTheExitCode) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("TMPDIR", tmp.path().string());
  auto ok = run_with_time_limit(shell("echo out; echo err >&2"), 30);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->text, "out\nerr\n");
  auto failed = run_with_time_limit(shell("echo nope; exit 3"), 30);
  ASSERT_TRUE(failed.ok());
  // A command that ran and ended with a non-zero code is a result with success false; an error is
  // kept for a run that timed out or never started.
  EXPECT_FALSE(failed->success);
  // Output that is not UTF-8 is no text.
  auto binary = run_with_time_limit(shell("printf '\\377\\376'"), 30);
  ASSERT_TRUE(binary.ok());
  // Octal 377 and 376 are the bytes 0xFF and 0xFE, which never occur in valid UTF-8.
  EXPECT_EQ(binary->text, "");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the run log is deleted";
}

TEST(RunWithTimeLimit, AChildThatOutlivesTheLimitIsKilled) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("TMPDIR", tmp.path().string());
  const auto start = std::chrono::steady_clock::now();
  auto late = run_with_time_limit(shell("sleep 60"), 1);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "downloading the model: gave up after 1s");
  // Far above the 1 s limit, so a slow machine still passes, yet well below the 60 s that waiting
  // for the child would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  platform::ProcessSpec relative;
  relative.program = "curl";
  auto unstarted = run_with_time_limit(relative, 5);
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error().rfind("downloading the model: ", 0), 0u);
}

}  // namespace
}  // namespace quillet
