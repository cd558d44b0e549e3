#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/tcp_listener.h"

namespace quillet::platform {

namespace {

// As long as the kernel allows (it caps the figure at net.core.somaxconn): a crowd of clients
// that connect at once, or come back together when their time runs out, must not overflow the
// queue, or the connections beyond it, a new request among them, wait a second for the
// client's retry.
constexpr int BACKLOG = SOMAXCONN;

}  // namespace

std::string socket_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

Result<LoopbackListener> LoopbackListener::listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return make_error(socket_error_text(errno));
  }
  auto fail = [fd]() -> Error {
    const int code = errno;
    ::close(fd);
    return make_error(socket_error_text(code));
  };

  // Lets a restarted program bind while connections of the old one linger in TIME_WAIT. On Linux
  // this never lets two listeners share the port; SO_REUSEPORT would, and is left off for that.
  const int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return fail();
  }

  // Answers are small and written in pieces; waiting to fill a segment would hold each one up
  // until the peer's delayed acknowledgement (tens of milliseconds). Accepted connections inherit
  // the option.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) {
    return fail();
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail();
  }
  if (::listen(fd, BACKLOG) != 0) {
    return fail();
  }

  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return fail();
  }
  return LoopbackListener(fd, ntohs(bound.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int LoopbackListener::release() {
  return std::exchange(fd_, -1);
}

}  // namespace quillet::platform
