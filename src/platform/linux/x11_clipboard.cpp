// The clipboard on X11: the CLIPBOARD selection, owned by a thread of our own.
//
// On X11 the clipboard holds nothing itself: its owner hands the text to each program that
// pastes. So one thread with its own connection and an invisible window owns the selection for
// this process, answers every request for it, and also does our reads and placements, so that
// the connection is only ever used from that thread. Callers hand it a command and wait for the
// answer with a time limit.
//
// The thread never waits for another client in a blocking call: a read is a ConvertSelection
// whose answer comes as an event, a placement waits for an event that tells the server's time.
// Round trips to the server itself (GetSelectionOwner, GetProperty) are made in place.
//
// In a Wayland session whose compositor offers data control, the Wayland clipboard serves in
// its place (wayland_clipboard.cpp): the focused app pastes from the compositor's selection.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/x11_connection.h"

namespace quillet::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Larger texts go out in pieces of this size (the INCR protocol): a property change must fit in
// one request, and receivers take pieces more readily than one huge property.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// A receiver that takes no piece for this long has gone away; its transfer is dropped.
constexpr auto TRANSFER_IDLE_LIMIT = std::chrono::seconds(10);
// A placement that began in time needs one more round trip to finish; a server that does not
// answer within this is stuck, and the caller stops waiting.
constexpr auto FINISH_LIMIT = std::chrono::seconds(5);

std::string unknown_error(std::string_view detail) {
  return std::string(CLIPBOARD_UNKNOWN_PREFIX) + std::string(detail);
}

// Clipboard texts end at their first zero character, whoever placed them.
std::string cut_at_zero(std::string text) {
  if (const auto zero = text.find('\0'); zero != std::string::npos) {
    text.resize(zero);
  }
  return text;
}

struct Reply {
  std::optional<std::string> text;
  std::optional<std::string> error;
};

// One call's request to the clipboard thread and its answer. The caller may stop waiting; the
// thread then drops the request instead of carrying it out late. A placement is "committed"
// just before the selection is taken, so that it either happens while the caller still waits
// for it or does not happen at all.
class Ticket {
 public:
  // Caller: waits for the answer until `deadline` (longer once committed). False: no answer.
  bool await(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return state_ != State::waiting; })) {
      state_ = State::abandoned;
      return false;
    }
    return changed_.wait_for(lock, FINISH_LIMIT, [&] { return state_ == State::done; });
  }
  Reply take() {
    std::lock_guard lock(mutex_);
    return std::move(reply_);
  }

  // Thread: false when the caller has given up.
  bool commit() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) {
      return false;
    }
    state_ = State::committed;
    return true;
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return state_ == State::abandoned;
  }
  void finish(Reply reply) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::abandoned || state_ == State::done) {
        return;
      }
      reply_ = std::move(reply);
      state_ = State::done;
    }
    changed_.notify_all();
  }
  void fail(std::string error) { finish(Reply{std::nullopt, std::move(error)}); }

 private:
  enum class State { waiting, committed, done, abandoned };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
  Reply reply_;
};

struct Command {
  enum class Kind { read, place };
  Kind kind = Kind::read;
  std::string text;
  std::shared_ptr<Ticket> ticket;
  Clock::time_point deadline;
};

// A read of another client's text: a window of its own receives the answer, so that a late
// answer to an earlier, abandoned read can never be taken for this one.
struct Read {
  xcb_window_t window = XCB_NONE;
  std::shared_ptr<Ticket> ticket;
  Clock::time_point deadline;
  bool in_pieces = false;
  std::string data;
};

// A text going out to one receiver in pieces.
struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const std::string> text;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty piece is out
  Clock::time_point last_activity;
};

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t read_property = XCB_NONE;  // where owners put the text we ask for
  xcb_atom_t time_property = XCB_NONE;  // touched to learn the server's time
};

}  // namespace

// The thread is detached and shares the session with its owners: whoever lets go last frees it.
// So retiring a session never waits for its thread, which may be stuck on an unresponsive server.
class Clipboard::Session {
 public:
  static std::shared_ptr<Session> start(std::string display) {
    auto session = std::make_shared<Session>(std::move(display));
    if (!session->broken()) {
      std::thread([session] { session->run(); }).detach();
    }
    return session;
  }

