#pragma once
// Who is at the other end of a loopback connection. Any local account can connect to a port on
// 127.0.0.1, so a server that acts for one user must know whose program connected: the kernel
// keeps each socket's owner, and the peer's socket is on this machine.

#include <cstdint>

#include "platform/result.h"

namespace quillet::platform {

// The user id that owns the peer's socket of the accepted IPv4 loopback TCP connection `fd`.
// Fails with a text that says why it cannot be told (the peer already gone, no file handle for
// the question, not an IPv4 connection).
Result<std::uint32_t> loopback_peer_uid(int fd);

// The user id this process runs as (its effective one, which owns the sockets it makes).
std::uint32_t own_uid();

}  // namespace quillet::platform
