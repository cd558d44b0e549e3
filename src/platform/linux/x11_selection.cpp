// The CLIPBOARD selection on X11, owned by a thread of our own.
//
// On X11 the clipboard holds nothing itself: its owner hands each format to each program that
// pastes. So one thread with its own connection and an invisible window owns the selection for
// this process, answers every request for it, and also does our reads and placements, so that
// the connection is only ever used from that thread.
//
// The thread never waits for another client in a blocking call: a read is a ConvertSelection
// whose answer comes as an event, a placement waits for an event that tells the server's time.
// Round trips to the server itself (GetSelectionOwner, GetProperty, InternAtom) are made in place.

#include "platform/linux/x11_selection.h"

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

namespace quillet::platform::x11 {

namespace {

using clipboard::Clock;
using clipboard::cut_at_zero;
using clipboard::Reply;
using clipboard::Ticket;
using Command = SelectionCommand;

// Larger formats go out in pieces of this size (the INCR protocol): a property change must fit
// in one request, and receivers take pieces more readily than one huge property.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// A receiver that takes no piece for this long has gone away; its transfer is dropped.
constexpr auto TRANSFER_IDLE_LIMIT = std::chrono::seconds(10);

// Targets that name an operation or the selection's own facts, not a format of its content.
constexpr std::array<const char*, 7> NOT_FORMATS{
    "TARGETS",          "TIMESTAMP",       "MULTIPLE",    "DELETE",
    "INSERT_SELECTION", "INSERT_PROPERTY", "SAVE_TARGETS"};

std::string unknown_error(std::string_view detail) {
  return std::string(CLIPBOARD_UNKNOWN_PREFIX) + std::string(detail);
}

// What we serve while we own the selection: the content, and each format's target and type as
// this server's atoms.
struct Owned {
  ClipboardContents contents;
  std::vector<std::pair<xcb_atom_t, xcb_atom_t>> atoms;  // target, type; one per format
};

// A read of another client's clipboard: a window of its own receives the answers, so that a late
// answer to an earlier, abandoned read can never be taken for this one. A text read converts
// one target; a read of the whole content first asks for the targets, then converts each.
struct Read {
  xcb_window_t window = XCB_NONE;
  std::shared_ptr<Ticket> ticket;
  Clock::time_point deadline;
  bool whole = false;
  xcb_atom_t current = XCB_NONE;  // the target asked for now
  std::deque<xcb_atom_t> pending;
  bool in_pieces = false;
  bool over_cap = false;  // the pieces still come, but are not kept
  xcb_atom_t piece_type = XCB_NONE;
  std::uint8_t piece_unit = 8;
  std::string data;
  ClipboardContents got;
  std::size_t kept_bytes = 0;
};

// One format going out to one receiver in pieces.
struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::uint8_t unit = 8;
  std::shared_ptr<const Owned> owned;  // a placement meanwhile must not change a transfer
  std::size_t format = 0;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty piece is out
  Clock::time_point last_activity;

  const std::string& data() const { return owned->contents.formats[format].data; }
};

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t read_property = XCB_NONE;  // where owners put what we ask for
  xcb_atom_t time_property = XCB_NONE;  // touched to learn the server's time
};

// A property as we read it: its type, unit and bytes.
struct Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t unit = 8;
  std::string data;
};

class Session final : public SelectionSession, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::string display) : display_(std::move(display)) {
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
    root_ = opened->root;

