// What the idle desktop app costs: start-up time, resident memory and processor time while idle.
// It starts the real app on a desktop of its own (the end-to-end tests' rig: Xvfb, openbox, a
// tray host, PulseAudio with a virtual microphone, fresh user folders) with no speech model
// installed, so nothing is loaded into the engine.
//
//   app_bench [--runs N] [--idle-seconds S] [--only window-open|idle] [--app BINARY]
//             [--peer BINARY]   (defaults: 5, 60 s, the app built beside the benchmark)
//
// Figures, with the goals they are held against:
// - start-up: from the moment the process is started to the end of the load event of the
//   widget's page, read over the web engine's debugging port (the page's performance.timing,
//   Unix ms, against the clock taken before the fork); the best and the median of N starts.
//   Goal: under 1.5 s.
// - idle memory and processor time, N starts of each kind, alternating: with every window
//   hidden (the widget hidden by its setting) and with the three windows shown. Each app is
//   started as users start it (no debugging port) and settles for 5 s; then PSS (from
//   /proc/PID/smaps_rollup) summed over the app and every process under it (the web engine's
//   QtWebEngineProcess children), then utime + stime of the same tree over S seconds as a share
//   of one core, in slices of 10 s and as a whole, and over the stretch's second half, where
//   the web engine's start-up work that runs on past the settling has ended; with the processes
//   and threads that used any. Min and median of each kind.
//   Goals: under 300 MiB; 0 % hidden, and shown no more than the history page's refresh.
//   With --peer, another build of the app (an earlier one, say) is measured the same way in
//   the same run, its starts interleaved with ours, and its figures printed beside ours.
// - opening the settings window: from the request to open the hidden window (POST
//   /windows/settings) to its page's first complete frame on show (the second animation frame
//   asked for before the request: a hidden window's page gets none; read over the debugging
//   port); the history window, opened the same way in the same app, interleaved, is the peer. N
//   opens of each; best and median of the settings window's time and of its ratio to the history
//   window's. Goal: under 300 ms.
//
// Build: cmake --build BUILD --target app_bench; run from anywhere: BUILD/bench/app/app_bench.
// It needs the same tools as the end-to-end tests (scripts/packages.txt) and node.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_rig.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProcStat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;  // utime + stime
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) {
    f.push_back(word);
  }
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  if (f.size() < 13) {
    return std::nullopt;
  }
  ProcStat s;
  s.ppid = static_cast<pid_t>(std::stol(f[1]));
  s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return s;
}

// The process and everything started under it, at this moment.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (const auto s = proc_stat(pid)) {
      parent[pid] = s->ppid;
    }
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.count(ppid) && !tree.count(pid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return {tree.begin(), tree.end()};
}

unsigned long long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      return std::stoull(line.substr(4));
    }
  }
  return 0;
}

// The threads of one process by name, with their processor ticks: the web engine's browser side
// runs inside the app's process, so its threads say which part keeps waking up.
std::map<std::string, unsigned long long> thread_ticks(pid_t pid) {
  std::map<std::string, unsigned long long> by_name;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    std::ifstream name_in(entry.path() / "comm");
    std::string name;
    std::getline(name_in, name);
    std::ifstream stat_in(entry.path() / "stat");
    std::string line;
    std::getline(stat_in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) {
      f.push_back(word);
    }
    if (f.size() >= 13) {
      by_name[name] += std::stoull(f[11]) + std::stoull(f[12]);
    }
  }
  return by_name;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct StartFigures {
  long long load_ms = 0;  // process start to the widget page's load event end
  long long dom_ms = 0;   // process start to DOMContentLoaded
  long long navigation_ms = 0;
};

StartFigures measure_start(E2eDesktop& desk) {
  const long long before = unix_ms();
  desk.start_app();
  const auto run = desk.script("startup.mjs", {});
  if (!run.ok()) {
    throw std::runtime_error("startup.mjs failed:\n" + run.out + run.err + "\n" + desk.app_log());
  }
  const auto timing = nlohmann::json::parse(run.out.substr(run.out.rfind('{')));
  StartFigures f;
  f.load_ms = timing.at("loadEventEnd").get<long long>() - before;
  f.dom_ms = timing.at("domContentLoaded").get<long long>() - before;
  f.navigation_ms = timing.at("navigationStart").get<long long>() - before;
  return f;
}

