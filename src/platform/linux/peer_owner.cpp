#include "platform/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp_listener.h"

namespace quillet::platform {

namespace {

struct Netlink {
  int fd = -1;
  ~Netlink() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Error system_failure(const char* what, int code) {
  return make_error(std::string(what) + ": " + socket_error_text(code));
}

}  // namespace

// The kernel's socket diagnostics are asked for the one TCP socket whose own address is our
// peer's and whose far end is ours: that is the peer's socket, and its answer carries its owner.
// An exact look-up by the address pair costs one round trip, however many sockets are open.
Result<std::uint32_t> loopback_peer_uid(int fd) {
  sockaddr_in ours{};
  sockaddr_in theirs{};
  socklen_t ours_len = sizeof ours;
  socklen_t theirs_len = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0) {
    return system_failure("its address", errno);
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return system_failure("its peer's address", errno);
  }
  if (ours.sin_family != AF_INET || theirs.sin_family != AF_INET) {
    return make_error("it is not an IPv4 connection");
  }

  Netlink nl;
  nl.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl.fd < 0) {
    return system_failure("the kernel's socket list", errno);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = theirs.sin_port;
  ask.request.id.idiag_dport = ours.sin_port;
  ask.request.id.idiag_src[0] = theirs.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return system_failure("the kernel's socket list", errno);
  }
  // The kernel answers within the send, so the answer is there to read without waiting.
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = -1;
  do {
    got = ::recv(nl.fd, answer, sizeof answer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return system_failure("the kernel's socket list", errno);
  }
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<std::size_t>(got))) {
    return make_error("the kernel's socket list answered something unreadable");
  }
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (failure->error == -ENOENT) {
      return make_error("its peer's socket is gone");
    }
    return system_failure("the kernel's socket list", -failure->error);
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return make_error("the kernel's socket list answered something unreadable");
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // With the pair gone, the look-up can fall back on a listener on the peer's port: only a
  // connected socket whose far end is ours is the peer.
  if (found->id.idiag_sport != theirs.sin_port || found->id.idiag_dport != ours.sin_port ||
      found->idiag_state == TCP_LISTEN) {
    return make_error("its peer's socket is gone");
  }
  return static_cast<std::uint32_t>(found->idiag_uid);
}

std::uint32_t own_uid() {
  return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace quillet::platform