  explicit Session(std::string display) : display_(std::move(display)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      ended_ = true;
      failure_ = "cannot wait for the X display: " + std::string(std::strerror(errno));
      broken_ = true;
    }
  }

  ~Session() {
    if (wake_fd_ >= 0) {
      close(wake_fd_);
    }
  }

  // Asks the thread to end: it gives up the selection and its connection on its own.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& display() const { return display_; }
  bool broken() const { return broken_.load(); }

  void submit(Command command) {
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
    if (command.kind == Command::Kind::read) {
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
    root_ = opened->root;
    xcb_connection_t* c = connection_.get();

    const std::array<std::pair<xcb_atom_t*, const char*>, 8> names{{
        {&atoms_.clipboard, "CLIPBOARD"},
        {&atoms_.targets, "TARGETS"},
        {&atoms_.timestamp, "TIMESTAMP"},
        {&atoms_.utf8_string, "UTF8_STRING"},
        {&atoms_.text_plain_utf8, "text/plain;charset=utf-8"},
        {&atoms_.incr, "INCR"},
        {&atoms_.read_property, "QUILLET_CLIPBOARD_TEXT"},
        {&atoms_.time_property, "QUILLET_TIMESTAMP"},
    }};
    // All requests first, then all replies: one round trip instead of eight.
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i].second)),
                                   names[i].second);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
      if (reply == nullptr) {
        return make_error(x11::lost_connection(display_));
      }
      *names[i].first = reply->atom;
      std::free(reply);
    }
    window_ = new_window();
    if (window_ == XCB_NONE) {
      return make_error(x11::lost_connection(display_));
    }
    return {};
  }

  // An invisible window that hears about changes of its properties.
  xcb_window_t new_window() {
    xcb_connection_t* c = connection_.get();
    const xcb_window_t window = xcb_generate_id(c);
    if (window == static_cast<xcb_window_t>(-1)) {
      return XCB_NONE;
    }
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root_, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    return window;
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
      busy = expire(Clock::now()) || busy;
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
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (const auto& r : reads_) {
      consider(r.deadline);
    }
    for (const auto& t : transfers_) {
      consider(t.last_activity + TRANSFER_IDLE_LIMIT);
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
      xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, window_, atoms_.time_property,
                          XCB_ATOM_INTEGER, 32, 0, nullptr);
      awaiting_time_.push_back(std::move(command));
      return;
    }
    start_read(std::move(command));
  }

  void start_read(Command command) {
    xcb_connection_t* c = connection_.get();
    const xcb_window_t owner = selection_owner();
    if (xcb_connection_has_error(c) != 0) {
      command.ticket->fail(x11::lost_connection(display_));
      return;
    }
    if (owner == window_) {
      // Ours: answered from our own copy, not by asking the server to ask us.
      command.ticket->finish(
          Reply{owned_ ? std::optional(cut_at_zero(*owned_)) : std::nullopt, std::nullopt});
      return;
    }
    if (owner == XCB_NONE) {
      command.ticket->finish(Reply{});
      return;
    }
    Read read;
    read.window = new_window();
    if (read.window == XCB_NONE) {
      command.ticket->fail(x11::lost_connection(display_));
      return;
    }
    read.ticket = std::move(command.ticket);
    read.deadline = command.deadline;
    xcb_convert_selection(c, read.window, atoms_.clipboard, atoms_.utf8_string,
                          atoms_.read_property, XCB_CURRENT_TIME);
    reads_.push_back(std::move(read));
  }

  xcb_window_t selection_owner() {
    xcb_connection_t* c = connection_.get();
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr);
    if (reply == nullptr) {
      return XCB_NONE;
    }
    const xcb_window_t owner = reply->owner;
    std::free(reply);
    return owner;
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // A clear from before we took the selection again is stale.
        if (clear.selection == atoms_.clipboard && clear.owner == window_ &&
            clear.time >= owned_since_) {
          owned_.reset();
        }
        break;
      }
      case XCB_SELECTION_NOTIFY:
        on_selection_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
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
    if (event.window == window_ && event.atom == atoms_.time_property &&
        event.state == XCB_PROPERTY_NEW_VALUE) {
      if (!awaiting_time_.empty()) {
        Command command = std::move(awaiting_time_.front());
        awaiting_time_.pop_front();
        take_selection(std::move(command), event.time);
      }
      return;
    }
    if (event.state == XCB_PROPERTY_NEW_VALUE && event.atom == atoms_.read_property) {
      auto read = std::find_if(reads_.begin(), reads_.end(),
                               [&](const Read& r) { return r.window == event.window; });
      if (read != reads_.end() && read->in_pieces) {
        next_piece(read);
      }
      return;
    }
    if (event.state == XCB_PROPERTY_DELETE) {
      auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == event.window && t.property == event.atom;
      });
      if (transfer != transfers_.end()) {
        send_piece(transfer);
      }
    }
  }

  void take_selection(Command command, xcb_timestamp_t time) {
    if (!command.ticket->commit()) {
      return;  // the caller gave up: placing the text now would surprise it
    }
    xcb_connection_t* c = connection_.get();
    xcb_set_selection_owner(c, window_, atoms_.clipboard, time);
    const xcb_window_t owner = selection_owner();
    if (xcb_connection_has_error(c) != 0) {
      command.ticket->fail(unknown_error(CLIPBOARD_NOT_PLACED));
      return;
    }
    if (owner != window_) {
      // Another client took the selection with a later time than ours.
      command.ticket->fail(CLIPBOARD_HELD);
      return;
    }
    owned_ = std::make_shared<const std::string>(std::move(command.text));
    owned_since_ = time;
    command.ticket->finish(Reply{});
  }

  void on_selection_notify(const xcb_selection_notify_event_t& event) {
    auto read = std::find_if(reads_.begin(), reads_.end(),
                             [&](const Read& r) { return r.window == event.requestor; });
    if (read == reads_.end() || read->in_pieces) {
      return;
    }
    if (event.property == XCB_NONE) {
      // The owner has no text (an image, say): that is an empty clipboard to us.
      finish_read(read, Reply{});
      return;
    }
    auto property = take_property(read->window);
    if (!property) {
      finish_read(read, Reply{std::nullopt, x11::lost_connection(display_)});
      return;
    }
    if (property->first == atoms_.incr) {
      // Deleting the INCR property (take_property did) asks for the first piece.
      read->in_pieces = true;
      return;
    }
    finish_read(read, Reply{is_text(property->first) ? std::move(property->second) : std::nullopt,
                            std::nullopt});
  }

  // Some owners answer every target with whatever they hold (xclip with an image does): only
  // data that says it is text counts as text.
  bool is_text(xcb_atom_t type) const {
    return type == atoms_.utf8_string || type == atoms_.text_plain_utf8;
  }

  void next_piece(std::vector<Read>::iterator read) {
    auto piece = take_property(read->window);
    if (!piece) {
      finish_read(read, Reply{std::nullopt, x11::lost_connection(display_)});
    } else if (!piece->second || !is_text(piece->first)) {
      finish_read(read, Reply{});
    } else if (piece->second->empty()) {
      finish_read(read, Reply{std::move(read->data), std::nullopt});
    } else {
      read->data += *piece->second;
    }
  }

  // Reads and deletes our read property: its type, and its bytes when it holds 8-bit data.
  std::optional<std::pair<xcb_atom_t, std::optional<std::string>>> take_property(
      xcb_window_t window) {
    xcb_connection_t* c = connection_.get();
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c,
                               xcb_get_property(c, 1, window, atoms_.read_property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff),
                               nullptr);
    if (reply == nullptr) {
      return std::nullopt;
    }
    std::pair<xcb_atom_t, std::optional<std::string>> result{reply->type, std::nullopt};
    if (reply->format == 8 ||
        (reply->type != XCB_NONE && xcb_get_property_value_length(reply) == 0)) {
      result.second.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return result;
  }

  void finish_read(std::vector<Read>::iterator read, Reply reply) {
    if (reply.text) {
      reply.text = cut_at_zero(std::move(*reply.text));
    }
    read->ticket->finish(std::move(reply));
    xcb_destroy_window(connection_.get(), read->window);
    reads_.erase(read);
  }

  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = connection_.get();
    // Clients from before ICCCM 2 name no property: the target then serves as one.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool served = false;
    if (request.owner == window_ && request.selection == atoms_.clipboard && owned_) {
      if (request.target == atoms_.targets) {
        const std::array<xcb_atom_t, 4> targets{atoms_.targets, atoms_.timestamp,
                                                atoms_.utf8_string, atoms_.text_plain_utf8};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, targets.size(), targets.data());
        served = true;
      } else if (request.target == atoms_.timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                            32, 1, &owned_since_);
        served = true;
      } else if (request.target == atoms_.utf8_string || request.target == atoms_.text_plain_utf8) {
        serve_text(request.requestor, property, request.target);
        served = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : XCB_NONE;
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
  }

  void serve_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type) {
    xcb_connection_t* c = connection_.get();
    if (owned_->size() <= PIECE_BYTES) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                          static_cast<std::uint32_t>(owned_->size()), owned_->data());
      return;
    }
    // The receiver deletes the INCR property to ask for each piece; we hear of that through
    // its window's property events.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(owned_->size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    // A text placed meanwhile must not change a transfer under way: it keeps its own copy.
    transfers_.push_back(Transfer{requestor, property, type, owned_, 0, false, Clock::now()});
  }

  void send_piece(std::vector<Transfer>::iterator transfer) {
    xcb_connection_t* c = connection_.get();
    if (transfer->finished) {
      end_transfer(transfer);
      return;
    }
    const std::size_t piece = std::min(PIECE_BYTES, transfer->text->size() - transfer->sent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property,
                        transfer->type, 8, static_cast<std::uint32_t>(piece),
                        transfer->text->data() + transfer->sent);
    transfer->sent += piece;
    // The empty piece that closes the transfer is a piece like the others.
    transfer->finished = piece == 0;
    transfer->last_activity = Clock::now();
  }

  void end_transfer(std::vector<Transfer>::iterator transfer) {
    const xcb_window_t requestor = transfer->requestor;
    transfers_.erase(transfer);
    const bool still_used =
        std::any_of(transfers_.begin(), transfers_.end(),
                    [&](const Transfer& t) { return t.requestor == requestor; });
    if (!still_used) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(connection_.get(), requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  // Gives up on reads past their time and on receivers that stopped taking pieces.
  bool expire(Clock::time_point now) {
    bool any = false;
    for (auto read = reads_.begin(); read != reads_.end();) {
      if (read->deadline <= now || read->ticket->abandoned()) {
        read->ticket->fail(CLIPBOARD_HELD);
        xcb_destroy_window(connection_.get(), read->window);
        read = reads_.erase(read);
        any = true;
      } else {
        ++read;
      }
    }
    for (auto transfer = transfers_.begin(); transfer != transfers_.end();) {
      if (transfer->last_activity + TRANSFER_IDLE_LIMIT <= now) {
        const std::size_t index = static_cast<std::size_t>(transfer - transfers_.begin());
        end_transfer(transfer);
        transfer = transfers_.begin() + static_cast<std::ptrdiff_t>(index);
        any = true;
      } else {
        ++transfer;
      }
    }
    return any;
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
    for (auto& read : reads_) {
      read.ticket->fail(reason);
    }
    awaiting_time_.clear();
    reads_.clear();
    transfers_.clear();
    owned_.reset();
    // Disconnecting gives up the selection and destroys our windows with it.
    connection_.reset();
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
  xcb_window_t root_ = XCB_NONE;
  xcb_window_t window_ = XCB_NONE;
  Atoms atoms_;
  std::shared_ptr<const std::string> owned_;  // our text while we own the selection
  xcb_timestamp_t owned_since_ = 0;
  std::deque<Command> awaiting_time_;
  std::vector<Read> reads_;
  std::vector<Transfer> transfers_;
};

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

Result<std::shared_ptr<Clipboard::Session>> Clipboard::session() {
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
    session_ = Session::start(*display);
  }
  return session_;
}

Result<std::optional<std::string>> Clipboard::text(std::chrono::milliseconds limit) {
  try {
    if (auto wayland = wayland::DataControlClipboard::get()) {
      return wayland->text(limit);
    }
    const auto deadline = Clock::now() + limit;
    auto session = this->session();
    if (!session) {
      return make_error(session.error());
    }
    auto ticket = std::make_shared<Ticket>();
    (*session)->submit(Command{Command::Kind::read, {}, ticket, deadline});
    if (!ticket->await(deadline)) {
      return make_error(CLIPBOARD_HELD);
    }
    Reply reply = ticket->take();
    if (reply.error) {
      return make_error(std::move(*reply.error));
    }
    return std::move(reply.text);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Status Clipboard::set_text(const std::string& text, std::chrono::milliseconds limit) {
  try {
    if (auto wayland = wayland::DataControlClipboard::get()) {
      return wayland->set_text(text, limit);
    }
    const auto deadline = Clock::now() + limit;
    auto session = this->session();
    if (!session) {
      return make_error(unknown_error(session.error()));
    }
    auto ticket = std::make_shared<Ticket>();
    (*session)->submit(Command{Command::Kind::place, text, ticket, deadline});
    if (!ticket->await(deadline)) {
      return make_error(CLIPBOARD_HELD);
    }
    Reply reply = ticket->take();
    if (reply.error) {
      return make_error(std::move(*reply.error));
    }
    return {};
  } catch (const std::exception& e) {
    return make_error(unknown_error(e.what()));
  }
}

}  // namespace quillet::platform
