// What "lite" costs on a 10,000-word transcript (about an hour of speech, far past the
// recording cap), measured through the driver's whole-transcript path. Goal: at most 5 ms.
//
//   cleanup_lite_bench [runs]      (default 11, at least 5)
//
// The peer, run interleaved in the same process, is the least any word pass must do: split the
// same text at white space and join the words back with single spaces. The ratio says how much
// the rules cost beyond touching every word once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "normalize/cleanup_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Speech-like text with every rule at work: fillers, fillers carrying a sentence end, asides,
// doubled words, kept doublings, stray spaces before marks, capitals and a few accented words.
std::string transcript(std::size_t words) {
  const std::vector<std::string_view> pattern = {
      "so",    "um",      "I",     "think", "think", "we",    "should", "go",    "to",
      "the",   "the",     "store", ",",     "you",   "know,", "and",    "buy",   "some",
      "café",  "beans",   "uh.",   "Then",  "we",    "were,", "you",    "know,", "very",
      "very",  "tired",   "hmm…",  "It",    "was",   "one",   "one",    "two",   "o'clock",
      "Hello", "hello",   "there", "erm,",  "don't", "don't", "worry",  "Über",  "über",
      "alles", "really?", "Uhm",   "okay",  ";",     ";",     "fine.",
  };
  std::string text;
  text.reserve(words * 7);
  std::size_t n = 0;
  for (std::size_t i = 0; n < words; ++i) {
    const std::string_view w = pattern[i % pattern.size()];
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.append(w);
    if (w != "," && w != ";") {
      ++n;
    }
  }
  return text;
}

std::string split_and_join(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') {
      ++at;
    }
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) {
      if (!out.empty()) {
        out.push_back(' ');
      }
      out.append(text.substr(at, end - at));
    }
    at = end;
  }
  return out;
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return Ms(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 11);
  const std::string text = transcript(10000);
  std::size_t sink = 0;
  // Warm-up: the Unicode tables are loaded on first use.
  sink += quillet::lite_clean_up_lines(text).value_or("").size();

  std::vector<double> lite, peer, ratio;
  for (int i = 0; i < runs; ++i) {
    const double l =
        time_ms([&] { sink += quillet::lite_clean_up_lines(text).value_or("").size(); });
    const double p = time_ms([&] { sink += split_and_join(text).size(); });
    lite.push_back(l);
    peer.push_back(p);
    ratio.push_back(l / p);
  }
  const auto cleaned = quillet::lite_clean_up_lines(text);
  fmt::print("lite clean-up of {} bytes, 10000 words, {} runs (peer: split at spaces and join)\n",
             text.size(), runs);
  fmt::print("  lite  ms: min {:.3f} median {:.3f}   goal <= 5 ms: {}\n",
             *std::min_element(lite.begin(), lite.end()), median(lite),
             median(lite) <= 5.0 ? "met" : "MISSED");
  fmt::print("  peer  ms: min {:.3f} median {:.3f}\n", *std::min_element(peer.begin(), peer.end()),
             median(peer));
  fmt::print("  lite/peer: min {:.1f} median {:.1f}\n",
             *std::min_element(ratio.begin(), ratio.end()), median(ratio));
  fmt::print("  output {} bytes (checksum {})\n", cleaned ? cleaned->size() : 0, sink % 1000);
  return 0;
}