// Opens the hidden window and answers the milliseconds to its first frame on show; closes it
// again (the window manager's close, which only hides it) before returning.
long long open_once(E2eDesktop& desk, const std::string& label, const std::string& title) {
  const auto run = desk.script("window_open.mjs", {std::to_string(desk.rig().port()), label});
  if (!run.ok()) {
    throw std::runtime_error("window_open.mjs failed:\n" + run.out + run.err);
  }
  const auto figures = nlohmann::json::parse(run.out.substr(run.out.rfind('{')));
  const auto ids = desk.x().run_tool("xdotool", {"search", "--name", "^" + title + "$"});
  if (ids) {
    (void)desk.x().run_tool(
        "xdotool", {"windowactivate", "--sync", ids->substr(0, ids->find('\n')), "key", "alt+F4"});
  }
  if (!desk.rig().wait_mapped(title, false, 10s)) {
    throw std::runtime_error("the " + label + " window did not close");
  }
  return figures.at("ms").get<long long>();
}

void bench_window_open(int runs) {
  E2eDesktop desk;
  desk.start_app();
  std::vector<long long> settings;
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so that neither always finds the machine warmed up.
    long long s = 0;
    long long h = 0;
    if (i % 2 == 0) {
      s = open_once(desk, "settings", "Quillet Settings");
      h = open_once(desk, "history", "Quillet History");
    } else {
      h = open_once(desk, "history", "Quillet History");
      s = open_once(desk, "settings", "Quillet Settings");
    }
    settings.push_back(s);
    ratios.push_back(static_cast<double>(s) / static_cast<double>(std::max<long long>(h, 1)));
    std::printf("open %d: settings %lld ms, history %lld ms\n", i + 1, s, h);
    std::fflush(stdout);
  }
  std::sort(settings.begin(), settings.end());
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "settings window, open to first complete frame: best %lld ms, median %lld ms (goal < 300 "
      "ms); ratio to the history window (the peer, opened the same way): best %.2f, median %.2f\n",
      settings.front(), settings[settings.size() / 2], ratios.front(), ratios[ratios.size() / 2]);
  std::fflush(stdout);
}

void bench_start_up(int runs) {
  std::vector<StartFigures> starts;
  for (int i = 0; i < runs; ++i) {
    E2eDesktop desk;
    starts.push_back(measure_start(desk));
    std::printf("start %d: page navigation at %lld ms, DOMContentLoaded %lld ms, load %lld ms\n",
                i + 1, starts.back().navigation_ms, starts.back().dom_ms, starts.back().load_ms);
    std::fflush(stdout);
  }
  std::vector<long long> loads;
  for (const auto& s : starts) {
    loads.push_back(s.load_ms);
  }
  std::sort(loads.begin(), loads.end());
  std::printf(
      "start-up (process start to widget page loaded): best %lld ms, median %lld ms "
      "(goal < 1500 ms)\n",
      loads.front(), loads[loads.size() / 2]);
  std::fflush(stdout);
}

enum class Windows { hidden, shown };

const char* name_of(Windows w) {
  return w == Windows::hidden ? "hidden" : "shown";
}

struct IdleFigures {
  double pss_mib = 0;
  double cpu_percent = 0;          // of one core, over the whole idle stretch
  double settled_cpu_percent = 0;  // the same over its second half
};

constexpr int SLICE_SECONDS = 10;

// Ticks used since `seen` by every process now in the tree under `root`; `seen` is brought up to
// date, and a process new to it counts from its start.
unsigned long long ticks_since(pid_t root, std::map<pid_t, unsigned long long>& seen) {
  unsigned long long used = 0;
  for (const pid_t pid : process_tree(root)) {
    if (const auto st = proc_stat(pid)) {
      const auto it = seen.find(pid);
      used += st->ticks - (it == seen.end() ? 0 : it->second);
      seen[pid] = st->ticks;
    }
  }
  return used;
}

