// The Wayland clipboard through data control, served by a thread of its own.
//
// As on X11, the clipboard holds nothing itself: the selection's owner writes the text into a
// pipe for each program that pastes. One thread with its own connection owns our selection,
// writes those pipes, and makes our reads and placements, so that the connection is only ever
// used from it. Callers hand it a command and wait for the answer with a time limit. The thread
// never blocks on another program: pipes are non-blocking and watched in its one poll.

#include "platform/linux/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/linux/clipboard_request.h"
#include "platform/linux/wayland_clipboard_pipes.h"
#include "platform/linux/wayland_connection.h"
#include "platform/session.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace quillet::platform::wayland {

namespace {

using clipboard::Clock;
using clipboard::cut_at_zero;
using clipboard::Reply;
using clipboard::Ticket;

// The types we offer, and the ones we take, most wanted first.
constexpr std::array<const char*, 5> TEXT_TYPES{"text/plain;charset=utf-8", "UTF8_STRING",
                                                "text/plain", "TEXT", "STRING"};
// One request from a caller to the thread. `contents` matters only for a placement; the ticket is
// shared, so that it outlives a caller that stops waiting.
struct Command {
  enum class Kind { read_text, read_contents, place };
  Kind kind = Kind::read_text;
  ClipboardContents contents;
  std::shared_ptr<Ticket> ticket;
};

// Another program's offer: the object and the types it announced.
struct Offer {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::vector<std::string> types;
};

// Callers reach the thread through submit(), which queues a command, wakes the poll and waits on
// the command's ticket. The thread answers tickets from several places: read() at once,
// next_type() after the last pipe, on_sync_done() for a placement, pump_read() on failure and
// end() when the session is over.
class Session final : public DataControlClipboard, public std::enable_shared_from_this<Session> {
 public:
  // The thread starts last: set_up() dispatches events on the caller's thread, which fits only
  // while no other thread uses the connection. The thread gets a bare pointer, and the destructor
  // joins it before the members go.
  static Result<std::shared_ptr<Session>> start() {
    auto connection = Connection::open();
    if (!connection) {
      return make_error(connection.error());
    }
    if (connection->offered(zwlr_data_control_manager_v1_interface.name) == 0) {
      return make_error(std::string("the Wayland compositor offers no data control"));
    }
    auto session = std::shared_ptr<Session>(new Session(std::move(*connection)));
    if (Status set_up = session->set_up(); !set_up) {
      return make_error(set_up.error());
    }
    session->thread_ = std::thread([s = session.get()] { s->run(); });
    return session;
  }

  ~Session() override {
    stop();
    if (wake_fd_ >= 0) {
      ::close(wake_fd_);
    }
  }

  const std::string& display_name() const { return display_name_; }
  bool broken() const override { return broken_.load(); }

