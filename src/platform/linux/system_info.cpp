#include <cpuid.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/system_info.h"

#include "platform/env.h"

namespace quillet::platform {

unsigned logical_cores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned physical_cores() {
  // Distinct (physical id, core id) pairs; hyper-threads share a pair.
  std::ifstream in("/proc/cpuinfo");
  std::set<std::pair<int, int>> cores;
  std::string line;
  int physical = 0;
  int core = -1;
  auto flush = [&] {
    if (core >= 0)
      cores.emplace(physical, core);
    physical = 0;
    core = -1;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    try {
      if (key == "physical id")
        physical = std::stoi(line.substr(colon + 1));
      if (key == "core id")
        core = std::stoi(line.substr(colon + 1));
    } catch (...) {
    }
  }
  flush();
  if (cores.empty())
    return logical_cores();
  return std::clamp(static_cast<unsigned>(cores.size()), 1u, logical_cores());
}

namespace {
std::uint64_t meminfo_kib(const std::string& field) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream s(line.substr(field.size() + 1));
      std::uint64_t kib = 0;
      s >> kib;
      return kib;
    }
  }
  return 0;
}
}  // namespace

std::uint64_t total_memory_bytes() {
  auto kib = meminfo_kib("MemTotal");
  if (kib)
    return kib * 1024;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * size : 0;
}

std::uint64_t available_memory_bytes() {
  return meminfo_kib("MemAvailable") * 1024;
}

bool cpu_has_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d))
    return false;
  const bool osxsave = c & (1u << 27);
  const bool avx = c & (1u << 28);
  if (!osxsave || !avx)
    return false;
  // The operating system must save the YMM registers, or AVX code faults.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6)
    return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
    return false;
  return b & (1u << 5);
}

bool cpu_supports(std::string_view feature) {
  // The compiler's own probe checks the processor and the saved register state; it takes only
  // literal names, hence the table.
  struct Known {
    std::string_view name;
    bool supported;
  };
  static const Known known[] = {
      {"avx", __builtin_cpu_supports("avx") != 0},
      {"avx2", cpu_has_avx2()},
      {"fma", __builtin_cpu_supports("fma") != 0},
      {"f16c", __builtin_cpu_supports("f16c") != 0},
      {"bmi", __builtin_cpu_supports("bmi") != 0},
      {"bmi2", __builtin_cpu_supports("bmi2") != 0},
      {"avxvnni", __builtin_cpu_supports("avxvnni") != 0},
      {"avx512f", __builtin_cpu_supports("avx512f") != 0},
      {"avx512bw", __builtin_cpu_supports("avx512bw") != 0},
      {"avx512vl", __builtin_cpu_supports("avx512vl") != 0},
      {"avx512dq", __builtin_cpu_supports("avx512dq") != 0},
      {"avx512cd", __builtin_cpu_supports("avx512cd") != 0},
      {"avx512vnni", __builtin_cpu_supports("avx512vnni") != 0},
      {"avx512bf16", __builtin_cpu_supports("avx512bf16") != 0},
      {"avx512vbmi", __builtin_cpu_supports("avx512vbmi") != 0},
      {"avx512vbmi2", __builtin_cpu_supports("avx512vbmi2") != 0},
      {"avx512ifma", __builtin_cpu_supports("avx512ifma") != 0},
      {"avx512bitalg", __builtin_cpu_supports("avx512bitalg") != 0},
      {"avx512vpopcntdq", __builtin_cpu_supports("avx512vpopcntdq") != 0},
  };
  for (const Known& entry : known) {
    if (entry.name == feature)
      return entry.supported;
  }
  return false;
}

}  // namespace quillet::platform

namespace quillet::platform {

std::uint32_t process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

const char* os_family() {
  return "linux";
}

const char* cpu_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

bool wayland_session() {
  const auto display = env_var("WAYLAND_DISPLAY");
  return (display && !display->empty()) || env_var("XDG_SESSION_TYPE") == "wayland";
}

}  // namespace quillet::platform
