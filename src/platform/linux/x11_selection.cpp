// The CLIPBOARD selection on X11, owned by a thread of our own.
//
// On X11 the clipboard holds nothing itself: its owner hands each format to each program that
// pastes. So one thread with its own connection and an invisible window owns the selection for
// this process, answers every request for it (SelectionServer), and also does our reads of other
// clients' clipboards (SelectionReader) and our placements, so that the connection is only ever
// used from that thread. This file is the thread: its commands, its event loop, its end.
//
// The thread never waits for another client in a blocking call: a read is a ConvertSelection
// whose answer comes as an event, a placement waits for an event that tells the server's time.
// Round trips to the server itself (GetSelectionOwner, GetProperty, InternAtom) are made in place.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_selection_parts.h"

namespace quillet::platform::x11 {

std::string unknown_error(std::string_view detail) {
  return std::string(CLIPBOARD_UNKNOWN_PREFIX) + std::string(detail);
}

xcb_window_t SelectionLink::new_window() const {
  const xcb_window_t made = xcb_generate_id(c);
  if (made == static_cast<xcb_window_t>(-1)) {
    return XCB_NONE;
  }
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, made, root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  return made;
}

xcb_window_t SelectionLink::selection_owner() const {
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr);
  if (reply == nullptr) {
    return XCB_NONE;
  }
  const xcb_window_t owner = reply->owner;
  std::free(reply);
  return owner;
}

std::optional<std::vector<xcb_atom_t>> SelectionLink::intern(
    const std::vector<std::string>& names) const {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& name : names) {
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  }
  std::vector<xcb_atom_t> interned;
  bool failed = false;
  for (const auto& cookie : cookies) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    failed = failed || reply == nullptr;
    interned.push_back(reply != nullptr ? reply->atom : XCB_NONE);
    std::free(reply);
  }
  if (failed) {
    return std::nullopt;
  }
  return interned;
}

std::vector<std::string> SelectionLink::names_of(const std::vector<xcb_atom_t>& wanted) const {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  for (const xcb_atom_t atom : wanted) {
    cookies.push_back(xcb_get_atom_name(c, atom));
  }
  std::vector<std::string> names;
  for (const auto& cookie : cookies) {
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(c, cookie, nullptr);
    names.emplace_back(reply != nullptr ? std::string(xcb_get_atom_name_name(reply),
                                                      static_cast<std::size_t>(
                                                          xcb_get_atom_name_name_length(reply)))
                                        : std::string());
    std::free(reply);
  }
  return names;
}

