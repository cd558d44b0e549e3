/*
 * Provides loopback peers in chosen states: a one-connection server, a port that refuses, a port
 * held in reserve and a listener with a full queue. LoopbackServer does its work on one thread,
 * which polls in short waits so that it can notice a stop. That thread collects the request
 * privately and publishes it under the mutex when the connection ends, which is what received()
 * waits for.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillet::testkit {

namespace {

int bound_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("bind");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to 20 ms for `fd` to be readable, so that the serving loop can notice a stop.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20) > 0;
}

}  // namespace

// The thread starts last, once the port is known and the socket listens.
LoopbackServer::LoopbackServer(std::string reply, bool silent, std::chrono::milliseconds gap)
    : reply_(std::move(reply)), silent_(silent), gap_(gap) {
  listener_ = bound_socket(port_);
  if (::listen(listener_, 4) != 0) {
    throw std::runtime_error("listen");
  }
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
  ::close(listener_);
}

std::string LoopbackServer::received() {
  std::unique_lock lock(mutex_);
  // With no client connected this returns at once. Otherwise it waits for the connection to end;
  // after 5 seconds it gives back an empty string, since the bytes are handed over only at the
  // end.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return done_ || !connected_; });
  return received_;
}

bool LoopbackServer::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

void LoopbackServer::serve() {
  auto stopped = [&] {
    std::lock_guard lock(mutex_);
    return stop_;
  };
  int client = -1;
  while (client < 0) {
    if (stopped()) {
      return;
    }
    if (readable(listener_)) {
      client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
  }
  std::string bytes;
  bool answered = false;
  char buffer[4096];
  std::size_t trickled = 0;
  auto next_byte = std::chrono::steady_clock::now();
  while (!stopped()) {
    const bool asked = bytes.find("\r\n\r\n") != std::string::npos;
    // The first byte is due at once. Each pass may wait 20 ms in readable(), so sends land on the
    // next pass after their due time: with a 50 ms gap and a quiet client, the second byte leaves
    // at about 60 ms.
    if (!answered && gap_.count() > 0 && asked && std::chrono::steady_clock::now() >= next_byte) {
      if (trickled == reply_.size() ||
          ::send(client, reply_.data() + trickled, 1, MSG_NOSIGNAL) != 1) {
        ::shutdown(client, SHUT_WR);
        answered = true;
      } else {
        ++trickled;
        // Advanced from the due time and not from now, so late sends do not add up to a slower
        // pace.
        next_byte += gap_;
      }
    }
    if (!answered && gap_.count() == 0 && !silent_ && asked) {
      // The client stops reading at its cap, so a big reply may not all go out.
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      answered = true;
    }
    // Reading goes on after the reply, until the client closes or the server stops, so bytes sent
    // after the request are recorded too.
    if (!readable(client)) {
      continue;
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  std::lock_guard lock(mutex_);
  received_ = std::move(bytes);
  done_ = true;
  changed_.notify_all();
}

RefusingPort::RefusingPort() {
  socket_ = bound_socket(port_);
}
RefusingPort::~RefusingPort() {
  ::close(socket_);
}

ReservedPort::ReservedPort() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // SO_REUSEADDR has to be set before bind to count for it. The chain stops at the first failure,
  // leaving that call's errno for the message.
  if (socket_ < 0 || ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("reserve a loopback port: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() {
  ::close(socket_);
}

FullListener::FullListener() {
  listener_ = bound_socket(port_);
  // A backlog of 0 holds one connection that is never accepted; the next one waits for room.
  if (::listen(listener_, 0) != 0) {
    throw std::runtime_error("listen");
  }
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake without an accept, so this returns and the connection keeps
  // its place in the queue. The filler stays open for the object's life because it is what keeps
  // the queue full.
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
}

FullListener::~FullListener() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace quillet::testkit
