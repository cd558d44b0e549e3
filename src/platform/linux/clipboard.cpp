// The clipboard's front end: which display server's clipboard serves this session, and the
// callers' wait for its thread's answer.
//
// In a Wayland session whose compositor offers data control, the Wayland clipboard serves
// (wayland_clipboard.cpp): the focused app pastes from the compositor's selection. Elsewhere the
// X11 CLIPBOARD selection does (x11_selection.cpp), XWayland's in a Wayland session without data
// control, which the compositor bridges to its own clipboard.

#include <exception>
#include <memory>
#include <utility>

#include "platform/clipboard.h"
#include "platform/linux/clipboard_request.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_selection.h"

namespace quillet::platform {

namespace {

using clipboard::Clock;
using clipboard::Reply;
using clipboard::Ticket;

std::string unknown_error(std::string_view detail) {
  return std::string(CLIPBOARD_UNKNOWN_PREFIX) + std::string(detail);
}

// The text of a placement: the two names programs ask for UTF-8 text by.
ClipboardContents text_contents(const std::string& text) {
  ClipboardContents contents;
  for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    contents.formats.push_back(ClipboardFormat{name, name, 8, text});
  }
  return contents;
}

}  // namespace

namespace clipboard {

RequestLog& RequestLog::instance() {
  // Never destroyed: the clipboard's threads may serve while the program's statics go.
  static RequestLog* const log = new RequestLog();
  return *log;
}

void RequestLog::add(std::uint32_t requestor) {
  {
    std::lock_guard lock(mutex_);
    ++count_;
    latest_.push_back(requestor);
    if (latest_.size() > KEPT) {
      latest_.pop_front();
    }
  }
  added_.notify_all();
}

std::uint64_t RequestLog::mark() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool RequestLog::await(std::uint64_t mark, const std::function<bool(std::uint32_t)>& accepts,
                       Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return added_.wait_until(lock, deadline, [&] {
    // Requests are numbered from 0 in the order they came; latest_ holds first .. count_ - 1.
    const std::uint64_t first = count_ - latest_.size();
    for (std::uint64_t n = std::max(mark, first); n < count_; ++n) {
      if (accepts(latest_[static_cast<std::size_t>(n - first)])) {
        return true;
      }
    }
    return false;
  });
}

}  // namespace clipboard

Clipboard::Clipboard() = default;

Clipboard::~Clipboard() {
  if (session_) {
    session_->stop();
  }
}

Clipboard& Clipboard::instance() {
  // Never destroyed: blocking jobs may still reach the clipboard while the program's statics
  // are being torn down, and at exit the server gives up our selection for us anyway.
  static Clipboard* const clipboard = new Clipboard();
  return *clipboard;
}

Result<std::shared_ptr<x11::SelectionSession>> Clipboard::session() {
  auto display = x11::display_name();
  std::lock_guard lock(mutex_);
  if (!display || !session_ || session_->broken() || session_->display() != *display) {
    if (session_) {
      session_->stop();
      session_.reset();
    }
  }
  if (!display) {
    return make_error(display.error());
  }
  if (!session_) {
    session_ = x11::SelectionSession::start(*display);
  }
  return session_;
}

namespace {

// One command to the X11 selection's thread, waited for until `limit`. A session that cannot be
// had fails as `unavailable` says.
template <typename Unavailable>
Result<Reply> ask_x11(Result<std::shared_ptr<x11::SelectionSession>> session,
                      x11::SelectionCommand::Kind kind, ClipboardContents contents,
                      std::chrono::milliseconds limit, Unavailable unavailable) {
  const auto deadline = Clock::now() + limit;
  if (!session) {
    return make_error(unavailable(session.error()));
  }
  auto ticket = std::make_shared<Ticket>();
  (*session)->submit(x11::SelectionCommand{kind, std::move(contents), ticket, deadline});
  if (!ticket->await(deadline)) {
    return make_error(CLIPBOARD_HELD);
  }
  Reply reply = ticket->take();
  if (reply.error) {
    return make_error(std::move(*reply.error));
  }
  return reply;
}

std::string as_is(const std::string& error) {
  return error;
}

}  // namespace

Result<std::optional<std::string>> Clipboard::text(std::chrono::milliseconds limit) {
  try {
    if (auto wayland = wayland::DataControlClipboard::get()) {
      return wayland->text(limit);
    }
    auto reply = ask_x11(session(), x11::SelectionCommand::Kind::read_text, {}, limit, as_is);
    if (!reply) {
      return make_error(reply.error());
    }
    return std::move(reply->text);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Status Clipboard::set_text(const std::string& text, std::chrono::milliseconds limit) {
  try {
    if (auto wayland = wayland::DataControlClipboard::get()) {
      return wayland->set_text(text, limit);
    }
  } catch (const std::exception& e) {
    return make_error(unknown_error(e.what()));
  }
  return set_contents(text_contents(text), limit);
}

Result<std::optional<ClipboardContents>> Clipboard::contents(std::chrono::milliseconds limit) {
  try {
    if (auto wayland = wayland::DataControlClipboard::get()) {
      return wayland->contents(limit);
    }
    auto reply = ask_x11(session(), x11::SelectionCommand::Kind::read_contents, {}, limit, as_is);
    if (!reply) {
      return make_error(reply.error());
    }
    return std::move(reply->contents);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Status Clipboard::set_contents(const ClipboardContents& contents, std::chrono::milliseconds limit) {
  try {
    if (auto wayland = wayland::DataControlClipboard::get()) {
      return wayland->set_contents(contents, limit);
    }
    auto reply = ask_x11(session(), x11::SelectionCommand::Kind::place, contents, limit,
                         [](const std::string& error) { return unknown_error(error); });
    if (!reply) {
      return make_error(reply.error());
    }
    return {};
  } catch (const std::exception& e) {
    return make_error(unknown_error(e.what()));
  }
}

std::uint64_t Clipboard::request_mark() {
  return clipboard::RequestLog::instance().mark();
}

bool Clipboard::await_request(std::uint64_t mark, const std::function<bool(std::uint32_t)>& accepts,
                              std::chrono::milliseconds limit) {
  return clipboard::RequestLog::instance().await(mark, accepts, Clock::now() + limit);
}

}  // namespace quillet::platform
