#pragma once
// The one downloader of model files. It has no transfer code of its own: it runs the system's
// curl (with resume and retries), falling back to wget, each as an argument vector under a hard
// time limit. A tool writes only the partial file beside the destination ("x.bin" gives
// "x.part"); the file is judged by a `DownloadCheck` and only then renamed to its destination.
// A failed check deletes the partial file; a failed transfer leaves it for the next call to
// continue.
//
// Callers run it on a worker thread while they hold "setup.lock" (setup_lock.h), so no two
// calls work on the same destination. Every failure is a sentence for the user.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace quillet {

// What an accepted file must be.
struct ExactCheck {
  std::uint64_t size = 0;
  std::string_view sha256;  // 64 lower-case hex digits, compared exactly (static text)
  // For a file without a published digest (empty `sha256`): the bytes it must begin with, or
  // empty for the GGML magic of a speech model.
  std::string_view magic = {};
};
// A speech model outside the catalogue: more than 1,000,000 bytes and the GGML magic.
struct GgmlModelCheck {};
// A small text file: 1 to `max` bytes.
struct TextFileCheck {
  std::uint64_t max = 0;
};
using DownloadCheck = std::variant<ExactCheck, GgmlModelCheck, TextFileCheck>;

// The smallest file a GGML model check accepts is one byte more than this.
inline constexpr std::uint64_t GGML_MODEL_MIN_EXCLUSIVE = 1000000;

// `dest` with its extension replaced by "part" (or ".part" appended when it has none).
std::filesystem::path partial_path(const std::filesystem::path& dest);

// The transfer's time limit T in seconds: for an exact size the larger of 1200 and size / 50000
// (the transfer may run at 50 kB/s, never less than 20 minutes), otherwise 1200.
std::uint64_t transfer_seconds(const DownloadCheck& check);

// The hub's address of `path` in `repository` at `revision` ("{hub}/{repo}/resolve/{rev}/{path}").
std::string hub_file_url(std::string_view repository, std::string_view revision,
                         std::string_view path);

// Where a speech model comes from, and what its file must be. The id must be one that
// `model_path` accepts; in the address it is percent-encoded.
struct ModelSource {
  std::string url;
  DownloadCheck check;
};
Result<ModelSource> model_source(std::string_view id);

// One run of a download tool: the program's name, its arguments and the runner's time limit
// in seconds, for a transfer of `url` into `part` allowed T = `t` seconds. curl gets
// "--max-time" T and the runner T + 60; so does the fall-back, wget.
struct ToolRun {
  std::string tool;
  std::vector<std::string> args;
  std::uint64_t limit_seconds = 0;
};
ToolRun curl_run(const std::string& url, const std::filesystem::path& part, std::uint64_t t);
ToolRun wget_run(const std::string& url, const std::filesystem::path& part, std::uint64_t t);

// Fetches `url` into `dest` through its partial file and verifies it. Blocks until the file is
// at `dest`, or until both tools have failed.
Status download_file(const std::string& url, const std::filesystem::path& dest,
                     const DownloadCheck& check);

// Judges the partial file; on success it has been renamed to `dest`, otherwise it is deleted
// (a failed rename leaves it).
Status verify_download(const std::filesystem::path& part, const std::filesystem::path& dest,
                       const DownloadCheck& check);

// The last six non-blank lines of a tool's output, for an error message.
std::string output_tail(std::string_view text);

}  // namespace quillet
