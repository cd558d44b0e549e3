#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "platform/tcp_client.h"

namespace quillet::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// Call it directly after the failed call, before anything else can change errno.
Error last_os_error() {
  return make_error(os_error(errno));
}

bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return false;
  }
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Waits for a connection in progress. A refused connection also wakes the wait, so the socket's
// pending error decides, not the readiness alone.
Status wait_connected(int fd, milliseconds limit) {
  // The deadline is fixed once, so signals that interrupt the poll cannot stretch the wait.
  const auto deadline = Clock::now() + limit;
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms instead of spinning with a timeout of 0.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return make_error(CONNECT_TIMED_OUT);
    }
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n == 0) {
      return make_error(CONNECT_TIMED_OUT);
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    break;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
    return last_os_error();
  }
  if (pending != 0) {
    return make_error(os_error(pending));
  }
  return {};
}

// A limit of zero or less leaves the option as it is; a zero timeval would mean no limit to the
// kernel. 1500 ms become 1 second and 500000 microseconds. The option is best effort, and its own
// failure is not reported.
void set_time_limit(int fd, int option, milliseconds limit) {
  if (limit.count() <= 0) {
    return;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Result<LoopbackStream> LoopbackStream::connect(std::uint16_t port, milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return last_os_error();
  }
  // From here on the stream owns the descriptor and closes it on every failure.
  LoopbackStream stream(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  if (!set_nonblocking(fd, true)) {
    return last_os_error();
  }
  // A return of 0 means the connection is already made, and there is nothing to wait for.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return last_os_error();
    }
    if (auto waited = wait_connected(fd, limit); !waited) {
      return make_error(waited.error());
    }
  }
  // Back to blocking mode, since send_all() and receive() do not poll and the time limits act on
  // blocking calls.
  if (!set_nonblocking(fd, false)) {
    return last_os_error();
  }
  return stream;
}

LoopbackStream::LoopbackStream(LoopbackStream&& other) noexcept : handle_(other.handle_) {
  // The source gives up the descriptor, or both destructors would close it.
  other.handle_ = -1;
}

LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

LoopbackStream::~LoopbackStream() {
  close();
}

void LoopbackStream::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
  // Makes a second call harmless: the number may by then belong to another open file.
  handle_ = -1;
}

// Bounds each single send, not send_all() as a whole, which may take several.
void LoopbackStream::set_send_limit(milliseconds limit) {
  set_time_limit(static_cast<int>(handle_), SO_SNDTIMEO, limit);
}

void LoopbackStream::set_receive_limit(milliseconds limit) {
  set_time_limit(static_cast<int>(handle_), SO_RCVTIMEO, limit);
}

// A send may accept just a part, so the view shrinks by what was taken: after 4000 of 10000 bytes,
// 6000 remain. An expired send limit comes back as an error, and the caller does not learn how
// much had already gone out. Empty input succeeds without a call.
Status LoopbackStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
    // No SIGPIPE: a peer that went away is a send error, not the end of the process.
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    if (n == 0) {
      return make_error(WRITE_ZERO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns what one read delivers, which may be less than the buffer holds. For a buffer that is
// not empty, 0 means that the peer has finished sending. An expired receive limit is returned as
// an error; just an interrupted call is repeated.
Result<std::size_t> LoopbackStream::receive(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return last_os_error();
    }
  }
}

}  // namespace quillet::platform