  // May be called again: get() stops a session it replaces, and the destructor then finds nothing
  // to join. The wake is needed because an idle thread waits in poll without a time limit.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
      thread_.join();
    }
    // The event handle stays open until the session goes: a caller that still holds the session
    // may be about to wake it, and a closed number could by then be another file's.
  }

  Result<std::optional<std::string>> text(std::chrono::milliseconds limit) override {
    auto reply = submit(Command::Kind::read_text, {}, limit);
    if (!reply) {
      return make_error(reply.error());
    }
    return std::move(reply->text);
  }

  Status set_text(const std::string& text, std::chrono::milliseconds limit) override {
    ClipboardContents contents;
    for (const char* type : TEXT_TYPES) {
      contents.formats.push_back(ClipboardFormat{type, type, 8, text});
    }
    return set_contents(contents, limit);
  }

  Result<std::optional<ClipboardContents>> contents(std::chrono::milliseconds limit) override {
    auto reply = submit(Command::Kind::read_contents, {}, limit);
    if (!reply) {
      return make_error(reply.error());
    }
    return std::move(reply->contents);
  }

  Status set_contents(const ClipboardContents& contents, std::chrono::milliseconds limit) override {
    auto reply = submit(Command::Kind::place, contents, limit);
    if (!reply) {
      return make_error(reply.error());
    }
    return {};
  }

 private:
  explicit Session(Connection connection)
      : connection_(std::move(connection)),
        display_name_(env_var("WAYLAND_DISPLAY").value_or("")),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Status set_up() {
    if (wake_fd_ < 0) {
      return make_error(std::string("no event handle for the clipboard: ") + std::strerror(errno));
    }
    manager_ = static_cast<zwlr_data_control_manager_v1*>(
        connection_.bind(&zwlr_data_control_manager_v1_interface, 1));
    seat_ = static_cast<wl_seat*>(connection_.bind(&wl_seat_interface, 1));
    if (manager_ == nullptr || seat_ == nullptr) {
      return make_error(std::string("the Wayland compositor offers no seat for the clipboard"));
    }
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    static const zwlr_data_control_device_v1_listener device_listener = {
        &Session::on_data_offer, &Session::on_selection, &Session::on_finished,
        &Session::on_primary_selection};
    // The listener keeps `this` as its data, so the session must stay at one address from here on.
    zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    // The first selection event comes with the device.
    return connection_.roundtrip();
  }

  Result<Reply> submit(Command::Kind kind, ClipboardContents contents,
                       std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto ticket = std::make_shared<Ticket>();
    {
      std::lock_guard lock(mutex_);
      // ended_ is checked under the lock that end() sets it under: a command is either refused
      // here or still in the queue that end() empties and answers, so none is left waiting for a
      // thread that has gone.
      if (ended_) {
        return make_error(failure_);
      }
      commands_.push_back(Command{kind, std::move(contents), ticket});
    }
    wake();
    // Giving up does not withdraw the command: the thread may still carry it out and finish the
    // shared ticket afterwards.
    if (!ticket->await(deadline)) {
      return make_error(std::string(CLIPBOARD_HELD));
    }
    Reply reply = ticket->take();
    if (reply.error) {
      return make_error(std::move(*reply.error));
    }
    return reply;
  }

  // Adds one to the event counter, which makes the descriptor readable and ends the poll. Several
  // wakes before the thread reads it add up and are cleared by one read.
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) {
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }

  // ---- the thread's own --------------------------------------------------------------------

  void run() {
    pthread_setname_np(pthread_self(), "ql-wl-clipboard");
    wl_display* d = connection_.display();
    while (true) {
      // Preparing fails while events are still queued, so they are dispatched first. Once it
      // succeeds, the pass must either read the events or cancel the read, which is why the error
      // returns before the read cancel it.
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) {
          return end(connection_.failure());
        }
      }
      // Sends the requests that the last pass's commands and handlers queued, among them a
      // placement's sync. EAGAIN means the socket is full for now; the rest goes out on a later
      // pass.
      if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return end(connection_.failure());
      }
      std::vector<pollfd> fds{{wl_display_get_fd(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Events may add transfers below: only those watched here are pumped this time round.
      const std::size_t watched_reads = reads_.size();
      const std::size_t watched_transfers = transfers_.size();
      for (const auto& read : reads_) {
        fds.push_back({read.fd, POLLIN, 0});
      }
      for (const auto& transfer : transfers_) {
        fds.push_back({transfer.fd, POLLOUT, 0});
      }
      // With pipes open the wait ends at least once a second, so that a silent one is measured
      // against TRANSFER_IDLE_LIMIT even though nothing wakes the poll.
      const int timeout = transfers_.empty() && reads_.empty() ? -1 : 1000;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        wl_display_cancel_read(d);
        return end(std::string("the clipboard's wait failed: ") + std::strerror(errno));
      }
      if ((fds[0].revents & POLLIN) != 0) {
        if (wl_display_read_events(d) < 0) {
          return end(connection_.failure());
        }
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_pending(d) < 0) {
        return end(connection_.failure());
      }
      // The entries before this are the connection and the event handle. With one read and two
      // transfers, the read is at 2 and the transfers at 3 and 4; new transfers are appended, so
      // these indexes still match after the dispatch.
      std::size_t at = 2;
      for (std::size_t i = 0; i < watched_reads; ++i, ++at) {
        reads_[i].fd = pump_read(reads_[i], fds[at].revents);
      }
      for (std::size_t i = 0; i < watched_transfers; ++i, ++at) {
        transfers_[i].fd = pump_transfer(transfers_[i], fds[at].revents);
      }
      // Reads whose pipe ended normally are moved out before the closed ones are erased, because
      // next_type() appends to reads_ and gives the read a new descriptor. A closed read without
      // `done` has already had its ticket failed by pump_read().
      std::vector<Read> done;
      for (auto& read : reads_) {
        if (read.fd < 0 && read.done) {
          done.push_back(std::move(read));
        }
      }
      std::erase_if(reads_, [](const Read& r) { return r.fd < 0; });
      for (auto& read : done) {
        keep(read);
        next_type(std::move(read));
      }
      std::erase_if(transfers_, [](const Transfer& t) { return t.fd < 0; });

      // The counter is cleared before the queue is taken. A command added after the swap then
      // raises it again and ends the next poll; in the other order its wake could be swallowed and
      // the command left waiting.
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      std::deque<Command> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          break;
        }
        commands.swap(commands_);
      }
      for (auto& command : commands) {
        carry_out(command);
      }
    }
    end("the clipboard was shut down");
  }

  void carry_out(Command& command) {
    if (command.kind == Command::Kind::place) {
      place(command);
    } else {
      read(command);
    }
  }

  void place(Command& command) {
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    static const zwlr_data_control_source_v1_listener source_listener = {&Session::on_send,
                                                                         &Session::on_cancelled};
    zwlr_data_control_source_v1_add_listener(source, &source_listener, this);
    for (const auto& format : command.contents.formats) {
      zwlr_data_control_source_v1_offer(source, format.name.c_str());
    }
    // The new source becomes the selection before the old one is destroyed, as destroying the
    // source in use would leave the selection empty in between.
    zwlr_data_control_device_v1_set_selection(device_, source);
    if (source_ != nullptr) {
      zwlr_data_control_source_v1_destroy(source_);
    }
    source_ = source;
    owned_ = std::make_shared<const ClipboardContents>(std::move(command.contents));
    // Answered once the compositor has taken the selection: the sync's answer comes after it.
    auto* callback = wl_display_sync(connection_.display());
    pending_syncs_.push_back({callback, command.ticket});
    static const wl_callback_listener sync_listener = {&Session::on_sync_done};
    wl_callback_add_listener(callback, &sync_listener, this);
  }

  // Our own content's text: its first text type, cut at a zero.
  std::optional<std::string> owned_text() const {
    // The order of TEXT_TYPES decides, not that of the formats: with STRING placed before
    // UTF8_STRING, the UTF8_STRING data is returned. The caller must have checked that owned_ is
    // set.
    for (const char* type : TEXT_TYPES) {
      for (const auto& format : owned_->formats) {
        if (format.name == type) {
          return cut_at_zero(format.data);
        }
      }
    }
    return std::nullopt;
  }

  void read(Command& command) {
    const bool whole = command.kind == Command::Kind::read_contents;
    // While the selection is ours it is answered from memory, with no pipe.
    if (source_ != nullptr && owned_) {
      Reply reply;
      if (whole) {
        reply.contents = *owned_;
      } else {
        reply.text = owned_text();
      }
      command.ticket->finish(std::move(reply));
      return;
    }
    if (!selection_) {
      command.ticket->finish(Reply{});
      return;
    }
    Read read{-1, {}, command.ticket, Clock::now(), whole, {}, {}, {}, 0, false};
    if (whole) {
      read.pending.assign(selection_->types.begin(), selection_->types.end());
    } else {
      // Only the most wanted type that is offered is read: from an owner that offers STRING and
      // text/plain, it is text/plain.
      for (const char* type : TEXT_TYPES) {
        if (std::find(selection_->types.begin(), selection_->types.end(), type) !=
            selection_->types.end()) {
          read.pending.emplace_back(type);
          break;
        }
      }
    }
    if (read.pending.empty()) {
      command.ticket->finish(Reply{});
      return;
    }
    next_type(std::move(read));
  }

  // Starts the read of the next type; the last one done, answers.
  void next_type(Read read) {
    // A text read has one type, so its second call ends here with the data; a whole read comes
    // back after each type, once keep() has dealt with it. A whole read also ends early, with what
    // it has, if the selection has become empty.
    if (read.pending.empty() || !selection_) {
      Reply reply;
      if (read.whole) {
        reply.contents = std::move(read.got);
      } else {
        reply.text = cut_at_zero(std::move(read.data));
      }
      read.ticket->finish(std::move(reply));
      return;
    }
    read.type = std::move(read.pending.front());
    read.pending.pop_front();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      read.ticket->finish(Reply::failure(std::string(CLIPBOARD_UNKNOWN_PREFIX) +
                                         "no pipe: " + std::strerror(errno)));
      return;
    }
    // The owner writes into the far end. Our copy of that end is closed right after, since the
    // pipe reports its end only when no writer is left.
    zwlr_data_control_offer_v1_receive(selection_->offer, read.type.c_str(), pipe_fds[1]);
    wl_display_flush(connection_.display());
    ::close(pipe_fds[1]);
    read.fd = pipe_fds[0];
    read.data.clear();
    read.done = false;
    read.last_progress = Clock::now();
    reads_.push_back(std::move(read));
  }

  // Runs once, as the thread's last act, and settles the tickets still open: queued commands,
  // placements awaiting their sync, and reads. Closing the transfers' pipes cuts those pastes
  // short.
  void end(const std::string& reason) {
    broken_ = true;
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      failure_ = std::string(CLIPBOARD_UNKNOWN_PREFIX) + reason;
      left.swap(commands_);
    }
    for (auto& command : left) {
      command.ticket->finish(Reply::failure(failure_));
    }
    for (auto& sync : pending_syncs_) {
      sync.ticket->finish(Reply::failure(failure_));
    }
    for (auto& read : reads_) {
      ::close(read.fd);
      read.ticket->finish(Reply::failure(failure_));
    }
    for (auto& transfer : transfers_) {
      ::close(transfer.fd);
    }
    reads_.clear();
    transfers_.clear();
    // The connection goes with the session; closing it gives up our selection.
  }

  // ---- events ------------------------------------------------------------------------------

  static void on_data_offer(void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Session*>(data);
    static const zwlr_data_control_offer_v1_listener offer_listener = {&Session::on_offer_type};
    // The listener holds a bare pointer to the Offer, so it lives on the heap: moving the
    // unique_ptr within offers_ or into selection_ leaves its address as it was.
    self->offers_.push_back(std::make_unique<Offer>(Offer{offer, {}}));
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, self->offers_.back().get());
  }

  static void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
    static_cast<Offer*>(data)->types.emplace_back(type);
  }

  // The new selection replaces the old; an offer that is neither (a primary selection's) goes.
  static void on_selection(void* data, zwlr_data_control_device_v1*,
                           zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Session*>(data);
    // A null offer means the selection is empty: the old one is dropped, nothing in offers_
    // matches and selection_ stays unset.
    if (self->selection_) {
      zwlr_data_control_offer_v1_destroy(self->selection_->offer);
      self->selection_.reset();
    }
    for (auto it = self->offers_.begin(); it != self->offers_.end();) {
      if ((*it)->offer == offer) {
        self->selection_ = std::move(*it);
        it = self->offers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void on_primary_selection(void* data, zwlr_data_control_device_v1*,
                                   zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<Session*>(data);
    std::erase_if(self->offers_, [&](const std::unique_ptr<Offer>& o) {
      if (o->offer == offer) {
        zwlr_data_control_offer_v1_destroy(o->offer);
        return true;
      }
      return false;
    });
  }

  static void on_finished(void* data, zwlr_data_control_device_v1*) {
    // The seat went away; the next call starts a new session.
    static_cast<Session*>(data)->broken_ = true;
  }

  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* type, int fd) {
    auto* self = static_cast<Session*>(data);
    // A request for a source that is no longer current is answered by closing the pipe, which the
    // asking program sees as empty data.
    if (source != self->source_ || !self->owned_) {
      ::close(fd);
      return;
    }
    // A paste shows itself this way; who asks, the compositor does not say.
    clipboard::RequestLog::instance().add(0);
    const auto& formats = self->owned_->formats;
    const auto format = std::find_if(formats.begin(), formats.end(),
                                     [&](const ClipboardFormat& f) { return f.name == type; });
    if (format == formats.end()) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The transfer shares the contents, so a later placement or a cancel does not take the data
    // away from a paste in progress; the index found here stays right because the contents are
    // const.
    self->transfers_.push_back(Transfer{
        fd, self->owned_, static_cast<std::size_t>(format - formats.begin()), 0, Clock::now()});
  }

  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<Session*>(data);
    // From here reads go to selection_ instead of our own contents.
    if (source == self->source_) {
      self->source_ = nullptr;
      self->owned_.reset();
    }
    zwlr_data_control_source_v1_destroy(source);
  }

  static void on_sync_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<Session*>(data);
    // The compositor answers in order, so at this point it has handled the set_selection sent
    // before the sync, and set_contents() can return.
    std::erase_if(self->pending_syncs_, [&](const PendingSync& sync) {
      if (sync.callback != callback) {
        return false;
      }
      sync.ticket->finish(Reply{});
      return true;
    });
    wl_callback_destroy(callback);
  }

  struct PendingSync {
    wl_callback* callback = nullptr;
    std::shared_ptr<Ticket> ticket;
  };

  Connection connection_;
  const std::string display_name_;
  const int wake_fd_;
  std::thread thread_;
  // Written by the thread and read by get() without mutex_, hence atomic.
  std::atomic<bool> broken_{false};

  // Guards the queue, the two flags and failure_. stopping_ is the request to finish, ended_ the
  // thread's word that it takes no more commands.
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  bool ended_ = false;
  std::string failure_;

  // The thread's own.
  zwlr_data_control_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;  // ours while we hold the selection
  std::shared_ptr<const ClipboardContents> owned_;
  std::vector<std::unique_ptr<Offer>> offers_;  // announced, not yet a selection
  std::unique_ptr<Offer> selection_;
  std::vector<Read> reads_;
  std::vector<Transfer> transfers_;
  std::vector<PendingSync> pending_syncs_;
};

}  // namespace

std::shared_ptr<DataControlClipboard> DataControlClipboard::get() {
  static std::mutex mutex;
  // Never destroyed, as the X11 clipboard: blocking jobs may reach it while statics go.
  static auto* current = new std::shared_ptr<Session>();
  if (!wayland_session()) {
    return nullptr;
  }
  std::lock_guard lock(mutex);
  const std::string name = env_var("WAYLAND_DISPLAY").value_or("");
  // A changed WAYLAND_DISPLAY counts like a broken connection. Callers that still hold the old
  // session keep it alive, but it has ended, so their later calls fail with its reason.
  if (*current && ((*current)->broken() || (*current)->display_name() != name)) {
    (*current)->stop();
    current->reset();
  }
  if (!*current) {
    // A failed start is not remembered: the next call tries again.
    auto started = Session::start();
    if (!started) {
      return nullptr;
    }
    *current = std::move(*started);
  }
  return *current;
}

}  // namespace quillet::platform::wayland
