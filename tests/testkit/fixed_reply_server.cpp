/*
 * Serves one fixed reply from several threads that all block in accept4 on a shared listener. The
 * constructor listens before it starts them, so clients can connect to port() as soon as it
 * returns. Each worker handles one connection at a time from accept to close.
 */
#include "fixed_reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quillet::testkit {

FixedReplyServer::FixedReplyServer(std::string reply, int workers) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    throw std::runtime_error("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so bind picks a free one and getsockname reads back which.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::listen(listener_, 512) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind or listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  for (int i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { serve(); });
  }
}

FixedReplyServer::~FixedReplyServer() {
  // Set before the shutdown, so a worker busy with a client sees it on its next loop check. The
  // listener is closed only after the joins, while no worker can still use its descriptor.
  stop_ = true;
  // Wakes every worker blocked in accept or poll on the listener.
  ::shutdown(listener_, SHUT_RDWR);
  for (auto& t : threads_) {
    t.join();
  }
  ::close(listener_);
}

void FixedReplyServer::serve() {
  while (!stop_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;  // the listener was shut down
    }
    std::string request;
    char buffer[4096];
    // The whole text is searched each time because the blank line may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      std::size_t sent = 0;
      while (sent < reply_.size()) {
        const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(client);
  }
}

}  // namespace quillet::testkit