    const std::array<std::pair<xcb_atom_t*, std::string>, 8> names{{
        {&atoms_.clipboard, "CLIPBOARD"},
        {&atoms_.targets, "TARGETS"},
        {&atoms_.timestamp, "TIMESTAMP"},
        {&atoms_.utf8_string, "UTF8_STRING"},
        {&atoms_.text_plain_utf8, "text/plain;charset=utf-8"},
        {&atoms_.incr, "INCR"},
        {&atoms_.read_property, "QUILLET_CLIPBOARD_TEXT"},
        {&atoms_.time_property, "QUILLET_TIMESTAMP"},
    }};
    std::vector<std::string> wanted;
    for (const auto& name : names) {
      wanted.push_back(name.second);
    }
    auto atoms = intern(wanted);
    if (!atoms) {
      return make_error(x11::lost_connection(display_));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      *names[i].first = (*atoms)[i];
    }
    window_ = new_window();
    if (window_ == XCB_NONE) {
      return make_error(x11::lost_connection(display_));
    }
    return {};
  }

  // All requests first, then all replies: one round trip however many names.
  std::optional<std::vector<xcb_atom_t>> intern(const std::vector<std::string>& names) {
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& name : names) {
      cookies.push_back(
          xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> atoms;
    bool failed = false;
    for (const auto& cookie : cookies) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
      failed = failed || reply == nullptr;
      atoms.push_back(reply != nullptr ? reply->atom : XCB_NONE);
      std::free(reply);
    }
    if (failed) {
      return std::nullopt;
    }
    return atoms;
  }

  // The atoms' names, empty where the server knows none.
  std::vector<std::string> names_of(const std::vector<xcb_atom_t>& atoms) {
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    for (const xcb_atom_t atom : atoms) {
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

  // Our own content's text: its first text format, cut at a zero.
  std::optional<std::string> owned_text() const {
    if (!owned_) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < owned_->atoms.size(); ++i) {
      if (is_text(owned_->atoms[i].second)) {
        return cut_at_zero(owned_->contents.formats[i].data);
      }
    }
    return std::nullopt;
  }

  void start_read(Command command) {
    xcb_connection_t* c = connection_.get();
    const xcb_window_t owner = selection_owner();
    if (xcb_connection_has_error(c) != 0) {
      command.ticket->fail(x11::lost_connection(display_));
      return;
    }
    const bool whole = command.kind == Command::Kind::read_contents;
    if (owner == window_) {
      // Ours: answered from our own copy, not by asking the server to ask us.
      Reply reply;
      if (whole && owned_) {
        reply.contents = owned_->contents;
      } else if (!whole) {
        reply.text = owned_text();
      }
      command.ticket->finish(std::move(reply));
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
    read.whole = whole;
    reads_.push_back(std::move(read));
    ask(reads_.back(), whole ? atoms_.targets : atoms_.utf8_string);
  }

  void ask(Read& read, xcb_atom_t target) {
    read.current = target;
    read.in_pieces = false;
    read.over_cap = false;
    read.data.clear();
    xcb_convert_selection(connection_.get(), read.window, atoms_.clipboard, target,
                          atoms_.read_property, XCB_CURRENT_TIME);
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
    std::vector<std::string> names;
    for (const auto& format : command.contents.formats) {
      names.push_back(format.name);
      names.push_back(format.type);
    }
    auto atoms = intern(names);
    if (!command.ticket->commit()) {
      return;  // the caller gave up: placing the text now would surprise it
    }
    xcb_connection_t* c = connection_.get();
    if (!atoms) {
      command.ticket->fail(unknown_error(CLIPBOARD_NOT_PLACED));
      return;
    }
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
    auto owned = std::make_shared<Owned>();
    owned->contents = std::move(command.contents);
    for (std::size_t i = 0; i + 1 < atoms->size(); i += 2) {
      owned->atoms.emplace_back((*atoms)[i], (*atoms)[i + 1]);
    }
    owned_ = std::move(owned);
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
      // The owner refused this target. For a text read that is an empty clipboard to us (an
      // image, say); an owner that does not list its targets gets asked for its text.
      if (read->whole && read->current == atoms_.targets) {
        read->pending.push_back(atoms_.utf8_string);
      } else if (read->whole) {
        note_not_kept(*read, "its owner did not hand it over");
      }
      next_target(read);
      return;
    }
    auto property = take_property(read->window);
    if (!property) {
      finish_read(read, Reply::failure(x11::lost_connection(display_)));
      return;
    }
    if (property->type == atoms_.incr) {
      // Deleting the INCR property (take_property did) asks for the first piece.
      read->in_pieces = true;
      read->piece_type = XCB_NONE;
      return;
    }
    got(read, std::move(*property));
  }

  // Some owners answer every target with whatever they hold (xclip with an image does): only
  // data that says it is text counts as text.
  bool is_text(xcb_atom_t type) const {
    return type == atoms_.utf8_string || type == atoms_.text_plain_utf8;
  }

  void next_piece(std::vector<Read>::iterator read) {
    auto piece = take_property(read->window);
    if (!piece) {
      finish_read(read, Reply::failure(x11::lost_connection(display_)));
      return;
    }
    if (read->piece_type == XCB_NONE) {
      read->piece_type = piece->type;
      read->piece_unit = piece->unit;
    }
    if (piece->data.empty()) {
      got(read, Property{read->piece_type, read->piece_unit, std::move(read->data)});
      return;
    }
    if (!read->whole && !is_text(piece->type)) {
      finish_read(read, Reply{});
      return;
    }
    read->over_cap = read->over_cap ||
                     (read->whole && read->kept_bytes + read->data.size() + piece->data.size() >
                                         Clipboard::CONTENTS_CAP);
    if (read->over_cap) {
      read->data.clear();
    } else {
      read->data += piece->data;
    }
  }

  // The whole of the target asked for has come.
  void got(std::vector<Read>::iterator read, Property property) {
    if (!read->whole) {
      finish_read(read, Reply{is_text(property.type) ? std::optional(cut_at_zero(property.data))
                                                     : std::nullopt,
                              std::nullopt, std::nullopt});
      return;
    }
    if (read->current == atoms_.targets) {
      take_targets(*read, property);
    } else if (read->over_cap ||
               read->kept_bytes + property.data.size() > Clipboard::CONTENTS_CAP) {
      note_not_kept(
          *read, "over the " + std::to_string(Clipboard::CONTENTS_CAP >> 20) + " MiB that is kept");
    } else {
      read->kept_bytes += property.data.size();
      std::string type = names_of({property.type}).front();
      read->got.formats.push_back(ClipboardFormat{names_of({read->current}).front(),
                                                  std::move(type), property.unit,
                                                  std::move(property.data)});
    }
    next_target(read);
  }

  void take_targets(Read& read, const Property& property) {
    std::vector<xcb_atom_t> targets;
    if (property.unit == 32) {
      targets.resize(property.data.size() / sizeof(xcb_atom_t));
      std::memcpy(targets.data(), property.data.data(), targets.size() * sizeof(xcb_atom_t));
    }
    const auto names = names_of(targets);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const bool format =
          !names[i].empty() && std::none_of(NOT_FORMATS.begin(), NOT_FORMATS.end(),
                                            [&](const char* n) { return names[i] == n; });
      if (format &&
          std::find(read.pending.begin(), read.pending.end(), targets[i]) == read.pending.end()) {
        read.pending.push_back(targets[i]);
      }
    }
  }

  void note_not_kept(Read& read, const std::string& why) {
    read.got.not_kept.push_back(names_of({read.current}).front() + " (" + why + ")");
  }

  void next_target(std::vector<Read>::iterator read) {
    if (!read->whole || read->pending.empty()) {
      Reply reply;
      if (read->whole && (!read->got.formats.empty() || !read->got.not_kept.empty())) {
        reply.contents = std::move(read->got);
      }
      finish_read(read, std::move(reply));
      return;
    }
    const xcb_atom_t target = read->pending.front();
    read->pending.pop_front();
    ask(*read, target);
  }

  // Reads and deletes our read property.
  std::optional<Property> take_property(xcb_window_t window) {
    xcb_connection_t* c = connection_.get();
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c,
                               xcb_get_property(c, 1, window, atoms_.read_property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff),
                               nullptr);
    if (reply == nullptr) {
      return std::nullopt;
    }
    Property property{reply->type, reply->format == 0 ? std::uint8_t{8} : reply->format,
                      std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                  static_cast<std::size_t>(xcb_get_property_value_length(reply)))};
    std::free(reply);
    return property;
  }

  void finish_read(std::vector<Read>::iterator read, Reply reply) {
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
      // A paste shows itself this way: the focused app asks us.
      clipboard::RequestLog::instance().add(request.requestor);
      const auto& atoms = owned_->atoms;
      if (request.target == atoms_.targets) {
        std::vector<xcb_atom_t> targets{atoms_.targets, atoms_.timestamp};
        for (const auto& [target, type] : atoms) {
          if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
            targets.push_back(target);
          }
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(targets.size()), targets.data());
        served = true;
      } else if (request.target == atoms_.timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                            32, 1, &owned_since_);
        served = true;
      } else {
        const auto format = std::find_if(atoms.begin(), atoms.end(), [&](const auto& pair) {
          return pair.first == request.target;
        });
        if (format != atoms.end()) {
          serve_format(request.requestor, property,
                       static_cast<std::size_t>(format - atoms.begin()));
          served = true;
        }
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

  void serve_format(xcb_window_t requestor, xcb_atom_t property, std::size_t index) {
    xcb_connection_t* c = connection_.get();
    const ClipboardFormat& format = owned_->contents.formats[index];
    const xcb_atom_t type = owned_->atoms[index].second;
    const auto unit =
        static_cast<std::uint8_t>(format.unit == 16 || format.unit == 32 ? format.unit : 8);
    if (format.data.size() <= PIECE_BYTES) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, unit,
                          static_cast<std::uint32_t>(format.data.size() / (unit / 8)),
                          format.data.data());
      return;
    }
    // The receiver deletes the INCR property to ask for each piece; we hear of that through
    // its window's property events.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
    const auto size =
        static_cast<std::uint32_t>(std::min<std::size_t>(format.data.size(), UINT32_MAX));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back(
        Transfer{requestor, property, type, unit, owned_, index, 0, false, Clock::now()});
  }

  void send_piece(std::vector<Transfer>::iterator transfer) {
    xcb_connection_t* c = connection_.get();
    if (transfer->finished) {
      end_transfer(transfer);
      return;
    }
    const std::string& data = transfer->data();
    const std::size_t piece = std::min(PIECE_BYTES, data.size() - transfer->sent);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property,
                        transfer->type, transfer->unit,
                        static_cast<std::uint32_t>(piece / (transfer->unit / 8)),
                        data.data() + transfer->sent);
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

  // Gives up on reads past their time and on receivers that stopped taking pieces. A read of the
  // whole content keeps what it has by then, and says what it did not get.
  bool expire(Clock::time_point now) {
    bool any = false;
    for (auto read = reads_.begin(); read != reads_.end();) {
      if (read->deadline <= now || read->ticket->abandoned()) {
        if (read->whole && !read->got.formats.empty()) {
          note_not_kept(*read, "its owner was too slow");
          for (const xcb_atom_t target : read->pending) {
            read->got.not_kept.push_back(names_of({target}).front() + " (its owner was too slow)");
          }
          read->ticket->finish(Reply{std::nullopt, std::move(read->got), std::nullopt});
        } else {
          read->ticket->fail(CLIPBOARD_HELD);
        }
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
  std::shared_ptr<const Owned> owned_;  // our content while we own the selection
  xcb_timestamp_t owned_since_ = 0;
  std::deque<Command> awaiting_time_;
  std::vector<Read> reads_;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::shared_ptr<SelectionSession> SelectionSession::start(std::string display) {
  auto session = std::make_shared<Session>(std::move(display));
  session->run_detached();
  return session;
}

}  // namespace quillet::platform::x11