namespace {

using clipboard::Clock;
using Command = SelectionCommand;

class Session final : public SelectionSession, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::string display) : display_(std::move(display)) {
    link_.display = display_;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      ended_ = true;
      failure_ = "cannot wait for the X display: " + std::string(std::strerror(errno));
      broken_ = true;
    }
  }

  ~Session() override {
    if (wake_fd_ >= 0) {
      close(wake_fd_);
    }
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run_detached() {
    if (!broken()) {
      std::thread([session = shared_from_this()] { session->run(); }).detach();
    }
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }

  const std::string& display() const override { return display_; }
  bool broken() const override { return broken_.load(); }

  void submit(Command command) override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        commands_.push_back(std::move(command));
        wake();
        return;
      }
    }
    fail_for_ended(command);
  }

 private:
  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) {
      [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
    }
  }

  // How a command fails once the thread is gone: a placement with the clipboard layer's text.
  void fail_for_ended(const Command& command) {
    std::string reason;
    bool connected = false;
    {
      std::lock_guard lock(mutex_);
      reason = failure_;
      connected = connected_;
    }
    if (command.kind != Command::Kind::place) {
      command.ticket->fail(reason);
    } else {
      command.ticket->fail(unknown_error(connected ? CLIPBOARD_NOT_PLACED : reason));
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "clipboard");
    // For the thread's whole life: the signal must never end the process for a dead server.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    std::string failure;
    if (auto opened = open(); !opened) {
      failure = opened.error();
    } else {
      {
        std::lock_guard lock(mutex_);
        connected_ = true;
      }
      failure = serve();
    }
    end(failure);
  }

  Status open() {
    auto opened = x11::connect(display_);
    if (!opened) {
      return make_error(opened.error());
    }
    connection_ = std::move(opened->connection);
    link_.c = connection_.get();
    link_.root = opened->root;

    Atoms& atoms = link_.atoms;
    const std::array<std::pair<xcb_atom_t*, std::string>, 8> names{{
        {&atoms.clipboard, "CLIPBOARD"},
        {&atoms.targets, "TARGETS"},
        {&atoms.timestamp, "TIMESTAMP"},
        {&atoms.utf8_string, "UTF8_STRING"},
        {&atoms.text_plain_utf8, "text/plain;charset=utf-8"},
        {&atoms.incr, "INCR"},
        {&atoms.read_property, "QUILLET_CLIPBOARD_TEXT"},
        {&atoms.time_property, "QUILLET_TIMESTAMP"},
    }};
    std::vector<std::string> wanted;
    for (const auto& name : names) {
      wanted.push_back(name.second);
    }
    auto interned = link_.intern(wanted);
    if (!interned) {
      return make_error(x11::lost_connection(display_));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      *names[i].first = (*interned)[i];
    }
    link_.window = link_.new_window();
    if (link_.window == XCB_NONE) {
      return make_error(x11::lost_connection(display_));
    }
    return {};
  }

  // The event loop; answers why it ended.
  std::string serve() {
    xcb_connection_t* c = connection_.get();
    std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          return "the clipboard was shut down";
        }
        commands.swap(commands_);
      }
      bool busy = !commands.empty();
      for (auto& command : commands) {
        handle(std::move(command));
      }
      xcb_flush(c);
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        busy = true;
        handle(event);
        std::free(event);
      }
      if (xcb_connection_has_error(c) != 0) {
        return x11::lost_connection(display_);
      }
      const auto now = Clock::now();
      busy = reader_.expire(now) || busy;
      busy = server_.expire(now) || busy;
      if (busy) {
        continue;
      }
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds.data(), fds.size(), poll_timeout(Clock::now())) > 0 &&
          (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = read(wake_fd_, &count, sizeof count);
      }
    }
  }

  int poll_timeout(Clock::time_point now) const {
    auto next = reader_.next_deadline();
    if (const auto serving = server_.next_deadline()) {
      next = next ? std::min(*next, *serving) : serving;
    }
    if (!next) {
      return -1;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
  }

  void handle(Command command) {
    if (command.ticket->abandoned()) {
      return;
    }
    if (command.kind == Command::Kind::place) {
      // The selection is taken with the server's own time, learnt from the event that touching a
      // property of our window brings; the events come back in the order of the touches.
      xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, link_.window,
                          link_.atoms.time_property, XCB_ATOM_INTEGER, 32, 0, nullptr);
      awaiting_time_.push_back(std::move(command));
      return;
    }
    reader_.start(std::move(command), server_.owned());
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        server_.answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR:
        server_.on_clear(*reinterpret_cast<xcb_selection_clear_event_t*>(event));
        break;
      case XCB_SELECTION_NOTIFY:
        reader_.on_selection_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
        break;
      case XCB_PROPERTY_NOTIFY:
        on_property_notify(*reinterpret_cast<xcb_property_notify_event_t*>(event));
        break;
      default:
        // Errors land here too: a receiver whose window vanished mid-transfer, for one. Its
        // transfer runs out on its own.
        break;
    }
  }

  void on_property_notify(const xcb_property_notify_event_t& event) {
    if (event.window == link_.window && event.atom == link_.atoms.time_property &&
        event.state == XCB_PROPERTY_NEW_VALUE) {
      if (!awaiting_time_.empty()) {
        Command command = std::move(awaiting_time_.front());
        awaiting_time_.pop_front();
        server_.take(std::move(command), event.time);
      }
    } else if (event.state == XCB_PROPERTY_NEW_VALUE && event.atom == link_.atoms.read_property) {
      reader_.on_new_property(event);
    } else if (event.state == XCB_PROPERTY_DELETE) {
      server_.on_deleted_property(event);
    }
  }

  // The thread is done: every request still open gets the reason, and so does every later one.
  void end(const std::string& reason) {
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex_);
      failure_ = reason;
      ended_ = true;
      left.swap(commands_);
    }
    broken_ = true;
    for (auto& command : left) {
      fail_for_ended(command);
    }
    for (auto& command : awaiting_time_) {
      fail_for_ended(command);
    }
    awaiting_time_.clear();
    reader_.fail_all(reason);
    server_.drop_all();
    // Disconnecting gives up the selection and destroys our windows with it.
    connection_.reset();
    link_.c = nullptr;
  }

  const std::string display_;
  int wake_fd_ = -1;
  std::atomic<bool> broken_{false};

  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  bool ended_ = false;
  bool connected_ = false;
  std::string failure_;

  // The thread's own.
  x11::Connection connection_;
  SelectionLink link_;
  SelectionReader reader_{link_};
  SelectionServer server_{link_};
  std::deque<Command> awaiting_time_;
};

}  // namespace

std::shared_ptr<SelectionSession> SelectionSession::start(std::string display) {
  auto session = std::make_shared<Session>(std::move(display));
  session->run_detached();
  return session;
}

}  // namespace quillet::platform::x11
