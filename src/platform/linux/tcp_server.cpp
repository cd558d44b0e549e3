#include "platform/tcp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/peer_owner.h"
#include "platform/tcp_listener.h"
#include "platform/thread_name.h"

namespace quillet::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t READ_CHUNK = 16 * 1024;
// After the answer, what the client still sends is read and dropped for this long, so that
// closing with unread bytes does not reset the connection before the answer is read.
constexpr auto DRAIN_LIMIT = 200ms;
constexpr std::size_t DRAIN_BYTES = 256 * 1024;
// When the process has no file handle left to accept with, the listener rests this long.
constexpr auto ACCEPT_PAUSE = 100ms;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Writes all of `bytes` to the non-blocking socket before `deadline`.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int wait = remaining_ms(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) <= 0) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

// Answer sent: no more from us, a short drain of what the client still sends, then close.
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + DRAIN_LIMIT;
  char sink[4096];
  std::size_t drained = 0;
  while (drained < DRAIN_BYTES) {
    pollfd p{fd, POLLIN, 0};
    const int wait = remaining_ms(deadline);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) {
      break;
    }
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) {
      break;
    }
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

struct LoopbackServer::Impl {
  struct Pending {
    int fd;
    Clock::time_point deadline;
    std::unique_ptr<RequestSession> session;
  };
  struct Job {
    int fd;
    std::unique_ptr<RequestSession> session;
    std::string refusal;  // sent instead of serving, when not empty
  };

  Impl(int fd, ServerLimits l, SessionFactory s)
      : listen_fd(fd), limits(l), sessions(std::move(s)), wake(::eventfd(0, EFD_CLOEXEC)) {}

  ~Impl() {
    close_listener();
    if (wake >= 0) {
      ::close(wake);
    }
    if (poller >= 0) {
      ::close(poller);
    }
  }

  // No new connections from here on; the port is free for another process.
  void close_listener() {
    std::lock_guard lock(run_mutex);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
    listener_closed.notify_all();
  }

  void close_connection(int fd) {
    ::close(fd);
    open.fetch_sub(1);
  }

  bool watch(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  // Closes the oldest connection whose request is incomplete.
  void drop_oldest() {
    const int fd = pending.front().fd;
    by_fd.erase(fd);
    pending.pop_front();
    close_connection(fd);
  }

  void work() {
    set_current_thread_name("ql-endpoint-rq");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mutex);
        jobs_changed.wait(lock, [&] { return closing || !jobs.empty(); });
        if (jobs.empty()) {
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      const std::string answer = job.refusal.empty() ? job.session->serve() : job.refusal;
      (void)write_all(job.fd, answer, Clock::now() + limits.write_limit);
      finish(job.fd);
      open.fetch_sub(1);
    }
  }

  // The answer is written and the connection closed on a worker: a client that reads slowly
  // must not hold up the watching thread.
  void queue(Job job) {
    {
      std::lock_guard lock(jobs_mutex);
      jobs.push_back(std::move(job));
    }
    jobs_changed.notify_one();
  }

