// GET "/status" under load: wrk on loopback for 10 s against an endpoint in this process, then a
// toggle that must still be answered. The aim: a 99th percentile under 10 ms and no errors.
//
//   endpoint_bench [seconds] [connections]      (default 10 s, 8 connections)
//
// Exits 1 when the aim is missed or the toggle goes unanswered.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core_rig.h"
#include "platform/process.h"
#include "server/control_endpoint.h"
#include "server/http_request_local.h"

using namespace quillet;
using namespace std::chrono_literals;

namespace {

constexpr double P99_AIM_MS = 10.0;

// "1.23ms", "850.00us", "1.02s" as milliseconds.
std::optional<double> wrk_duration_ms(const std::string& text, const std::string& label) {
  const std::regex pattern(label + R"(\s+([0-9.]+)(us|ms|s)\b)");
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) {
    return std::nullopt;
  }
  const double value = std::stod(m[1]);
  if (m[2] == "us") {
    return value / 1000.0;
  }
  if (m[2] == "s") {
    return value * 1000.0;
  }
  return value;
}

long wrk_count(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::stol(m[1]) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const auto wrk = platform::find_tool("wrk");
  if (!wrk) {
    std::fprintf(stderr, "wrk is not installed (apt-get install wrk)\n");
    return 1;
  }

  coretest::CoreRig rig;
  auto endpoint = ControlEndpoint::listen(RouteState{rig.core, &rig.rt}, 0);
  if (!endpoint) {
    std::fprintf(stderr, "no endpoint: %s\n", endpoint.error().c_str());
    return 1;
  }
  std::thread serving([&] { (void)(*endpoint)->serve(); });
  const std::uint16_t port = (*endpoint)->port();

  platform::ProcessSpec job;
  job.program = *wrk;
  job.args = {"-t",        "2",
              "-c",        std::to_string(connections),
              "-d",        fmt::format("{}s", seconds),
              "--latency", fmt::format("http://127.0.0.1:{}/status", port)};
  job.time_limit = std::chrono::seconds(seconds + 30);
  auto ran = platform::run_process(job);
  int exit_code = 0;
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
    exit_code = 1;
  } else {
    const std::string& out = ran->out;
    std::fwrite(out.data(), 1, out.size(), stdout);
    const auto p50 = wrk_duration_ms(out, "50%");
    const auto p90 = wrk_duration_ms(out, "90%");
    const auto p99 = wrk_duration_ms(out, "99%");
    std::smatch rate;
    const bool has_rate = std::regex_search(out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))"));
    const long non_2xx = wrk_count(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
    long socket_errors = 0;
    for (const char* kind : {"connect", "read", "write", "timeout"}) {
      socket_errors += wrk_count(out, std::string(kind) + R"( ([0-9]+))");
    }
    std::printf(
        "\nGET /status, %d connections, %d s: %s requests/s; p50 %.3f ms, p90 %.3f ms, "
        "p99 %.3f ms; %ld non-2xx, %ld socket errors\n",
        connections, seconds, has_rate ? rate[1].str().c_str() : "?", p50.value_or(-1),
        p90.value_or(-1), p99.value_or(-1), non_2xx, socket_errors);
    const bool met = p99 && *p99 < P99_AIM_MS && non_2xx == 0 && socket_errors == 0;
    std::printf("aim (p99 < %.0f ms, no errors): %s\n", P99_AIM_MS, met ? "met" : "MISSED");
    if (!met) {
      exit_code = 1;
    }
  }

  // After the load, the dictation routes still answer: a toggle starts, a second one stops.
  for (const char* step : {"start", "stop"}) {
    auto reply = http_request_local(port, "POST", "/toggle", 30s);
    const bool answered =
        reply && reply->ok && reply->body.find("\"ok\":true") != std::string::npos;
    std::printf("toggle (%s) after the load: %s\n", step,
                reply ? reply->body.c_str() : reply.error().c_str());
    if (!answered) {
      exit_code = 1;
    }
  }

  (*endpoint)->stop();
  serving.join();
  return exit_code;
}
