#include "platform/cpu_times.h"

#include <sched.h>
#include <sys/times.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace quillet::platform {

namespace {

// The next number of `text` from `at` on, past the blanks before it.
bool next_number(std::string_view text, std::size_t& at, std::uint64_t& value) {
  while (at < text.size() && text[at] == ' ') {
    ++at;
  }
  const char* begin = text.data() + at;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end == begin) {
    return false;
  }
  at += static_cast<std::size_t>(end - begin);
  return true;
}

}  // namespace

std::map<unsigned, CpuTicks> parse_cpu_ticks(std::string_view proc_stat) {
  std::map<unsigned, CpuTicks> cpus;
  while (!proc_stat.empty()) {
    const std::size_t end = proc_stat.find('\n');
    const std::string_view line = proc_stat.substr(0, end);
    proc_stat = end == std::string_view::npos ? std::string_view() : proc_stat.substr(end + 1);
    // "cpu" then the CPU's number at once; the machine-wide line has a blank there.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    std::size_t at = 3;
    std::uint64_t cpu = 0;
    // user nice system idle iowait irq softirq steal; the guest times after them are already
    // part of user and nice.
    std::array<std::uint64_t, 8> fields{};
    bool read = next_number(line, at, cpu) && cpu <= UINT32_MAX;
    // Kernels before 2.6.11 stop after softirq; the missing fields stay 0.
    std::size_t count = 0;
    while (read && count < fields.size() && next_number(line, at, fields[count])) {
      ++count;
    }
    if (!read || count < 4) {
      continue;
    }
    CpuTicks ticks;
    ticks.idle = fields[3] + fields[4];
    for (const std::uint64_t field : fields) {
      ticks.total += field;
    }
    cpus[static_cast<unsigned>(cpu)] = ticks;
  }
  return cpus;
}

Result<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    return make_error("the processor statistics (/proc/stat) could not be read");
  }
  CpuTimes times;
  times.cpus = parse_cpu_ticks(text.str());
  if (times.cpus.empty()) {
    return make_error("the processor statistics (/proc/stat) list no processor");
  }
  // In the same clock ticks as the statistics (USER_HZ).
  struct tms own {};
  ::times(&own);
  times.own_ticks = static_cast<std::uint64_t>(own.tms_utime) + own.tms_stime;
  return times;
}

std::vector<unsigned> allowed_cpus() {
  std::vector<unsigned> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    return cpus;
  }
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

}  // namespace quillet::platform
