#pragma once
// The CLIPBOARD selection on X11, owned and read by a thread of our own with its own display
// connection (x11_selection.cpp). The clipboard's front end (clipboard.cpp) hands it commands.

#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/linux/clipboard_request.h"

namespace quillet::platform::x11 {

struct SelectionCommand {
  enum class Kind { read_text, read_contents, place };
  Kind kind = Kind::read_text;
  ClipboardContents contents;  // what a placement offers
  std::shared_ptr<clipboard::Ticket> ticket;
  clipboard::Clock::time_point deadline;
};

// The thread is detached and shares the session with its owners: whoever lets go last frees it.
// So retiring a session never waits for its thread, which may be stuck on an unresponsive server.
class SelectionSession {
 public:
  // Connects to `display` on the new thread; a session whose thread could not start is broken.
  static std::shared_ptr<SelectionSession> start(std::string display);

  virtual ~SelectionSession() = default;
  // Asks the thread to end: it gives up the selection and its connection on its own.
  virtual void stop() = 0;
  virtual const std::string& display() const = 0;
  virtual bool broken() const = 0;
  // Carried out in order; the ticket gets the answer, or the reason the thread has ended.
  virtual void submit(SelectionCommand command) = 0;
};

}  // namespace quillet::platform::x11
