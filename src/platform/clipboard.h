#pragma once
// The system clipboard's text, served by a thread of its own. The Linux form (X11) lives in
// linux/x11_clipboard.cpp.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

// The clipboard layer's sentences. The first is also what a caller gets when the clipboard cannot
// be had in time: on X11 another client can keep us from it (by grabbing the server, say).
inline constexpr char CLIPBOARD_HELD[] =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr char CLIPBOARD_UNKNOWN_PREFIX[] =
    "Unknown error while interacting with the clipboard: ";
inline constexpr char CLIPBOARD_NOT_PLACED[] =
    "Could not place the specified text to the clipboard";

// The system clipboard's Unicode text; on X11 the CLIPBOARD selection as UTF8_STRING.
//
// Placing text makes this process the selection's owner, so the text lives only as long as we
// serve it: a thread of the clipboard's own, with its own display connection, answers paste
// requests until another program takes the selection, however long after set_text returned.
// Every call waits for that thread at most `limit`.
class Clipboard {
 public:
  static constexpr std::chrono::milliseconds TIME_LIMIT{2000};

  static Clipboard& instance();

  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The text as the clipboard holds it, cut at its first zero character; nothing when it holds
  // no text. While we own the selection, it is answered from our own copy.
  Result<std::optional<std::string>> text(std::chrono::milliseconds limit = TIME_LIMIT);

  // Makes `text` (UTF-8) the clipboard's one content. Fails with CLIPBOARD_HELD when the
  // selection could not be had in time or another client holds it, else with
  // CLIPBOARD_UNKNOWN_PREFIX and the reason.
  Status set_text(const std::string& text, std::chrono::milliseconds limit = TIME_LIMIT);

 private:
  class Session;
  Clipboard();
  // The session on the display that DISPLAY names now: a new one when there was none, when the
  // old one lost its connection, or when DISPLAY changed.
  Result<std::shared_ptr<Session>> session();

  std::mutex mutex_;
  std::shared_ptr<Session> session_;
};

}  // namespace quillet::platform
