// What verification costs a download. The same file (500 MB by default) is fetched from the
// tests' model hub on loopback, alternately by `download_file` (curl, then the size and SHA-256
// check and the rename) and by a plain `curl -o` of it, the peer, in the same run. Prints each
// pair's wall times, then min and median of the ratio ours / peer (aim: median <= 1.10), and
// the rate of the SHA-256 check alone over the same file (aim: >= 1.5 GB/s), against
// `openssl dgst` of the same file and against the digest over memory, the machine's ceiling.
// The load average is printed before and after: on a busy machine every figure drops.
//
//   download_bench [runs] [megabytes]      (default 5 runs, 500 MB)
//
// Exits 1 when an aim is missed or a download fails.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "engine/download.h"
#include "engine/run_with_time_limit.h"
#include "model_hub.h"
#include "platform/process.h"
#include "testkit.h"

using namespace quillet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double RATIO_AIM = 1.10;
constexpr double HASH_AIM_GBPS = 1.5;
constexpr char URL_PATH[] = "/bench/model/resolve/0123456789abcdef/ggml-bench.bin";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void write_fixture(const fs::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::memcpy(block.data(), "lmgg", 4);
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
    block[8] = static_cast<char>(done >> 20);  // no two blocks alike
  }
}

// The same streaming digest over one 1 MiB buffer fed `bytes` times over: no file, no copy.
double in_memory_rate(std::uint64_t bytes) {
  std::vector<unsigned char> chunk(1 << 20, 0x5a);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto start = Clock::now();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
    EVP_DigestUpdate(ctx, chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - done));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out, &length);
  const double s = seconds_since(start);
  EVP_MD_CTX_free(ctx);
  return static_cast<double>(bytes) / s / 1e9;
}

// The machine's load (other work on it spoils every figure here).
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {} on {} cores", one, five, fifteen,
                     std::thread::hardware_concurrency());
}

