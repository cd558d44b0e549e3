// GET "/status" under load against the real app: the app is started as the app tests start it
// (its own X server, window manager, user folders and port), and wrk on loopback loads its
// control endpoint. The peer is the test kit's FixedReplyServer, a bare responder on loopback
// that answers every connection with the very bytes the app answered to GET /status, so the
// ratio is what the endpoint's routing, status object and serving add to plain sockets. Rounds
// alternate which side goes first.
//
//   endpoint_bench [rounds] [seconds] [connections]      (default 5 rounds, 10 s, 8 connections)
//
// The aim: the app's 99th percentile under 10 ms with no errors in every round, and the app still
// answering afterwards. Exits 1 when it is missed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_rig.h"
#include "fixed_reply_server.h"
#include "platform/process.h"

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

struct Load {
  double rate = 0;  // requests per second
  double p50 = 0, p99 = 0;
  long errors = 0;  // non-2xx answers and socket errors
};

std::optional<Load> load(const std::string& wrk, std::uint16_t port, int seconds, int connections) {
  platform::ProcessSpec job;
  job.program = wrk;
  job.args = {"-t",        "2",
              "-c",        std::to_string(connections),
              "-d",        fmt::format("{}s", seconds),
              "--latency", fmt::format("http://127.0.0.1:{}/status", port)};
  job.time_limit = std::chrono::seconds(seconds + 30);
  auto ran = platform::run_process(job);
  if (!ran || ran->exit_code != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", ran ? ran->err.c_str() : ran.error().c_str());
    return std::nullopt;
  }
  const std::string& out = ran->out;
  std::smatch rate;
  if (!std::regex_search(out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk gave no rate:\n%s\n", out.c_str());
    return std::nullopt;
  }
  Load l;
  l.rate = std::stod(rate[1]);
  l.p50 = wrk_duration_ms(out, "50%").value_or(-1);
  l.p99 = wrk_duration_ms(out, "99%").value_or(-1);
  l.errors = wrk_count(out, R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  for (const char* kind : {"connect", "read", "write", "timeout"}) {
    l.errors += wrk_count(out, std::string(kind) + R"( ([0-9]+))");
  }
  return l;
}

// The whole answer, head and body, to one GET /status sent as wrk sends it.
std::optional<std::string> raw_status(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request =
      fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) {
    return std::nullopt;
  }
  return reply;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int rounds, int seconds, int connections) {
  const auto wrk = platform::find_tool("wrk");
  if (!wrk) {
    std::fprintf(stderr, "wrk is not installed (apt-get install wrk)\n");
    return 1;
  }
  testkit::AppRig rig;
  rig.write_settings([](Settings&) {});
  auto app = rig.start();
  if (!rig.wait_for_endpoint(90s)) {
    std::fprintf(stderr, "the app's endpoint never answered:\n%s\n", rig.log().c_str());
    return 1;
  }
  const auto reply = raw_status(rig.port());
  if (!reply) {
    std::fprintf(stderr, "GET /status did not answer 200\n");
    return 1;
  }
  testkit::FixedReplyServer peer(*reply);
  std::printf("GET /status answers %zu bytes; the peer answers the same\n", reply->size());

  int exit_code = 0;
  std::vector<double> p99_ratios;
  std::vector<double> rate_ratios;
  std::vector<double> app_p99;
  for (int i = 0; i < rounds; ++i) {
    std::optional<Load> ours;
    std::optional<Load> theirs;
    if (i % 2 == 0) {
      ours = load(*wrk, rig.port(), seconds, connections);
      theirs = load(*wrk, peer.port(), seconds, connections);
    } else {
      theirs = load(*wrk, peer.port(), seconds, connections);
      ours = load(*wrk, rig.port(), seconds, connections);
    }
    if (!ours || !theirs) {
      return 1;
    }
    std::printf(
        "round %d: app %.0f requests/s, p50 %.3f ms, p99 %.3f ms, %ld errors; peer %.0f "
        "requests/s, p50 %.3f ms, p99 %.3f ms, %ld errors\n",
        i + 1, ours->rate, ours->p50, ours->p99, ours->errors, theirs->rate, theirs->p50,
        theirs->p99, theirs->errors);
    std::fflush(stdout);
    app_p99.push_back(ours->p99);
    p99_ratios.push_back(theirs->p99 > 0 ? ours->p99 / theirs->p99 : 0);
    rate_ratios.push_back(theirs->rate > 0 ? ours->rate / theirs->rate : 0);
    if (!(ours->p99 >= 0 && ours->p99 < P99_AIM_MS) || ours->errors != 0) {
      exit_code = 1;
    }
  }
  std::printf(
      "GET /status on the real app, %d connections, %d rounds of %d s, against a bare loopback "
      "responder answering the same bytes (the peer):\n"
      "  app p99 min %.3f ms, median %.3f ms; p99 ratio app/peer min %.2f, median %.2f; "
      "requests/s ratio app/peer min %.2f, median %.2f\n",
      connections, rounds, seconds, *std::min_element(app_p99.begin(), app_p99.end()),
      median(app_p99), *std::min_element(p99_ratios.begin(), p99_ratios.end()), median(p99_ratios),
      *std::min_element(rate_ratios.begin(), rate_ratios.end()), median(rate_ratios));

  const bool alive = raw_status(rig.port()).has_value();
  std::printf("GET /status after the load: %s\n", alive ? "answered" : "NOT ANSWERED");
  std::printf("aim (app p99 < %.0f ms, no errors, still answering): %s\n", P99_AIM_MS,
              exit_code == 0 && alive ? "met" : "MISSED");
  return alive ? exit_code : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  try {
    return run(rounds, seconds, connections);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "endpoint_bench: %s\n", e.what());
    return 1;
  }
}
