// The clean-up model's prompt (prefill) and answer (decode) rates through our weights, next to
// the tensor library's own llama-bench on the same real-shape random-weight model: 160 prompt
// tokens in chunks of 128 (as a run feeds them), then 128 answer tokens one step at a time with
// the greedy choice, on the same thread count; the two interleaved, run after run. Ours runs on
// the compute thread, as a clean-up does in the program. llama-bench runs three times a round:
// with batches of 128 (-b 128 -ub 128: the prompt goes in the same two chunks as ours, the
// like-for-like peer of the prompt rate), with its default batches (the whole prompt in one
// step, for the prompt rate only), and with the prompt's 160 positions already in the cache
// (-d 160: its answer steps attend to as many positions as ours, the like-for-like peer of the
// answer rate; from an empty cache each step is cheaper).
// Also the cold load (the file dropped from the page cache first): our GGUF reading and checks
// plus the library's build of the weights, against the library's load alone.
//
//   cleanup_model_bench [runs] [threads]     (default 5 runs, at least 5; 4 threads)

#include <fcntl.h>
#include <unistd.h>

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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
#include "runtime/compute_thread.h"

using namespace quillet;

namespace {

constexpr int PROMPT = 160;
constexpr int ANSWER = 128;
constexpr int LOAD_RUNS = 5;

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

// Asks the kernel to forget the model file's cached pages, so that the next load reads the disk.
// Only this file's clean pages go; nothing else on the machine is touched.
void drop_from_page_cache() {
  const int fd = ::open(QUILLET_BENCH_MODEL_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail("open the model to drop it from the page cache");
  }
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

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

// The peer of our load: the library alone, with the same model and context settings as
// CleanupWeights::build (which has initialised the library by then).
double library_load(unsigned threads) {
  const auto start = std::chrono::steady_clock::now();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  mp.load_mode = LLAMA_LOAD_MODE_NONE;
  llama_model* model = llama_model_load_from_file(QUILLET_BENCH_MODEL_PATH, mp);
  if (model == nullptr) {
    fail("the library could not load the model");
  }
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = CLEANUP_CONTEXT_POSITIONS;
  cp.n_batch = CLEANUP_MAX_CHUNK;
  cp.n_ubatch = CLEANUP_MAX_CHUNK;
  cp.n_seq_max = 1;
  cp.n_threads = static_cast<std::int32_t>(threads);
  cp.n_threads_batch = static_cast<std::int32_t>(threads);
  cp.no_perf = true;
  llama_context* context = llama_init_from_model(model, cp);
  if (context == nullptr) {
    fail("the library could not make a context");
  }
  const double s = seconds(std::chrono::steady_clock::now() - start);
  llama_free(context);
  llama_model_free(model);
  return s;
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
    auto out = w.forward(std::span(prompt).subspan(fed, chunk), fed, {});
    if (!out) {
      fail("prefill: " + out.error());
    }
    logits = *out;
    fed += chunk;
  }
  std::int32_t last = *greedy_token(logits);
  const auto answer_start = std::chrono::steady_clock::now();
  for (int k = 0; k < ANSWER; ++k) {
    auto out = w.forward(std::span(&last, 1), PROMPT + k, {});
    if (!out) {
      fail("decode: " + out.error());
    }
    last = *greedy_token(*out);
  }
  const auto end = std::chrono::steady_clock::now();
  return {PROMPT / seconds(answer_start - start), ANSWER / seconds(end - answer_start)};
}

// With `chunked`, batches of 128 and both rates; else llama-bench's default batches and the
// prompt rate only (the answer goes one token a step whatever the batch). `depth` prompt
// positions are in the cache before the answer steps: ours answers after its prompt, and each
// step attends to every position before it.
Rates theirs(unsigned threads, bool chunked, int depth = 0) {
  platform::ProcessSpec job;
  job.program = QUILLET_LLAMA_BENCH_PATH;
  job.args = {"-m",   QUILLET_BENCH_MODEL_PATH,
              "-p",   std::to_string(PROMPT),
              "-n",   std::to_string(chunked ? ANSWER : 0),
              "-t",   std::to_string(threads),
              "-r",   "1",
              "-lm",  "none",
              "-ngl", "0",
              "-o",   "json"};
  if (chunked) {
    job.args.insert(job.args.end(), {"-b", "128", "-ub", "128"});
  }
  if (depth > 0) {
    job.args.insert(job.args.end(), {"-d", std::to_string(depth)});
  }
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
  if (r.prefill <= 0 || (chunked && r.decode <= 0)) {
    fail("llama-bench gave no rates: " + out->out);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size(); ++i) {
    r.push_back(a[i] / b[i]);
  }
  return r;
}

// Rates: ours / theirs, above 1 is faster.
void report(const char* what, const std::vector<double>& ours_v,
            const std::vector<double>& theirs_v, const char* peer) {
  const auto ratio = ratios(ours_v, theirs_v);
  fmt::print(
      "{:9} ours median {:7.1f} t/s, peer median {:7.1f} t/s, ratio min {:.3f} median {:.3f}   "
      "[{}]\n",
      what, median(ours_v), median(theirs_v), *std::min_element(ratio.begin(), ratio.end()),
      median(ratio), peer);
}

// Times: theirs / ours, so that above 1 is faster here too.
void report_time(const char* what, const std::vector<double>& ours_v,
                 const std::vector<double>& theirs_v, const char* peer) {
  const auto ratio = ratios(theirs_v, ours_v);
  fmt::print(
      "{:9} ours median {:7.2f} s,   peer median {:7.2f} s,   ratio min {:.3f} median {:.3f}   "
      "[{}; peer time / ours]\n",
      what, median(ours_v), median(theirs_v), *std::min_element(ratio.begin(), ratio.end()),
      median(ratio), peer);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  // A run takes minutes: each line as it comes, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print(
      "model {} ({} threads, {} runs; peer: llama-bench of the same tree, -p {} -n {} -t {} -lm "
      "none, once with -b 128 -ub 128 and once with its default batches)\n",
      QUILLET_BENCH_MODEL_PATH, threads, runs, PROMPT, ANSWER, threads);
  fmt::print("load average at the start: {}\n", load_average());

