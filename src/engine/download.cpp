/*
 * Fetches a model file into a partial file beside its destination and renames it into place once
 * it passes its check. download_file drives this: it first judges a partial file that already has
 * its full size, then runs curl, then wget, and hands what a successful tool wrote to
 * verify_download. The DownloadCheck given by the caller sets both the time limit and the test at
 * the end. Between calls the only state is the partial file on disk, which is why two calls must
 * not work on one destination at once.
 */
#include "engine/download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/catalog.h"
#include "engine/models_dir.h"
#include "engine/run_with_time_limit.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "text/unicode_text.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MIN_TRANSFER_SECONDS = 1200;
constexpr std::uint64_t SLOWEST_BYTES_PER_SECOND = 50000;
// Keeps the runner's limit behind the tool's: with T = 1200 a single curl attempt ends itself at
// 1200 s and can report why, before the runner steps in at 1260 s.
constexpr std::uint64_t RUNNER_GRACE_SECONDS = 60;
constexpr std::size_t HASH_CHUNK = 1 << 20;

std::string percent_encoded(std::string_view text) {
  std::string out;
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9"; the unsigned type keeps such bytes at two
  // hex digits.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<std::uint64_t> length_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  if (ec) {
    return std::nullopt;
  }
  return n;
}

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failure and this.
std::string errno_text() {
  return platform::error_text(std::error_code(errno, std::generic_category()));
}

// The SHA-256 digest of the whole file in lower-case hex, read in 1 MiB chunks; or the reason.
Result<std::string> file_sha256(const fs::path& path) {
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(path, std::ios::binary);
  if (!in) {
    return make_error(fmt::format("open for hashing: {}", errno_text()));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(HASH_CHUNK);
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    // The last read usually comes up short and sets the end and failure flags together. So its
    // bytes are hashed before the state is looked at, and the end is tested before the failure.
    if (got > 0) {
      EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(got));
    }
    if (in.eof()) {
      break;
    }
    if (!in) {
      return make_error(fmt::format("read for hashing: {}", errno_text()));
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

// The reason the file fails the check, or nothing when it passes.
std::optional<std::string> failed_check(const fs::path& part, const DownloadCheck& check) {
  // The size is tested before the header or the digest, so a file of the wrong length is never
  // hashed. A check that cannot be made counts as failed.
  std::error_code ec;
  const auto n = fs::file_size(part, ec);
  if (ec) {
    return fmt::format("stat downloaded file: {}", platform::error_text(ec));
  }
  const auto not_ggml = [&]() -> std::optional<std::string> {
    if (!is_ggml_file(part)) {
      return std::string("not a GGML model file (wrong magic bytes)");
    }
    return std::nullopt;
  };
  if (std::holds_alternative<GgmlModelCheck>(check)) {
    if (n <= GGML_MODEL_MIN_EXCLUSIVE) {
      return fmt::format("size: got {} bytes — too small to be a model", n);
    }
    return not_ggml();
  }
  if (const auto* text = std::get_if<TextFileCheck>(&check)) {
    if (n == 0) {
      return std::string("downloaded an empty file");
    }
    if (n > text->max) {
      return fmt::format("size: got {} bytes, expected a text file under {}", n, text->max);
    }
    return std::nullopt;
  }
  const auto& exact = std::get<ExactCheck>(check);
  if (n != exact.size) {
    return fmt::format("size: got {} bytes, expected {}", n, exact.size);
  }
  if (exact.sha256.empty()) {
    // No digest was ever published for this file: its exact size and its header are all there
    // is to judge it by.
    if (!exact.magic.empty()) {
      std::ifstream in(part, std::ios::binary);
      std::string head(exact.magic.size(), '\0');
      if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || head != exact.magic) {
        return fmt::format("not a {} file (wrong magic bytes)", exact.magic);
      }
      return std::nullopt;
    }
    return not_ggml();
  }
  auto digest = file_sha256(part);
  if (!digest) {
    return digest.error();
  }
  if (*digest != exact.sha256) {
    return fmt::format("sha256 mismatch: got {}, expected {}", *digest, exact.sha256);
  }
  return std::nullopt;
}

// Whether curl's own report says that the server answered 416. With "-f" curl ends on an error
// status and says "The requested URL returned error: 416" (older versions add the reason
// phrase). Only that sentence counts: the address, byte counts and times in the same output
// are full of digits.
bool curl_met_416(std::string_view output) {
  constexpr std::string_view said = "The requested URL returned error: 416";
  for (std::size_t at = output.find(said); at != std::string_view::npos;
       at = output.find(said, at + 1)) {
    // The number has to end here, so "4160" would not count; the search then goes on to the next
    // occurrence.
    const std::size_t end = at + said.size();
    if (end == output.size() || output[end] == ' ' || output[end] == '\r' || output[end] == '\n') {
      return true;
    }
  }
  return false;
}

Result<RunOutput> run_tool(const ToolRun& run) {
  auto program = platform::find_tool(run.tool);
  if (!program) {
    // download_failure.cpp looks for the words " was not found — install " in this text, so both
    // have to change together.
    return make_error(
        fmt::format("downloading the model: {} was not found — install {}", run.tool, run.tool));
  }
  platform::ProcessSpec job;
  job.program = *program;
  job.args = run.args;
  return run_with_time_limit(job, run.limit_seconds);
}

}  // namespace

// Only the last extension is replaced: "ggml-a.b.bin" gives "ggml-a.b.part".
fs::path partial_path(const fs::path& dest) {
  fs::path part = dest;
  part.replace_extension("part");
  return part;
}

