#pragma once
// The system clipboard, served by a thread of its own. The Linux forms: linux/clipboard.cpp picks
// the display server's, linux/x11_selection.cpp serves X11's, linux/wayland_clipboard.cpp
// Wayland's data control.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// One format of the clipboard's content as its owner offered it: its name (an X11 target, or a
// MIME type on Wayland), the type and unit size (8, 16 or 32 bits) it came as, and its bytes.
struct ClipboardFormat {
  std::string name;
  std::string type;
  int unit = 8;
  std::string data;
};

// Everything the clipboard held, to be put back whole later, and what could not be kept.
struct ClipboardContents {
  std::vector<ClipboardFormat> formats;
  std::vector<std::string> not_kept;  // e.g. "video/mp4 (over the 64 MiB that is kept)"
};

namespace x11 {
class SelectionSession;
}

// The system clipboard: its Unicode text (on X11 the CLIPBOARD selection as UTF8_STRING), and
// its whole content, every format its owner offers.
//
// Placing text makes this process the selection's owner, so the text lives only as long as we
// serve it: a thread of the clipboard's own, with its own display connection, answers paste
// requests until another program takes the selection, however long after set_text returned.
// Every call waits for that thread at most `limit`.
class Clipboard {
 public:
  static constexpr std::chrono::milliseconds TIME_LIMIT{2000};
  // Reading every format may take longer than a text: an image of many megabytes, say.
  static constexpr std::chrono::milliseconds CONTENTS_TIME_LIMIT{5000};
  // What is kept of a clipboard to put it back: the formats up to this many bytes together.
  static constexpr std::size_t CONTENTS_CAP = std::size_t{64} << 20;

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

  // Every format the clipboard's owner offers, up to CONTENTS_CAP bytes together; nothing when
  // the clipboard is empty. While we own it, our own content.
  Result<std::optional<ClipboardContents>> contents(
      std::chrono::milliseconds limit = CONTENTS_TIME_LIMIT);
  // Makes `contents` the clipboard's content, each format offered as it was read. Fails as
  // set_text does.
  Status set_contents(const ClipboardContents& contents,
                      std::chrono::milliseconds limit = TIME_LIMIT);

  // Requests for what we serve: the count so far, to wait for a later one with await_request.
  std::uint64_t request_mark();
  // Waits at most `limit` for a request after `mark` whose requestor (an X11 window; 0 where
  // the requestor is unknown, as on Wayland) `accepts` takes. Blocks: run it on the blocking pool.
  bool await_request(std::uint64_t mark, const std::function<bool(std::uint32_t)>& accepts,
                     std::chrono::milliseconds limit);

 private:
  Clipboard();
  // The session on the display that DISPLAY names now: a new one when there was none, when the
  // old one lost its connection, or when DISPLAY changed.
  Result<std::shared_ptr<x11::SelectionSession>> session();

  std::mutex mutex_;
  std::shared_ptr<x11::SelectionSession> session_;
};

}  // namespace quillet::platform
