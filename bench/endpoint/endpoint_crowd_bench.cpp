// GET "/status" while a crowd of local clients holds the endpoint's connections: 1,000 that
// connect and send nothing, and 100 that send their request one byte a second. Every connection
// the endpoint closes is opened again at once, so the crowd stays whole for the whole take.
// Rounds alternate a quiet take and a crowded take of the same sequential requests (the client
// code `quillet --status` uses); each round gives the ratio of the two 99th percentiles.
//
//   endpoint_crowd_bench [rounds] [requests per take]      (default 5 rounds, 200 requests)
//
// The aims: the crowded p99 at most twice the quiet one (median ratio) and under 100 ms.
// Exits 1 when an aim is missed or a request fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core_rig.h"
#include "platform/file_limit.h"
#include "server/control_endpoint.h"
#include "server/http_request_local.h"

using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int IDLE = 1000;
constexpr int TRICKLING = 100;
constexpr double RATIO_AIM = 2.0;
constexpr double ABSOLUTE_AIM_MS = 100.0;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress
  return fd;
}

// The crowd, on a thread of its own until stopped.
class Crowd {
 public:
  explicit Crowd(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  long reopened() const { return reopened_; }

 private:
  struct Peer {
    int fd = -1;
    bool trickles = false;
    std::size_t sent = 0;
  };

  void run() {
    static const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<Peer> peers(IDLE + TRICKLING);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      peers[i].trickles = i >= static_cast<std::size_t>(IDLE);
      peers[i].fd = connect_to(port_);
    }
    auto next_byte = Clock::now() + 1s;
    std::vector<pollfd> fds(peers.size());
    while (!stop_) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        fds[i] = {peers[i].fd, POLLIN, 0};
      }
      (void)::poll(fds.data(), fds.size(), 50);
      char scratch[4096];
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        // The endpoint ended it (or answered): the client comes straight back.
        const auto got = ::recv(peers[i].fd, scratch, sizeof scratch, 0);
        if (got > 0) {
          continue;
        }
        ::close(peers[i].fd);
        peers[i].fd = connect_to(port_);
        peers[i].sent = 0;
        ++reopened_;
      }
      if (Clock::now() >= next_byte) {
        next_byte += 1s;
        for (Peer& p : peers) {
          if (p.trickles && p.sent < request.size() &&
              ::send(p.fd, request.data() + p.sent, 1, MSG_NOSIGNAL) == 1) {
            ++p.sent;
          }
        }
      }
    }
    for (const Peer& p : peers) {
      ::close(p.fd);
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

struct Take {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
  std::string first_error;
};

Take take(std::uint16_t port, int requests) {
  std::vector<double> ms;
  Take t;
  for (int i = 0; i < requests; ++i) {
    const auto began = Clock::now();
    auto reply = http_request_local(port, "GET", "/status", 5s);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    if (!reply || !reply->ok) {
      if (t.failed++ == 0) {
        t.first_error = reply ? "not a 200: " + reply->body : reply.error();
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  t.p50 = at(0.50);
  t.p99 = at(0.99);
  t.max = ms.back();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int requests = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
  const std::uint64_t files = platform::raise_open_file_limit(UINT64_MAX);
  if (files < IDLE + TRICKLING + 512) {
    std::fprintf(stderr, "the crowd needs %d file handles; the limit is %llu\n",
                 IDLE + TRICKLING + 512, static_cast<unsigned long long>(files));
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

  std::vector<double> ratios;
  std::vector<double> crowded_p99s;
  int failed = 0;
  for (int round = 1; round <= rounds; ++round) {
    const Take quiet = take(port, requests);
    Take crowded;
    long reopened = 0;
    {
      Crowd crowd(port);
      std::this_thread::sleep_for(3s);  // the crowd connected, the first deadlines passed
      crowded = take(port, requests);
      reopened = crowd.reopened();
    }
    failed += quiet.failed + crowded.failed;
    ratios.push_back(crowded.p99 / quiet.p99);
    crowded_p99s.push_back(crowded.p99);
    std::printf(
        "round %d: quiet p50 %.3f ms p99 %.3f ms | crowded p50 %.3f ms p99 %.3f ms max %.3f ms "
        "(%ld crowd connections closed by the endpoint and reopened) | p99 ratio %.2f\n",
        round, quiet.p50, quiet.p99, crowded.p50, crowded.p99, crowded.max, reopened,
        ratios.back());
    if (!crowded.first_error.empty()) {
      std::printf("  %d crowded requests failed, the first: %s\n", crowded.failed,
                  crowded.first_error.c_str());
    }
    std::fflush(stdout);
  }
  const double min_ratio = *std::min_element(ratios.begin(), ratios.end());
  const double median_ratio = median(ratios);
  const double median_crowded = median(crowded_p99s);
  std::printf(
      "\n%d rounds of %d GET /status, %d idle + %d trickling clients: p99 ratio crowded/quiet min "
      "%.2f, median %.2f; crowded p99 median %.3f ms; %d failed requests\n",
      rounds, requests, IDLE, TRICKLING, min_ratio, median_ratio, median_crowded, failed);
  const bool met = median_ratio <= RATIO_AIM && median_crowded < ABSOLUTE_AIM_MS && failed == 0;
  std::printf("aim (median ratio <= %.0f, crowded p99 < %.0f ms, no failures): %s\n", RATIO_AIM,
              ABSOLUTE_AIM_MS, met ? "met" : "MISSED");
  (*endpoint)->stop();
  serving.join();
  return met ? 0 : 1;
}