// Starts the app as a user would (no debugging port: it is no part of the app), with every
// window hidden (the widget hidden by its setting) or the three shown, lets it settle and
// measures the process tree's memory, then its processor time over `idle_seconds`. Where the
// time went is printed by process and, within each, by thread name.
IdleFigures measure_idle(Windows windows, int idle_seconds, const std::string& binary) {
  E2eDesktop desk;
  if (!binary.empty()) {
    desk.rig().use_binary(binary);
  }
  desk.rig().write_settings([&](Settings& s) { s.widgetHidden = windows == Windows::hidden; });
  auto app = desk.rig().start({}, "app.log", {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  if (!desk.rig().wait_for_endpoint(30s)) {
    throw std::runtime_error("the app's endpoint never answered:\n" + desk.rig().log());
  }
  if (windows == Windows::shown) {
    for (const char* label : {"settings", "history"}) {
      (void)desk.rig().request("POST", std::string("/windows/") + label);
    }
    for (const char* title : {"Quillet", "Quillet Settings", "Quillet History"}) {
      if (!desk.rig().wait_mapped(title, true, 30s)) {
        throw std::runtime_error(std::string("the window ") + title + " never showed:\n" +
                                 desk.rig().log());
      }
    }
  }
  // Settling: the pages load, the web engine's start-up work ends. Nothing here marks its end,
  // so it is a fixed stretch, the same for both kinds of run.
  std::this_thread::sleep_for(5s);

  const pid_t root = app->pid();
  const auto tree = process_tree(root);
  IdleFigures figures;
  unsigned long long pss = 0;
  for (const pid_t pid : tree) {
    pss += pss_kib(pid);
  }
  figures.pss_mib = pss / 1024.0;

  std::map<pid_t, unsigned long long> before;
  std::map<pid_t, std::map<std::string, unsigned long long>> threads_before;
  for (const pid_t pid : tree) {
    if (const auto st = proc_stat(pid)) {
      before[pid] = st->ticks;
    }
    threads_before[pid] = thread_ticks(pid);
  }
  // The stretch in slices: the web engine's start-up work can run on past the settling, and the
  // slices show whether the figure is that tail or the app's steady state.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, unsigned long long> seen = before;
  std::vector<std::pair<double, double>> slices;  // seconds, ticks
  for (int left = idle_seconds; left > 0; left -= SLICE_SECONDS) {
    const auto s0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(std::min(SLICE_SECONDS, left)));
    const auto used = static_cast<double>(ticks_since(root, seen));
    slices.emplace_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count(), used);
  }
  const auto later = process_tree(root);
  std::printf("    per %d s:", SLICE_SECONDS);
  double total_seconds = 0;
  double total_ticks = 0;
  double settled_seconds = 0;
  double settled_ticks = 0;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    std::printf(" %.2f", 100.0 * slices[i].second / tick / slices[i].first);
    total_seconds += slices[i].first;
    total_ticks += slices[i].second;
    if (i >= slices.size() / 2) {
      settled_seconds += slices[i].first;
      settled_ticks += slices[i].second;
    }
  }
  std::printf(" %% of one core\n");
  figures.cpu_percent = 100.0 * total_ticks / tick / total_seconds;
  figures.settled_cpu_percent = 100.0 * settled_ticks / tick / settled_seconds;
  for (const pid_t pid : later) {
    const auto st = proc_stat(pid);
    if (!st) {
      continue;
    }
    const unsigned long long used = st->ticks - (before.count(pid) ? before[pid] : 0);
    if (used == 0) {
      continue;
    }
    std::printf("    pid %d %-22s %.2f s\n", pid, command_of(pid).c_str(), used / tick);
    const auto& earlier_threads = threads_before[pid];
    for (const auto& [name, ticks] : thread_ticks(pid)) {
      // Threads come and go under one name (pool workers), so a name's total can also shrink.
      const auto it = earlier_threads.find(name);
      const unsigned long long earlier = it == earlier_threads.end() ? 0 : it->second;
      if (ticks > earlier) {
        std::printf("      thread %-18s %.2f s\n", name.c_str(), (ticks - earlier) / tick);
      }
    }
  }
  app->stop();
  return figures;
}

