#pragma once
// The Wayland clipboard through the compositor's data-control protocol
// (zwlr_data_control_manager_v1: wlroots compositors, KDE), which lets a program without a
// focused window read and set the selection that the focused app pastes from. Where the session
// is no Wayland one, or its compositor offers no data control, there is none, and the clipboard
// goes through X11 (XWayland, which the compositor bridges to its own clipboard).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/result.h"

namespace quillet::platform::wayland {

class DataControlClipboard {
 public:
  // The process's one, started on first use; nothing when the session offers no data control.
  static std::shared_ptr<DataControlClipboard> get();

  virtual ~DataControlClipboard() = default;
  // The selection's text; nothing when it holds no text. Answers CLIPBOARD_HELD when its owner
  // does not hand it over within `limit`.
  virtual Result<std::optional<std::string>> text(std::chrono::milliseconds limit) = 0;
  // Makes `text` the selection's one content, served by this process until another program
  // takes the selection.
  virtual Status set_text(const std::string& text, std::chrono::milliseconds limit) = 0;
  // Every type the selection's owner offers (up to Clipboard::CONTENTS_CAP bytes together);
  // nothing when the selection is empty.
  virtual Result<std::optional<ClipboardContents>> contents(std::chrono::milliseconds limit) = 0;
  // Makes `contents` the selection, each format offered under its name.
  virtual Status set_contents(const ClipboardContents& contents,
                              std::chrono::milliseconds limit) = 0;
  // Whether the connection broke (a new one is then started on the next use).
  virtual bool broken() const = 0;
};

}  // namespace quillet::platform::wayland
