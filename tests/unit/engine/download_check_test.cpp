// The downloader's rules that need no transfer: the partial file's name, the time limit from
// the size, where a model comes from, the checks with their texts, and the output tail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/download.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" (the standard's own example).
constexpr char ABC_SHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same digest in upper case. Digests are compared letter by letter, so content that matches it
// still fails, as a case below shows.
constexpr char ABC_SHA256_UPPER[] =
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// Content that passes the header check: a GGML file starts with the number 0x67676d6c stored low
// byte first, which reads "lmgg". `n` must be at least 4, or the result comes out longer than
// asked for.
std::string ggml_bytes(std::size_t n) {
  std::string s(n, 'x');
  s.replace(0, 4, "lmgg");
  return s;
}

// Only the last extension goes, so "ggml-small.en.bin" keeps its ".en" and never shares a partial
// file with "ggml-small.bin".
TEST(PartialPath, ReplacesTheExtensionOrAppendsOne) {
  EXPECT_EQ(partial_path("/m/ggml-small.bin"), fs::path("/m/ggml-small.part"));
  EXPECT_EQ(partial_path("/m/notes"), fs::path("/m/notes.part"));
  EXPECT_EQ(partial_path("/m/ggml-small.en.bin"), fs::path("/m/ggml-small.en.part"));
}

TEST(TransferSeconds, GrowsWithTheSizeAboveTwentyMinutes) {
  struct Case {
    DownloadCheck check;
    std::uint64_t seconds;
  };
  // The limit is the size divided by 50000 bytes a second, rounded down, and at least 1200.
  // 60049999 bytes give 1200 and 60050000 give 1201, while 574041195 give 11480.8, cut to 11480.
  // The checks that know no exact size get the floor.
  const Case cases[] = {
      {ExactCheck{32166155, ""}, 1200}, {ExactCheck{60049999, ""}, 1200},
      {ExactCheck{60050000, ""}, 1201}, {ExactCheck{574041195, ""}, 11480},
      {GgmlModelCheck{}, 1200},         {TextFileCheck{1000000}, 1200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_seconds(c.check), c.seconds);
  }
}

TEST(ToolRuns, CurlResumesRetriesAndRunsUnderTPlus60) {
  struct Case {
    std::uint64_t size;
    const char* max_time;
    std::uint64_t limit;
  };
  // One size below the floor and one above it. 32166155 bytes would need only 643 s, so T is 1200
  // and the runner's limit 1260. The extra 60 s let curl stop by its own --max-time and print its
  // error before the runner ends it.
  for (const Case c : {Case{32166155, "1200", 1260}, Case{574041195, "11480", 11540}}) {
    const std::uint64_t t = transfer_seconds(ExactCheck{c.size, ""});
    const ToolRun run = curl_run("https://host/m.bin", "/models/m.part", t);
    EXPECT_EQ(run.tool, "curl");
    // The order of the arguments is compared too. -f turns an HTTP error status into a failure
    // instead of saving the error page as the model, and "-C -" continues from the length the
    // partial file already has.
    EXPECT_EQ(run.args, (std::vector<std::string>{"-fsSL", "--retry", "3", "--retry-delay", "2",
                                                  "-C", "-", "--max-time", c.max_time, "-o",
                                                  "/models/m.part", "https://host/m.bin"}));
    EXPECT_EQ(run.limit_seconds, c.limit);
  }
}

TEST(ToolRuns, WgetKeepsCurlsRulesAndLimits) {
  // 3 retries of what curl counts as transient, 2 s apart (not a back-off from 1 s), failing on
  // an error status; no limit of its own on the whole transfer, so the runner's T + 60 is it.
  struct Case {
    std::uint64_t size;
    std::uint64_t limit;
  };
  for (const Case c : {Case{32166155, 1260}, Case{574041195, 11540}}) {
    const std::uint64_t t = transfer_seconds(ExactCheck{c.size, ""});
    const ToolRun run = wget_run("https://host/m.bin", "/models/m.part", t);
    EXPECT_EQ(run.tool, "wget");
    // --tries counts the first attempt, so 4 tries equal curl's 3 retries. The "--" ends the
    // options, so an address could not be taken for one.
    EXPECT_EQ(run.args, (std::vector<std::string>{
                            "--no-verbose", "--tries=4", "--waitretry=0", "--wait=2",
                            "--retry-on-http-error=408,429,500,502,503,504", "--output-document",
                            "/models/m.part", "--", "https://host/m.bin"}));
    EXPECT_EQ(run.limit_seconds, c.limit);
  }
}

TEST(ModelSource, CatalogueRowsArePinnedAndOtherIdsComeFromMain) {
  const CatalogModel* small = find_catalog_model("small");
  ASSERT_NE(small, nullptr);
  auto pinned = model_source("small");
  ASSERT_TRUE(pinned.ok());
  // The address names a fixed revision, so the file behind it stays the one whose size and digest
  // the catalogue holds.
  EXPECT_EQ(pinned->url, "https://huggingface.co/" + std::string(small->repo) + "/resolve/" +
                             std::string(small->revision) + "/" + std::string(small->path_in_repo));
  // get_if gives null when the check is of another kind, so the assertion must come before the
  // fields are read.
  const auto* exact = std::get_if<ExactCheck>(&pinned->check);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->size, small->size_bytes);
  EXPECT_EQ(exact->sha256, small->sha256);

  auto custom = model_source("my.en-model");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->url,
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-my.en-model.bin");
  // What "main" points to can change and no size or digest is known for such an id, so only the
  // general model check is left.
  EXPECT_TRUE(std::holds_alternative<GgmlModelCheck>(custom->check));

  // An id is text from a page: in an address it is percent-encoded, and one that could name a
  // path is refused before any address is made.
  auto odd = model_source("a b?c#d%e");
  ASSERT_TRUE(odd.ok());
  // Each of the four characters would change the address if left bare: "?" and "#" would end the
  // path, and "%" would start an escape. They become %20, %3F, %23 and %25.
  EXPECT_EQ(odd->url,
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-a%20b%3Fc%23d%25e.bin");
  EXPECT_FALSE(model_source("../evil").ok());
  EXPECT_FALSE(model_source("x/y").ok());
}

