#pragma once
// The pipes the Wayland selection's data flows through (wayland_clipboard_pipes.cpp): another
// program's offer read from one, ours written into one for each program that pastes. Both are
// non-blocking and pumped from the clipboard thread's one poll.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/linux/clipboard_request.h"

namespace quillet::platform::wayland {

// A paste that takes no byte, or a selection owner that sends none, for this long has gone
// away; its pipe is closed.
inline constexpr auto TRANSFER_IDLE_LIMIT = std::chrono::seconds(10);

// A read of the selection from a pipe another program writes: of its text, or of each type it
// offers in turn.
struct Read {
  int fd = -1;
  std::string data;
  std::shared_ptr<clipboard::Ticket> ticket;
  clipboard::Clock::time_point last_progress;
  bool whole = false;
  std::string type;                 // the one being read
  std::deque<std::string> pending;  // those still to read
  ClipboardContents got;
  std::size_t kept_bytes = 0;
  bool done = false;  // the type's pipe has ended: on to the next one
};

// One format of ours going to a program that pastes.
struct Transfer {
  int fd = -1;
  std::shared_ptr<const ClipboardContents> owned;
  std::size_t format = 0;
  std::size_t sent = 0;
  clipboard::Clock::time_point last_progress;

  const std::string& data() const { return owned->formats[format].data; }
};

// Reads what is there; the pipe's end finishes the type (`done`), and an owner that has sent
// nothing for too long fails the read. Answers the fd, or -1 once closed.
int pump_read(Read& read, short revents);
// A type read whole: kept when it fits under Clipboard::CONTENTS_CAP with those before it.
void keep(Read& read);
// Writes what the pipe takes; answers the fd, or -1 once all is written or the reader has gone.
int pump_transfer(Transfer& transfer, short revents);

}  // namespace quillet::platform::wayland