  // Everything of ours on the compute thread, as in the program: its OpenMP team is the one the
  // clean-up runs on there.
  std::unique_ptr<CleanupWeights> weights;
  std::vector<double> our_load, library_load_s;
  for (int i = 0; i < LOAD_RUNS; ++i) {
    weights.reset();
    drop_from_page_cache();
    double s = 0;
    weights = runtime::run_on_compute_thread([&] { return load(threads, s); });
    our_load.push_back(s);
    drop_from_page_cache();
    library_load_s.push_back(runtime::run_on_compute_thread([&] { return library_load(threads); }));
    fmt::print("cold load {}: ours {:.2f} s, the library alone {:.2f} s\n", i + 1, s,
               library_load_s.back());
  }

  std::mt19937 rng(7);
  runtime::run_on_compute_thread([&] { return ours(*weights, rng); });  // warm-up
  std::vector<double> op, od, tp, td, dp, dd;
  for (int i = 0; i < runs; ++i) {
    const Rates a = runtime::run_on_compute_thread([&] { return ours(*weights, rng); });
    const Rates b = theirs(threads, true);
    const Rates c = theirs(threads, false);
    const Rates d = theirs(threads, true, PROMPT);
    op.push_back(a.prefill);
    od.push_back(a.decode);
    tp.push_back(b.prefill);
    td.push_back(b.decode);
    dp.push_back(c.prefill);
    dd.push_back(d.decode);
    fmt::print(
        "run {}: ours {:.1f}/{:.1f} t/s, llama-bench -b 128 {:.1f}/{:.1f} t/s, default batch "
        "{:.1f} t/s, answer after {} positions {:.1f} t/s\n",
        i + 1, a.prefill, a.decode, b.prefill, b.decode, c.prefill, PROMPT, d.decode);
  }
  fmt::print("load average at the end: {}\n", load_average());
  report("prefill", op, tp, "llama-bench -b 128 -ub 128 (like for like)");
  report("prefill", op, dp, "llama-bench default batches");
  report("decode", od, dd, "llama-bench -b 128 -ub 128 -d 160 (like for like: after the prompt)");
  report("decode", od, td, "llama-bench -b 128 -ub 128 (an empty cache)");
  report_time("cold load", our_load, library_load_s, "the library's load alone");
  return 0;
}