// Hidden and shown runs alternate, each in an app of its own, so that both meet the same
// machine; every one is a fresh start. A peer build, when given, takes its turn after ours.
void bench_idle(int runs, int idle_seconds, const std::string& app = "",
                const std::string& peer = "") {
  std::vector<std::string> builds{app};
  if (!peer.empty()) {
    builds.push_back(peer);
  }
  std::map<std::pair<std::string, Windows>, std::vector<IdleFigures>> taken;
  for (int i = 0; i < runs; ++i) {
    const Windows order[2] = {i % 2 == 0 ? Windows::hidden : Windows::shown,
                              i % 2 == 0 ? Windows::shown : Windows::hidden};
    for (const Windows w : order) {
      for (const auto& build : builds) {
        const IdleFigures f = measure_idle(w, idle_seconds, build);
        taken[{build, w}].push_back(f);
        std::printf(
            "idle %d, %s, windows %s: PSS %.1f MiB, processor %.3f %% of one core over %d s, "
            "%.3f %% over its second half\n",
            i + 1, build == app ? "this build" : "peer", name_of(w), f.pss_mib, f.cpu_percent,
            idle_seconds, f.settled_cpu_percent);
        std::fflush(stdout);
      }
    }
  }
  for (const auto& build : builds) {
    for (const Windows w : {Windows::hidden, Windows::shown}) {
      std::vector<double> pss;
      std::vector<double> cpu;
      std::vector<double> settled;
      for (const auto& f : taken[{build, w}]) {
        pss.push_back(f.pss_mib);
        cpu.push_back(f.cpu_percent);
        settled.push_back(f.settled_cpu_percent);
      }
      std::sort(pss.begin(), pss.end());
      std::sort(cpu.begin(), cpu.end());
      std::sort(settled.begin(), settled.end());
      std::printf(
          "%s, windows %s, %d starts: PSS min %.1f MiB, median %.1f MiB (goal < 300 MiB); idle "
          "processor over %d s min %.3f %%, median %.3f %% of one core, over its second half min "
          "%.3f %%, median %.3f %% (goal %s)\n",
          build == app ? "this build" : ("peer " + build).c_str(), name_of(w), runs, pss.front(),
          pss[pss.size() / 2], idle_seconds, cpu.front(), cpu[cpu.size() / 2], settled.front(),
          settled[settled.size() / 2],
          w == Windows::hidden ? "0 %" : "the history page's refresh only");
    }
  }
  std::fflush(stdout);
}

int bench(int runs, int idle_seconds) {
  bench_window_open(runs);
  bench_start_up(runs);
  bench_idle(runs, idle_seconds);
  return 0;
}

}  // namespace
}  // namespace quillet::testkit

int main(int argc, char** argv) {
  int runs = 5;
  int idle_seconds = 60;
  std::string only;
  std::string peer;
  std::string app;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--idle-seconds") {
      idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--app") {
      app = argv[i + 1];
    } else if (flag == "--peer") {
      peer = argv[i + 1];
    } else if (flag == "--only" &&
               (std::string(argv[i + 1]) == "window-open" || std::string(argv[i + 1]) == "idle")) {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: app_bench [--runs N] [--idle-seconds S] [--only window-open|idle] "
                   "[--app BINARY] [--peer BINARY]\n");
      return 2;
    }
  }
  try {
    if (only == "window-open") {
      quillet::testkit::bench_window_open(runs);
      return 0;
    }
    if (only == "idle") {
      quillet::testkit::bench_idle(runs, idle_seconds, app, peer);
      return 0;
    }
    return quillet::testkit::bench(runs, idle_seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app_bench: %s\n", e.what());
    return 1;
  }
}
