// What our tokenizer costs on the clean-up model's real tokenizer.json: the load (read and check
// the 11 MB description, build the tables) and encoding a long transcript-like text. The peer for
// encoding is the JavaScript tokenizer of the npm package that file ships in, run by node on the
// same text: each round times ours, then the peer (after its own warm-up encode, so its JIT is
// warm and its load is not counted). Rounds interleave so that a busy machine slows both alike.
// No goal: the figures are for the record.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "normalize/tokenizer.h"
#include "platform/atomic_file.h"
#include "platform/private_temp_file.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
constexpr int ROUNDS = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// About 180 KB of dictation-like English: sentences with fillers, numbers, punctuation and the
// odd accented word, varied so that the words do not all repeat.
std::string long_text() {
  const char* const sentences[] = {
      "So um I think we should, uh, ship the new build on Friday. ",
      "The meeting moved to 3:30 pm — can you tell Zoë and the café team? ",
      "Honestly it's about 42% faster than last year's version, which is, you know, a lot. ",
      "Let's circle back on the budget; I'd rather not spend $12,500 on that right now.\n",
      "Okay, next item: the quarterly report (Q3 2026) needs two more charts. ",
      "I'm not sure they'll agree, but we've tried everything else.\n\n",
  };
  std::string text;
  for (int i = 0; text.size() < 180'000; ++i) {
    text += sentences[(i * 7 + i / 6) % std::size(sentences)];
    text += fmt::format("Item {} of the list. ", i);
  }
  return text;
}

}  // namespace

int main() {
  namespace platform = quillet::platform;
  std::vector<double> loads;
  std::optional<quillet::Tokenizer> tokenizer;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto start = Clock::now();
    auto loaded = quillet::load_tokenizer(QUILLET_QWEN3_TOKENIZER_JSON);
    loads.push_back(Ms(Clock::now() - start).count());
    if (!loaded) {
      fmt::print(stderr, "cannot load the tokenizer: {}\n", loaded.error());
      return 1;
    }
    tokenizer.emplace(std::move(loaded).value());
  }
  fmt::print("load of tokenizer.json ({} rounds): min {:.0f} ms, median {:.0f} ms\n", ROUNDS,
             *std::min_element(loads.begin(), loads.end()), median(loads));

  const std::string text = long_text();
  auto file = platform::PrivateTempFile::create("quillet-tokenizer-bench", "text.txt");
  if (!file || platform::write_file_atomic(file->path(), file->path().string() + ".tmp", text)) {
    fmt::print(stderr, "cannot write the text for the peer\n");
    return 1;
  }
  const auto node = platform::find_tool("node");
  if (!node) {
    fmt::print(stderr, "node is not installed: no peer to compare with\n");
    return 1;
  }

  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = Clock::now();
    auto ids = tokenizer->encode(text, false);
    const double our_ms = Ms(Clock::now() - start).count();
    if (!ids) {
      fmt::print(stderr, "encode failed: {}\n", ids.error());
      return 1;
    }
    platform::ProcessSpec job;
    job.program = *node;
    job.args = {QUILLET_TOKENIZER_ORACLE_SCRIPT, QUILLET_QWEN3_TOKENIZER_PACKAGE, "--time",
                file->path().string(), "1"};
    auto ran = platform::run_process(job);
    if (!ran || ran->exit_code != 0) {
      fmt::print(stderr, "the peer did not run: {}\n", ran ? ran->err.substr(0, 500) : ran.error());
      return 1;
    }
    const auto answer = nlohmann::json::parse(ran->out);
    if (answer["ids"].get<std::size_t>() != ids->size()) {
      fmt::print(stderr, "the peer found {} ids, we found {}\n", answer["ids"].dump(), ids->size());
      return 1;
    }
    ours.push_back(our_ms);
    theirs.push_back(answer["ms"].get<double>());
    ratios.push_back(theirs.back() / our_ms);
    if (round == 0) {
      fmt::print("encode: {} bytes to {} ids\n", text.size(), ids->size());
    }
  }
  const double best = *std::min_element(ours.begin(), ours.end());
  fmt::print("ours: min {:.1f} ms, median {:.1f} ms ({:.1f} MB/s at the median)\n", best,
             median(ours), text.size() / median(ours) / 1000.0);
  fmt::print("peer (JavaScript tokenizer under node, warm): min {:.1f} ms, median {:.1f} ms\n",
             *std::min_element(theirs.begin(), theirs.end()), median(theirs));
  fmt::print("peer time / our time per round: min {:.2f}, median {:.2f}\n",
             *std::min_element(ratios.begin(), ratios.end()), median(ratios));
  return 0;
}
