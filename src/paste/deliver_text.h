#pragma once
// Text delivery: puts a text where the user is typing. The text goes on the clipboard and, when a
// paste is wanted, Control+V (or Control+Shift+V) goes to whatever program has the keyboard
// focus; once that program has asked for the text, the clipboard gets back, a second after the
// keys, everything it held before. When no paste is wanted, the keys cannot be sent, or no
// program asks for the text, it stays on the clipboard for the user to paste ("copied").

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clipboard.h"
#include "platform/key_injector.h"
#include "platform/result.h"

namespace quillet {

// Held around each clipboard access of a delivery, never across a pause or the key injection:
// the accesses of this process run one at a time, while two deliveries may still interleave.
extern std::mutex CLIPBOARD_LOCK;

// Between placing the text and the paste keys: the focused program gets to see the new content.
inline constexpr std::chrono::milliseconds PAUSE_BEFORE_INJECTION{120};
// The paste keys must be sent within this, counted from the start of the injection.
inline constexpr std::chrono::milliseconds INJECTION_TIME_LIMIT{25'000};
// After the paste keys: the focused program asks for the text within this, or it is no paste;
// and only then is the previous content put back, the program having read ours first.
inline constexpr std::chrono::milliseconds PAUSE_BEFORE_RESTORE{1'000};

inline constexpr char PASTED[] = "pasted";
inline constexpr char COPIED[] = "copied";

// Opens the key sender of one injection.
using KeySenderFactory = std::function<Result<std::unique_ptr<platform::KeySender>>()>;

// Sends the paste combination, Control+V or with `shift` Control+Shift+V, and releases what it
// pressed. Blocks: run it on the blocking pool.
Status inject_paste_keys(bool shift,
                         const KeySenderFactory& open_sender = platform::open_key_sender);

// What tests shorten or replace.
struct DeliveryOptions {
  std::chrono::milliseconds injection_limit = INJECTION_TIME_LIMIT;
  KeySenderFactory open_sender = platform::open_key_sender;
  // The app the keys go to, whose request for the text makes the paste.
  std::function<Result<platform::PasteFocus>()> focus = platform::paste_focus;
};

// One delivery: the text (UTF-8); whether the paste keys follow it, or it only stays on the
// clipboard; whether the clipboard gets its previous text back after a successful paste; and
// whether the keys are Control+Shift+V rather than Control+V.
struct DeliveryRequest {
  std::string text;
  bool paste = false;
  bool restore = false;
  bool shift = false;
  DeliveryOptions options;
};

// Delivers the request's text: on the clipboard, then the paste keys and the restore as asked.
// Answers PASTED (the focused app took the text) or COPIED, or the error "clipboard: ..." when the
// text could not be placed. Waits for the whole sequence, the restore included.
asio::awaitable<Result<std::string>> deliver_text(DeliveryRequest request);

}  // namespace quillet