  // Takes every connection waiting in the backlog.
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Room comes from the oldest incomplete request, or, with none, from waiting.
          if (!pending.empty()) {
            drop_oldest();
            continue;
          }
          accept_paused_until = Clock::now() + ACCEPT_PAUSE;
        }
        return;
      }
      if (open.load() >= limits.max_open) {
        if (pending.empty()) {
          ::close(fd);
          continue;
        }
        drop_oldest();
      }
      open.fetch_add(1);
      std::unique_ptr<RequestSession> session = sessions();
      if (Intake opening = session->opened(loopback_peer_uid(fd));
          opening.kind == Intake::Kind::reply) {
        queue(Job{fd, std::move(session), std::move(opening.reply)});
        continue;
      }
      if (!watch(fd)) {
        close_connection(fd);
        continue;
      }
      pending.push_back(Pending{fd, Clock::now() + limits.request_limit, std::move(session)});
      by_fd[fd] = std::prev(pending.end());
    }
  }

  // False when the connection is done with (served, refused or gone).
  bool take_bytes(Pending& p) {
    char buffer[READ_CHUNK];
    for (;;) {
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      }
      if (n <= 0) {
        close_connection(p.fd);
        return false;
      }
      Intake intake = p.session->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (intake.kind == Intake::Kind::more) {
        continue;
      }
      // Served or refused, on a worker.
      (void)::epoll_ctl(poller, EPOLL_CTL_DEL, p.fd, nullptr);
      queue(Job{p.fd, std::move(p.session),
                intake.kind == Intake::Kind::reply ? std::move(intake.reply) : ""});
      return false;
    }
  }

  // The kernel reports only the sockets that are ready, so a crowd of idle connections costs
  // nothing per request.
  Status loop() {
    poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0 || !watch(wake) || !watch(listen_fd)) {
      return make_error(socket_error_text(errno));
    }
    bool listening = true;
    std::array<epoll_event, 256> events;
    for (;;) {
      const auto now = Clock::now();
      // Connections past their time, oldest first.
      while (!pending.empty() && pending.front().deadline <= now) {
        drop_oldest();
      }
      const bool accepting = now >= accept_paused_until;
      if (accepting != listening) {
        epoll_event e{};
        e.events = accepting ? EPOLLIN : 0u;
        e.data.fd = listen_fd;
        (void)::epoll_ctl(poller, EPOLL_CTL_MOD, listen_fd, &e);
        listening = accepting;
      }
      auto next = pending.empty() ? now + 1h : pending.front().deadline;
      if (!accepting) {
        next = std::min(next, accept_paused_until);
      }
      const int ready =
          ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), remaining_ms(next));
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return make_error(socket_error_text(errno));
      }
      // Bytes of connections already open go first: a flood of new ones must not starve them.
      bool incoming = false;
      for (int i = 0; i < ready; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake) {
          return {};
        }
        if (fd == listen_fd) {
          incoming = true;
          continue;
        }
        if (const auto found = by_fd.find(fd);
            found != by_fd.end() && !take_bytes(*found->second)) {
          pending.erase(found->second);
          by_fd.erase(found);
        }
      }
      if (incoming) {
        accept_all();
      }
    }
  }

  int listen_fd;
  ServerLimits limits;
  SessionFactory sessions;
  int wake;
  std::atomic<std::size_t> open{0};
  int poller = -1;             // epoll, of the wake-up, the listener and every pending connection
  std::list<Pending> pending;  // in the order of their accept, so of their deadlines
  std::unordered_map<int, std::list<Pending>::iterator> by_fd;
  Clock::time_point accept_paused_until{};

  std::mutex jobs_mutex;
  std::condition_variable jobs_changed;
  std::deque<Job> jobs;
  bool closing = false;

  std::mutex run_mutex;  // also guards the closing of listen_fd
  std::condition_variable listener_closed;
  bool stop_requested = false;
  bool ran = false;
};

LoopbackServer::LoopbackServer(int listen_fd, ServerLimits limits, SessionFactory sessions)
    : impl_(std::make_unique<Impl>(listen_fd, limits, std::move(sessions))) {}

LoopbackServer::~LoopbackServer() = default;

Status LoopbackServer::run() {
  {
    std::lock_guard lock(impl_->run_mutex);
    if (impl_->stop_requested || impl_->ran) {
      return {};
    }
    impl_->ran = true;
  }
  // Whatever ends the serving frees the port at once: a caller of stop_and_free_port waits for it.
  struct CloseListener {
    Impl* impl;
    ~CloseListener() { impl->close_listener(); }
  } close_at_end{impl_.get()};
  if (impl_->wake < 0) {
    return make_error(socket_error_text(errno));
  }
  const int flags = ::fcntl(impl_->listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(impl_->listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return make_error(socket_error_text(errno));
  }
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->limits.workers); ++i) {
    workers.emplace_back([this] { impl_->work(); });
  }

  Status outcome = impl_->loop();
  // Before the requests in progress end: one of them may be what asked for the stop.
  impl_->close_listener();

  for (auto& p : impl_->pending) {
    impl_->close_connection(p.fd);
  }
  impl_->pending.clear();
  impl_->by_fd.clear();
  {
    std::lock_guard lock(impl_->jobs_mutex);
    impl_->closing = true;
  }
  impl_->jobs_changed.notify_all();
  for (auto& t : workers) {
    t.join();
  }
  return outcome;
}

bool LoopbackServer::stop_and_free_port(std::chrono::milliseconds limit) {
  stop();
  std::unique_lock lock(impl_->run_mutex);
  if (!impl_->ran && impl_->listen_fd >= 0) {
    // run() will return at once without touching the socket.
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
  return impl_->listener_closed.wait_for(lock, limit, [&] { return impl_->listen_fd < 0; });
}

void LoopbackServer::stop() {
  std::lock_guard lock(impl_->run_mutex);
  impl_->stop_requested = true;
  const std::uint64_t one = 1;
  if (impl_->wake >= 0) {
    (void)!::write(impl_->wake, &one, sizeof one);
  }
}

}  // namespace quillet::platform
