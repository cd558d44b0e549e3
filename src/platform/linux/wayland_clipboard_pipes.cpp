/*
 * Moves clipboard data through non-blocking pipes, a piece at a time, without waiting. The
 * clipboard thread's poll loop hands in a pipe with the events poll reported; a return of -1 says
 * the pipe is closed and its entry may go. A finished read goes on to keep(), which collects the
 * types of a whole read under a common size cap.
 */
#include "platform/linux/wayland_clipboard_pipes.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet::platform::wayland {

using clipboard::Clock;
using clipboard::Reply;

int pump_read(Read& read, short revents) {
  // No event here means that the poll timed out or woke for something else, so only the idle time
  // is checked.
  if (revents == 0) {
    if (Clock::now() - read.last_progress <= TRANSFER_IDLE_LIMIT) {
      return read.fd;
    }
    ::close(read.fd);
    read.ticket->finish(Reply::failure(std::string(CLIPBOARD_UNKNOWN_PREFIX) +
                                       "the clipboard's owner stopped sending"));
    return -1;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(read.fd, buffer, sizeof buffer);
    if (n > 0) {
      read.data.append(buffer, static_cast<std::size_t>(n));
      read.last_progress = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return read.fd;
    }
    ::close(read.fd);
    if (n < 0) {
      read.ticket->finish(
          Reply::failure(std::string(CLIPBOARD_UNKNOWN_PREFIX) + std::strerror(errno)));
    } else {
      read.done = true;
    }
    // `done` tells the two closings apart: set, the type is complete; unset, the ticket has been
    // failed.
    return -1;
  }
}

void keep(Read& read) {
  if (!read.whole) {
    return;
  }
  // A type over the cap is named in not_kept and leaves kept_bytes as it was, so a smaller one
  // after it can still fit.
  if (read.kept_bytes + read.data.size() > Clipboard::CONTENTS_CAP) {
    read.got.not_kept.push_back(read.type + " (over the " +
                                std::to_string(Clipboard::CONTENTS_CAP >> 20) +
                                " MiB that is kept)");
  } else {
    read.kept_bytes += read.data.size();
    read.got.formats.push_back(ClipboardFormat{read.type, read.type, 8, std::move(read.data)});
  }
  read.data.clear();
}

int pump_transfer(Transfer& transfer, short revents) {
  if ((revents & (POLLERR | POLLHUP)) != 0) {
    ::close(transfer.fd);
    return -1;
  }
  const std::string& data = transfer.data();
  if ((revents & POLLOUT) != 0) {
    while (transfer.sent < data.size()) {
      const ssize_t n =
          ::write(transfer.fd, data.data() + transfer.sent, data.size() - transfer.sent);
      if (n > 0) {
        transfer.sent += static_cast<std::size_t>(n);
        transfer.last_progress = Clock::now();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      }
      ::close(transfer.fd);
      return -1;
    }
  }
  // Empty data is finished at once, since 0 >= 0 holds; the reader sees just the pipe's end.
  if (transfer.sent >= data.size() || Clock::now() - transfer.last_progress > TRANSFER_IDLE_LIMIT) {
    ::close(transfer.fd);
    return -1;
  }
  return transfer.fd;
}

}  // namespace quillet::platform::wayland
