#pragma once
// Desktop services that the shell and the core use: clipboard text, paste-key injection, a
// message box, opening links and folders. (The autostart entry is in autostart.h.)
// Linux implementations live in linux/; the issues that use each service provide them.

#include <chrono>
#include <cstddef>
#include <filesystem>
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

// The named keys of the paste combination.
enum class Key { control, shift };

// Sends single keyboard events to whatever has the keyboard focus. XTest here (SendInput on
// Windows); tests put a recording one in its place.
class KeySender {
 public:
  virtual ~KeySender() = default;
  // Presses (`down`) or releases a named key.
  virtual Status send(Key key, bool down) = 0;
  // Presses and releases the key that types `ch` in the active keyboard layout, by that key
  // rather than by a synthesized symbol, so that the focused program sees its usual shortcut.
  virtual Status click_char(char32_t ch) = 0;
};

// An XTest sender on the display that DISPLAY names, with its own connection.
Result<std::unique_ptr<KeySender>> open_key_sender();

// Injects named keys and characters and, when it is destroyed, releases every key it pressed and
// has not released successfully: a paste that fails half-way must not leave Control held down.
class KeyInjector {
 public:
  explicit KeyInjector(std::unique_ptr<KeySender> sender);
  ~KeyInjector();
  KeyInjector(const KeyInjector&) = delete;
  KeyInjector& operator=(const KeyInjector&) = delete;

  Status press(Key key);
  Status release(Key key);
  Status click(char32_t ch);

 private:
  std::unique_ptr<KeySender> sender_;
  std::vector<Key> held_;  // in the order they went down
};

// A modal error box with a title and a message; returns when it is dismissed.
void show_error_box(const std::string& title, const std::string& message);

// Opens a link or a folder with the desktop's handler; reveals a file in its folder.
Status open_with_shell(const std::string& target);
Status reveal_in_folder(const std::filesystem::path& file);

}  // namespace quillet::platform