std::string sha256_tool(const fs::path& file) {
  platform::ProcessSpec job;
  job.program = platform::find_tool("sha256sum").value();
  job.args = {file.string()};
  return platform::run_process(job)->out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 5;
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  const std::uint64_t bytes = megabytes * 1000 * 1000;

  testkit::TempDir dir;
  testkit::ModelHub hub;
  testkit::ScopedEnv env;
  hub.client_env(env, dir / "home");
  const fs::path fixture = dir / "fixture.bin";
  write_fixture(fixture, bytes);
  hub.add_file(URL_PATH, fixture);
  const std::string digest = sha256_tool(fixture);
  const std::string url = std::string("https://") + testkit::ModelHub::HOST + URL_PATH;
  const ExactCheck check{bytes, digest};
  const auto curl = platform::find_tool("curl").value();

  fmt::print("{} MB from the hub on loopback, {} runs, interleaved; load average {}\n", megabytes,
             runs, load_average());
  fmt::print("peer: curl -fsSL -o FILE URL (no check)\n");
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    const fs::path ours = dir / "ours" / "ggml-bench.bin";
    const fs::path peer = dir / "peer.bin";
    fs::remove_all(dir / "ours");
    fs::remove(peer);
    // Alternate which goes first, so that neither always meets a warmer cache.
    double ours_s = 0, peer_s = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        const auto start = Clock::now();
        Status done = download_file(url, ours, check);
        ours_s = seconds_since(start);
        if (!done) {
          fmt::print(stderr, "download_file failed: {}\n", done.error());
          return 1;
        }
      } else {
        platform::ProcessSpec job;
        job.program = curl;
        job.args = {"-fsSL", "-o", peer.string(), url};
        const auto start = Clock::now();
        auto done = platform::run_process(job);
        peer_s = seconds_since(start);
        if (!done || done->exit_code != 0) {
          fmt::print(stderr, "curl failed: {}\n", done ? done->err : done.error());
          return 1;
        }
      }
    }
    ratios.push_back(ours_s / peer_s);
    fmt::print("run {}: download_file {:.3f} s, curl {:.3f} s, ratio {:.3f}\n", i + 1, ours_s,
               peer_s, ratios.back());
  }
  const double min_ratio = *std::min_element(ratios.begin(), ratios.end());
  const double median_ratio = median(ratios);
  fmt::print("ratio download_file / curl: min {:.3f}, median {:.3f} (aim <= {:.2f})\n", min_ratio,
             median_ratio, RATIO_AIM);

  // The check alone, over the file the last run kept: the digest as verification computes it
  // (a pass keeps the file where it is, so it can be timed again), interleaved with two peers:
  // `openssl dgst` reading the same file, and the same digest over a buffer already in memory
  // (what SHA-256 itself costs here, with no file to read).
  std::vector<double> rates, tool_rates, memory_rates, against_tool;
  const fs::path kept = dir / "ours" / "ggml-bench.bin";
  const auto openssl = platform::find_tool("openssl").value();
  for (int i = 0; i < runs; ++i) {
    const fs::path part = dir / "ours" / "ggml-bench.part";
    fs::rename(kept, part);
    auto start = Clock::now();
    Status verified = verify_download(part, kept, check);
    const double s = seconds_since(start);
    if (!verified) {
      fmt::print(stderr, "verification failed: {}\n", verified.error());
      return 1;
    }
    rates.push_back(static_cast<double>(bytes) / s / 1e9);

    platform::ProcessSpec job;
    job.program = openssl;
    job.args = {"dgst", "-sha256", kept.string()};
    start = Clock::now();
    auto tool = platform::run_process(job);
    const double tool_s = seconds_since(start);
    if (!tool || tool->out.find(digest) == std::string::npos) {
      fmt::print(stderr, "openssl dgst failed: {}\n", tool ? tool->err : tool.error());
      return 1;
    }
    tool_rates.push_back(static_cast<double>(bytes) / tool_s / 1e9);
    against_tool.push_back(tool_s / s);
    memory_rates.push_back(in_memory_rate(bytes));
  }
  const double best_rate = *std::max_element(rates.begin(), rates.end());
  const double median_rate = median(rates);
  fmt::print(
      "verification (size, SHA-256, rename): max {:.2f} GB/s, median {:.2f} GB/s (aim >= {:.1f})\n",
      best_rate, median_rate, HASH_AIM_GBPS);
  fmt::print("peer openssl dgst -sha256 FILE: max {:.2f} GB/s, median {:.2f} GB/s\n",
             *std::max_element(tool_rates.begin(), tool_rates.end()), median(tool_rates));
  fmt::print("rate ours / openssl dgst: min {:.3f}, median {:.3f}\n",
             *std::min_element(against_tool.begin(), against_tool.end()), median(against_tool));
  fmt::print("SHA-256 over memory (the ceiling): max {:.2f} GB/s, median {:.2f} GB/s\n",
             *std::max_element(memory_rates.begin(), memory_rates.end()), median(memory_rates));

  // What the runner adds to a tool that ends at once, against the plain process runner: it used
  // to wait for its next 150 ms look.
  std::vector<double> runner_ms, plain_ms;
  platform::ProcessSpec quick;
  quick.program = platform::find_tool("true").value();
  for (int i = 0; i < 4 * runs; ++i) {
    auto start = Clock::now();
    (void)run_with_time_limit(quick, 60);
    runner_ms.push_back(seconds_since(start) * 1000);
    start = Clock::now();
    (void)platform::run_process(quick);
    plain_ms.push_back(seconds_since(start) * 1000);
  }
  fmt::print(
      "a tool that ends at once: run_with_time_limit min {:.1f} ms, median {:.1f} ms; "
      "run_process min {:.1f} ms, median {:.1f} ms\n",
      *std::min_element(runner_ms.begin(), runner_ms.end()), median(runner_ms),
      *std::min_element(plain_ms.begin(), plain_ms.end()), median(plain_ms));
  fmt::print("load average after: {}\n", load_average());
  const bool ok = median_ratio <= RATIO_AIM && median_rate >= HASH_AIM_GBPS;
  fmt::print("{}\n", ok ? "aims met" : "aims missed");
  return ok ? 0 : 1;
}
