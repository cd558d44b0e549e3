// The clean-up model's prompt (prefill) and answer (decode) rates through our weights, next to
// the tensor library's own llama-bench on the same real-shape random-weight model: 160 prompt
// tokens in chunks of 128 (as a run feeds them), then 128 answer tokens one step at a time with
// the greedy choice, on the same thread count; the two interleaved, run after run. Also the
// cold load: our GGUF reading and checks plus the library's build of the weights.
//
//   cleanup_model_bench [runs] [threads]     (default 5 runs, at least 5; 4 threads)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "normalize/cleanup_weights.h"
#include "normalize/gguf_reader.h"
#include "platform/process.h"
#include "platform/random_access_file.h"

using namespace quillet;

namespace {

constexpr int PROMPT = 160;
constexpr int ANSWER = 128;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "cleanup_model_bench: {}\n", why);
  std::exit(1);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Rates {
  double prefill = 0;
  double decode = 0;
};

std::unique_ptr<CleanupWeights> load(unsigned threads, double& load_s) {
  const auto start = std::chrono::steady_clock::now();
  auto file = platform::RandomAccessFile::open(QUILLET_BENCH_MODEL_PATH);
  if (!file) {
    fail(file.error());
  }
  GgufFileInput input(**file);
  auto content = read_gguf(input);
  if (!content) {
    fail("read GGUF: " + content.error());
  }
  auto weights = CleanupWeights::build(*content, QUILLET_BENCH_MODEL_PATH, threads);
  if (!weights) {
    fail("load: " + weights.error());
  }
  load_s = seconds(std::chrono::steady_clock::now() - start);
  return std::move(*weights);
}

Rates ours(CleanupWeights& w, std::mt19937& rng) {
  std::uniform_int_distribution<std::int32_t> token(0, 150000);
  std::vector<std::int32_t> prompt(PROMPT);
  for (auto& t : prompt) {
    t = token(rng);
  }
  if (!w.clear_caches()) {
    fail("clear");
  }
  const auto start = std::chrono::steady_clock::now();
  std::span<const float> logits;
  for (int fed = 0; fed < PROMPT;) {
    const int chunk = std::min<int>(CLEANUP_MAX_CHUNK, PROMPT - fed);
    auto out = w.forward(std::span(prompt).subspan(fed, chunk), fed);
    if (!out) {
      fail("prefill: " + out.error());
    }
    logits = *out;
    fed += chunk;
  }
  std::int32_t last = *greedy_token(logits);
  const auto answer_start = std::chrono::steady_clock::now();
  for (int k = 0; k < ANSWER; ++k) {
    auto out = w.forward(std::span(&last, 1), PROMPT + k);
    if (!out) {
      fail("decode: " + out.error());
    }
    last = *greedy_token(*out);
  }
  const auto end = std::chrono::steady_clock::now();
  return {PROMPT / seconds(answer_start - start), ANSWER / seconds(end - answer_start)};
}

Rates theirs(unsigned threads) {
  platform::ProcessSpec job;
  job.program = QUILLET_LLAMA_BENCH_PATH;
  job.args = {"-m",     QUILLET_BENCH_MODEL_PATH,
              "-p",     std::to_string(PROMPT),
              "-n",     std::to_string(ANSWER),
              "-t",     std::to_string(threads),
              "-b",     "128",
              "-ub",    "128",
              "-r",     "1",
              "--mmap", "0",
              "-ngl",   "0",
              "-o",     "json"};
  auto out = platform::run_process(job);
  if (!out || out->exit_code != 0) {
    fail("llama-bench failed: " + (out ? out->err : out.error()));
  }
  Rates r;
  for (const auto& test : nlohmann::json::parse(out->out)) {
    if (test.at("n_prompt") == PROMPT && test.at("n_gen") == 0) {
      r.prefill = test.at("avg_ts");
    } else if (test.at("n_gen") == ANSWER && test.at("n_prompt") == 0) {
      r.decode = test.at("avg_ts");
    }
  }
  if (r.prefill <= 0 || r.decode <= 0) {
    fail("llama-bench gave no rates: " + out->out);
  }
  return r;
}

void report(const char* what, std::vector<double> ours_v, std::vector<double> theirs_v) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours_v.size(); ++i) {
    ratio.push_back(ours_v[i] / theirs_v[i]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print(
      "{:8} ours median {:8.1f} t/s   llama-bench median {:8.1f} t/s   ratio min {:.3f} "
      "median {:.3f}\n",
      what, median(ours_v), median(theirs_v), *std::min_element(ratio.begin(), ratio.end()),
      median(ratio));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  fmt::print(
      "model {} ({} threads, {} runs; peer: llama-bench of the same tree, -p {} -n {} -b "
      "128 -ub 128 --mmap 0)\n",
      QUILLET_BENCH_MODEL_PATH, threads, runs, PROMPT, ANSWER);
  double load_s = 0;
  auto weights = load(threads, load_s);
  fmt::print("cold load (file in the page cache): {:.2f} s\n", load_s);

  std::mt19937 rng(7);
  ours(*weights, rng);  // warm-up
  std::vector<double> op, od, tp, td;
  for (int i = 0; i < runs; ++i) {
    const Rates a = ours(*weights, rng);
    const Rates b = theirs(threads);
    op.push_back(a.prefill);
    od.push_back(a.decode);
    tp.push_back(b.prefill);
    td.push_back(b.decode);
    fmt::print("run {}: ours {:.1f}/{:.1f} t/s, llama-bench {:.1f}/{:.1f} t/s\n", i + 1, a.prefill,
               a.decode, b.prefill, b.decode);
  }
  report("prefill", op, tp);
  report("decode", od, td);
  return 0;
}
