/*
 * Reports facts about the machine and the process: core counts, memory sizes, processor extensions
 * and platform names. Counts and sizes are read afresh from /proc or sysconf at each call, with a
 * fallback or a zero where nothing can be read. Processor features are read with cpuid on first
 * use and kept; a query then finds the name in a table and tests its bit together with the
 * register state that the extension needs.
 */
#include <cpuid.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/system_info.h"

namespace quillet::platform {

// sysconf gives -1 on failure. The result is at least 1, which physical_cores() relies on for its
// upper bound.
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
  // Ends one processor's block. Without a core id the block is not counted; without a physical id
  // it counts as package 0. The reset keeps values from leaking into the next block.
  auto flush = [&] {
    if (core >= 0) {
      cores.emplace(physical, core);
    }
    physical = 0;
    core = -1;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, colon);
    // Keys are padded with tabs before the colon, so the padding has to go before the comparisons
    // below can match.
    key.erase(key.find_last_not_of(" \t") + 1);
    // A value that is not a number leaves its variable as it was instead of ending the count.
    try {
      if (key == "physical id") {
        physical = std::stoi(line.substr(colon + 1));
      }
      if (key == "core id") {
        core = std::stoi(line.substr(colon + 1));
      }
    } catch (...) {
    }
  }
  // Counts a last block that no blank line follows. After a blank line it adds nothing, as core is
  // -1 again.
  flush();
  if (cores.empty()) {
    return logical_cores();
  }
  // Eight threads on four cores of one package leave four distinct pairs, so the result is 4.
  return std::clamp(static_cast<unsigned>(cores.size()), 1u, logical_cores());
}

namespace {
// The colon is part of the match, so a longer name with the same beginning is not taken. A missing
// file, field or number gives 0.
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
  if (kib) {
    // The file counts in KiB: 16384 becomes 16777216 bytes.
    return kib * 1024;
  }
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * size : 0;
}

// There is no fallback here, so 0 can also mean that the figure could not be read.
std::uint64_t available_memory_bytes() {
  return meminfo_kib("MemAvailable") * 1024;
}

namespace {

// The processor's feature words, read once with cpuid, and which register states the operating
// system saves (XCR0): an extension whose registers the kernel does not save faults when used, so
// it counts as missing.
struct CpuWords {
  // In the order of `Word`: leaf 1 ECX, leaf 7 EBX, leaf 7 ECX, leaf 7 sub-leaf 1 EAX.
  unsigned words[4] = {};
  bool ymm_saved = false;  // AVX state (XMM + YMM)
  bool zmm_saved = false;  // AVX-512 state (opmask + both ZMM halves) on top of it
};

CpuWords read_cpu_words() {
  CpuWords w;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Without leaf 1 all words stay zero, and every feature counts as missing.
  if (!__get_cpuid(1, &a, &b, &c, &d)) {
    return w;
  }
  w.words[0] = c;
  if (c & (1u << 27)) {  // OSXSAVE: xgetbv may be used
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // All bits of a mask must be set. A low word of 0xe7 sets both flags, while 0x07 sets
    // ymm_saved alone.
    w.ymm_saved = (lo & 0x6u) == 0x6u;
    w.zmm_saved = w.ymm_saved && (lo & 0xe0u) == 0xe0u;
  }
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    w.words[1] = b;
    w.words[2] = c;
    // Sub-leaf 0 returns the highest sub-leaf in EAX. It is copied because the next cpuid call
    // overwrites the variable.
    const unsigned sub_leaves = a;
    if (sub_leaves >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) {
      w.words[3] = a;
    }
  }
  return w;
}

// The static is initialised once, even when several threads make the first call together.
const CpuWords& cpu_words() {
  static const CpuWords words = read_cpu_words();
  return words;
}

}  // namespace

bool cpu_has_avx2() {
  return cpu_supports("avx2");
}

// A name that is not in the table gives false, the same as an extension the processor lacks.
bool cpu_supports(std::string_view feature) {
  // The enumerators serve as indexes into CpuWords::words, so both orders must change together.
  enum class Word { leaf1_ecx, leaf7_ebx, leaf7_ecx, leaf7_1_eax };
  enum class State { none, ymm, zmm };
  struct Known {
    std::string_view name;
    Word word;
    unsigned bit;
    State state;
  };
  // Names as the compiler names them; bits as the processor manuals number them.
  static constexpr Known known[] = {
      {"avx", Word::leaf1_ecx, 28, State::ymm},
      {"fma", Word::leaf1_ecx, 12, State::ymm},
      {"f16c", Word::leaf1_ecx, 29, State::ymm},
      {"bmi", Word::leaf7_ebx, 3, State::none},
      {"avx2", Word::leaf7_ebx, 5, State::ymm},
      {"bmi2", Word::leaf7_ebx, 8, State::none},
      {"avx512f", Word::leaf7_ebx, 16, State::zmm},
      {"avx512dq", Word::leaf7_ebx, 17, State::zmm},
      {"avx512ifma", Word::leaf7_ebx, 21, State::zmm},
      {"avx512cd", Word::leaf7_ebx, 28, State::zmm},
      {"avx512bw", Word::leaf7_ebx, 30, State::zmm},
      {"avx512vl", Word::leaf7_ebx, 31, State::zmm},
      {"avx512vbmi", Word::leaf7_ecx, 1, State::zmm},
      {"avx512vbmi2", Word::leaf7_ecx, 6, State::zmm},
      {"avx512vnni", Word::leaf7_ecx, 11, State::zmm},
      {"avx512bitalg", Word::leaf7_ecx, 12, State::zmm},
      {"avx512vpopcntdq", Word::leaf7_ecx, 14, State::zmm},
      {"avxvnni", Word::leaf7_1_eax, 4, State::ymm},
      {"avx512bf16", Word::leaf7_1_eax, 5, State::zmm},
  };
  const CpuWords& w = cpu_words();
  for (const Known& entry : known) {
    if (entry.name != feature) {
      continue;
    }
    const unsigned word = w.words[static_cast<int>(entry.word)];
    const bool saved =
        entry.state == State::none || (entry.state == State::ymm ? w.ymm_saved : w.zmm_saved);
    // For "avx2" this tests bit 5 (mask 0x20) of word 1 and needs ymm_saved; "bmi2" works on
    // general registers, so its bit alone decides.
    return saved && (word & (1u << entry.bit)) != 0;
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

// Chosen by the preprocessor, so it names the architecture the program was built for.
const char* cpu_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace quillet::platform
