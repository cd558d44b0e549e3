#pragma once
// Processes that keep cores busy while a benchmark runs, standing for the other programs of a
// busy machine: each is the benchmark itself started with SPIN_FLAG, counting in a loop for as
// long as it lives, at the benchmark's own priority and on its processors (pin the whole
// benchmark with taskset to choose them).

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/executable_path.h"
#include "platform/process.h"

namespace quillet::bench {

inline constexpr const char* SPIN_FLAG = "--spin";

// The system's load average over 1, 5 and 15 minutes, as uptime prints it.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Call first thing in main: a spinner never returns from here.
inline void spin_if_asked(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], SPIN_FLAG) == 0) {
    static std::atomic<unsigned long> rounds;
    for (;;) {
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

class Spinners {
 public:
  explicit Spinners(std::string name)
      : sink_(std::filesystem::temp_directory_path() / (name + "-spinners.log")) {
    std::ofstream(sink_).flush();
  }
  ~Spinners() {
    stop();
    std::error_code ec;
    std::filesystem::remove(sink_, ec);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

  // Keeps `count` spinners running: starts or ends the difference. Fails with the system's text.
  Status keep(unsigned count) {
    while (children_.size() > count) {
      children_.back().kill_and_wait();
      children_.pop_back();
    }
    auto self = platform::executable_path();
    if (!self) {
      return make_error(self.error());
    }
    while (children_.size() < count) {
      auto child = platform::WatchedChild::start({.program = *self, .args = {SPIN_FLAG}}, sink_);
      if (!child) {
        return make_error(child.error());
      }
      children_.push_back(std::move(*child));
    }
    return {};
  }
  void stop() { (void)keep(0); }
  unsigned count() const { return static_cast<unsigned>(children_.size()); }

 private:
  std::filesystem::path sink_;
  std::vector<platform::WatchedChild> children_;
};

}  // namespace quillet::bench