TEST(ModelSource, TheModelWithoutAPublishedDigestIsCheckedBySizeAndHeader) {
  auto source = model_source("distil-large-v3.5");
  ASSERT_TRUE(source.ok());
  const auto* exact = std::get_if<ExactCheck>(&source->check);
  ASSERT_NE(exact, nullptr);
  // An empty digest is a valid state, not an error: verification then looks at the header instead,
  // as the "no digest" cases below show.
  EXPECT_TRUE(exact->sha256.empty());
  EXPECT_EQ(exact->size, find_catalog_model("distil-large-v3.5")->size_bytes);
}

// One run of verify_download. `content` becomes the partial file, and `reason` is only the part of
// the error between the brackets; the test adds the fixed text around it.
struct VerifyCase {
  const char* name;
  std::string content;
  DownloadCheck check;
  const char* reason;  // nullptr: passes
};

TEST(VerifyDownload, EachCheckPassesOrFailsWithItsReason) {
  // The cases sit on the edges of each rule. A model must be larger than 1000000 bytes, so 1000001
  // is the first size that passes, and the wrong-magic case uses that size so that only its header
  // can fail it. A text of exactly the maximum passes. The 2000-byte cases show that the general
  // floor does not apply when the exact size is known.
  const VerifyCase cases[] = {
      {"ggml too small", ggml_bytes(1000000), GgmlModelCheck{},
       "size: got 1000000 bytes — too small to be a model"},
      {"ggml wrong magic", std::string(1000001, 'x'), GgmlModelCheck{},
       "not a GGML model file (wrong magic bytes)"},
      {"ggml just big enough", ggml_bytes(1000001), GgmlModelCheck{}, nullptr},
      {"text empty", "", TextFileCheck{10}, "downloaded an empty file"},
      {"text at max", std::string(10, 't'), TextFileCheck{10}, nullptr},
      {"text over max", std::string(11, 't'), TextFileCheck{10},
       "size: got 11 bytes, expected a text file under 10"},
      {"exact wrong size", "abcd", ExactCheck{3, ABC_SHA256}, "size: got 4 bytes, expected 3"},
      {"exact right", "abc", ExactCheck{3, ABC_SHA256}, nullptr},
      {"exact upper-case digest", "abc", ExactCheck{3, ABC_SHA256_UPPER},
       "sha256 mismatch: got ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad, "
       "expected BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"exact size, no digest, ggml", ggml_bytes(2000), ExactCheck{2000, ""}, nullptr},
      {"exact size, no digest, not ggml", std::string(2000, 'y'), ExactCheck{2000, ""},
       "not a GGML model file (wrong magic bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no file left by one can satisfy or block the next.
    testkit::TempDir dir;
    const fs::path part = dir / "m.part";
    const fs::path dest = dir / "m.bin";
    testkit::write_file(part, c.content);
    Status done = verify_download(part, dest, c.check);
    if (c.reason == nullptr) {
      ASSERT_TRUE(done.ok()) << done.error();
      // Passing moves the partial file to its final name, so afterwards exactly one of the two
      // exists.
      EXPECT_FALSE(fs::exists(part));
      EXPECT_EQ(testkit::read_file(dest), c.content);
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error(),
                std::string("downloaded file failed verification (") + c.reason + ")");
      EXPECT_FALSE(fs::exists(part)) << "a failed check deletes the partial file";
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST(VerifyDownload, MissingPartAndFailedRename) {
  testkit::TempDir dir;
  // With no partial file the failure comes from reading its size, and it gets the same wrapping
  // text as a failed check.
  Status missing = verify_download(dir / "none.part", dir / "none.bin", TextFileCheck{10});
  EXPECT_EQ(
      missing.error(),
      "downloaded file failed verification (stat downloaded file: No such file or directory)");

  // A folder in the destination's place makes the rename fail; the part is kept for a retry.
  testkit::write_file(dir / "m.part", "abc");
  fs::create_directories(dir / "m.bin" / "inside");
  // The content matches its size and digest, so the rename is the only step that can fail here.
  // Unlike a failed check, this must not delete the good download.
  Status blocked = verify_download(dir / "m.part", dir / "m.bin", ExactCheck{3, ABC_SHA256});
  ASSERT_FALSE(blocked.ok());
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(blocked.error().rfind("finalising the model: ", 0), 0u) << blocked.error();
  EXPECT_TRUE(fs::exists(dir / "m.part"));
}

TEST(OutputTail, KeepsTheLastSixNonBlankLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Blank lines are dropped and do not count towards the six: the fourth case has eight lines with
  // text, so 1 and 2 fall away. A carriage return at a line's end is removed, but spaces around
  // the text stay.
  const Case cases[] = {
      {"", ""},
      {"\n  \n\t\r\n", ""},
      {"one\r\ntwo\n", "one\ntwo"},
      {"1\n2\n\n3\n   \n4\n5\n6\n7\n8", "3\n4\n5\n6\n7\n8"},
      {"  indented kept as is  \n", "  indented kept as is  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_tail(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quillet