// Integer division: 484,219,808 bytes give 9684 s, while 11,422,654 bytes give 228 s and are
// raised to 1200.
std::uint64_t transfer_seconds(const DownloadCheck& check) {
  if (const auto* exact = std::get_if<ExactCheck>(&check)) {
    return std::max(MIN_TRANSFER_SECONDS, exact->size / SLOWEST_BYTES_PER_SECOND);
  }
  return MIN_TRANSFER_SECONDS;
}

ToolRun curl_run(const std::string& url, const fs::path& part, std::uint64_t t) {
  // "-C -" continues an existing partial file from its end; transient failures are retried.
  return {"curl",
          {"-fsSL", "--retry", "3", "--retry-delay", "2", "-C", "-", "--max-time",
           std::to_string(t), "-o", part.string(), url},
          t + RUNNER_GRACE_SECONDS};
}

// "--tries" counts the first attempt, so 4 here matches curl's 3 retries. No resume option is
// passed, so download_file removes the partial file first.
ToolRun wget_run(const std::string& url, const fs::path& part, std::uint64_t t) {
  // The same rules as curl's: fail on an error status, retry what curl counts as transient 3
  // times, 2 s apart ("--waitretry" would back off from 1 s instead, so it is switched off and
  // "--wait" sets the pause). wget has no limit on a whole transfer; the runner's is the same.
  return {"wget",
          {"--no-verbose", "--tries=4", "--waitretry=0", "--wait=2",
           "--retry-on-http-error=408,429,500,502,503,504", "--output-document", part.string(),
           "--", url},
          t + RUNNER_GRACE_SECONDS};
}

std::string hub_file_url(std::string_view repository, std::string_view revision,
                         std::string_view path) {
  return fmt::format("{}/{}/resolve/{}/{}", HUB_BASE_URL, repository, revision, path);
}

// The id is validated before it gets into an address. A catalogue row gives an ExactCheck whose
// digest is a view of static text, so the result may outlive this call; for a row without a
// digest, failed_check uses the size and the GGML magic. A custom id has no known size and gets
// the looser check.
Result<ModelSource> model_source(std::string_view id) {
  if (auto valid = validate_model_id(id); !valid) {
    return make_error(valid.error());
  }
  if (const CatalogModel* row = find_catalog_model(id)) {
    return ModelSource{hub_file_url(row->repo, row->revision, row->path_in_repo),
                       ExactCheck{row->size_bytes, row->sha256}};
  }
  return ModelSource{hub_file_url(WHISPER_CPP_REPO, "main", "ggml-" + percent_encoded(id) + ".bin"),
                     GgmlModelCheck{}};
}

Status verify_download(const fs::path& part, const fs::path& dest, const DownloadCheck& check) {
  if (auto reason = failed_check(part, check)) {
    remove_quietly(part);
    return make_error(fmt::format("downloaded file failed verification ({})", *reason));
  }
  std::error_code ec;
  // When download_file calls this, both names lie in one folder, so the rename replaces an older
  // destination in one step and a half-written file never shows under the final name.
  fs::rename(part, dest, ec);
  if (ec) {
    return make_error(fmt::format("finalising the model: {}", platform::error_text(ec)));
  }
  return {};
}

Status download_file(const std::string& url, const fs::path& dest, const DownloadCheck& check) {
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      return make_error(
          fmt::format("{}: {}", dest.parent_path().string(), platform::error_text(ec)));
    }
  }
  const fs::path part = partial_path(dest);
  const std::uint64_t t = transfer_seconds(check);

  if (const auto* exact = std::get_if<ExactCheck>(&check)) {
    // Nothing is left to fetch here, and a resume would ask for bytes past the end. An equal size
    // goes on to the digest or header; a larger one fails the size check and is deleted, so the
    // next call starts afresh.
    if (auto n = length_of(part); n && *n >= exact->size) {
      return verify_download(part, dest, check);
    }
  }

  std::string first_error;
  bool met_416 = false;
  auto curl = run_tool(curl_run(url, part, t));
  if (!curl) {
    first_error = curl.error();
  } else if (curl->success) {
    return verify_download(part, dest, check);
  } else {
    first_error = fmt::format("downloading {} failed: {}", url, output_tail(curl->text));
    met_416 = curl_met_416(curl->text);
  }

  // A resume of a partial file that is already whole meets 416 (nothing left to send).
  if (std::holds_alternative<GgmlModelCheck>(check) && met_416) {
    // The size is not known beforehand for this kind, so the 416 stands in for the early test
    // above. From 1,000,001 bytes on the file is judged; a smaller one is dropped and fetched anew
    // by wget.
    if (auto n = length_of(part); n && *n > GGML_MODEL_MIN_EXCLUSIVE) {
      return verify_download(part, dest, check);
    }
  }

  // The fall-back starts from an empty file.
  remove_quietly(part);
  auto wget = run_tool(wget_run(url, part, t));
  if (!wget) {
    return make_error(fmt::format("{}\nwget also failed: {}", first_error, wget.error()));
  }
  if (wget->success) {
    return verify_download(part, dest, check);
  }
  return make_error(fmt::format("{}\nwget also failed: {}", first_error, output_tail(wget->text)));
}

std::string output_tail(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // "<=" lets a text ending in a line break take one more pass with an empty last line, which is
  // dropped as blank; an empty text goes the same way and gives an empty result.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!trim_white_space(line).empty()) {
      kept.push_back(line);
    }
    if (last) {
      break;
    }
    start = end + 1;
  }
  const std::size_t from = kept.size() > 6 ? kept.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) {
      out += '\n';
    }
    out += kept[i];
  }
  return out;
}

}  // namespace quillet
