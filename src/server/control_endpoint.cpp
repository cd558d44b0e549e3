#include "server/control_endpoint.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "widget/widget_visibility.h"
#include "platform/env.h"
#include "platform/tcp_listener.h"
#include "platform/thread_name.h"
#include "server/endpoint_status.h"
#include "server/http_request_local.h"

namespace quillet {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// Requests may wait for a whole transcription; a few of those must not hold up the rest.
constexpr std::size_t CONNECTION_THREADS = 32;
// Nothing the endpoint accepts has a body worth reading; a large one is refused.
constexpr std::size_t BODY_LIMIT = 64 * 1024;
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;
constexpr std::chrono::seconds KEEP_ALIVE_IDLE{5};
constexpr std::chrono::seconds READ_LIMIT{5};
constexpr std::chrono::seconds WRITE_LIMIT{5};

constexpr char WEB_PAGE_REFUSAL[] =
    "refused: requests from web pages are not accepted — send it from a script or the command "
    "line instead";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A request is ours to answer only when it names the loopback address we listen on, the way
// every local client does (a browser led here by a rebound host name names that host instead),
// and does not come from a web page: browsers add Origin to every cross-site request that could
// change anything, and local clients have no reason to.
std::optional<std::string> refusal(const httplib::Request& req, std::uint16_t port) {
  if (req.has_header("Origin"))
    return std::string(WEB_PAGE_REFUSAL);
  const std::string numeric = endpoint_address(port);
  const std::string named = fmt::format("localhost:{}", port);
  if (req.get_header_value_count("Host") == 1) {
    const std::string host = req.get_header_value("Host");
    if (host == numeric || lower(host) == named)
      return std::nullopt;
  }
  return fmt::format(
      "refused: the request was not addressed to {} or {} — send it to one of those addresses",
      numeric, named);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // A transcript is engine output; a broken UTF-8 sequence in it must not make the whole history
  // unreadable here, so it goes out as U+FFFD.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// The HTTP library, with a listening socket of our own making: see LoopbackListener.
class Server : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
  // A socket that was never served is still ours to close.
  void close_unserved() {
    const auto fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET)
      ::close(fd);
  }
};

}  // namespace

// Connections are served on named threads of the endpoint's own, at most CONNECTION_THREADS at a
// time; later ones wait for a free thread.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this] { work(); });
  }
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    changed_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

 private:
  void work() {
    platform::set_current_thread_name("ql-endpoint-rq");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

struct ControlEndpoint::Impl {
  Impl(RouteState route_state, std::uint16_t bound_port)
      : state(std::move(route_state)), port(bound_port) {}

  void answer(const httplib::Request& req, httplib::Response& res) const {
    if (auto refused = refusal(req, port)) {
      send_json(res, 403, {{"error", *refused}, {"ok", false}});
      return;
    }
    RouteMatch match = match_route(req.method, req.target);
    switch (match.kind) {
      case RouteMatch::Kind::not_found:
        res.status = 404;
        return;
      case RouteMatch::Kind::wrong_method:
        res.status = 405;
        res.set_header("Allow", match.allow);
        return;
      case RouteMatch::Kind::bad_param:
        res.status = 400;
        res.set_content("the path holds a part that is not percent-encoded UTF-8",
                        "text/plain; charset=utf-8");
        return;
      case RouteMatch::Kind::found:
        break;
    }
    json reply;
    try {
      reply = match.route->handler(state, std::move(match.param));
    } catch (const std::exception& e) {
      reply = {{"error", fmt::format("the request could not be handled: {}", e.what())},
               {"ok", false}};
    } catch (...) {
      reply = {{"error", "the request could not be handled"}, {"ok", false}};
    }
    send_json(res, 200, reply);
  }

  void configure() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    };
    // Every request with a body reaches the one router above once the body is read. The
    // library's own routing sees the path already percent-decoded, which would let an encoded
    // "/" inside an id split it in two.
    const std::string any = "[\\s\\S]*";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
    // A request without a body is answered before the library tries to read one: without a
    // length it would wait for the end of the connection, and then refuse the request. The
    // methods it has no handler table for would get its 400 as well.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const bool bodiless =
          !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
      if (bodiless || req.method == "CONNECT" || req.method == "TRACE" || req.method == "PRI") {
        answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_payload_max_length(BODY_LIMIT);
    server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    server.set_keep_alive_timeout(KEEP_ALIVE_IDLE.count());
    server.set_read_timeout(READ_LIMIT);
    server.set_write_timeout(WRITE_LIMIT);
    // No idle interval: the listener then sleeps in accept() until a connection comes, instead of
    // waking up on a timer for the life of the process. stop() wakes it by shutting the socket.
    server.new_task_queue = [] { return new ConnectionPool(CONNECTION_THREADS); };
  }

  RouteState state;
  std::uint16_t port;
  Server server;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> served{false};
  std::atomic<bool> finished{false};  // serve() has returned from the listener
};

std::string endpoint_address(std::uint16_t port) {
  return fmt::format("127.0.0.1:{}", port);
}

ControlEndpoint::ControlEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlEndpoint::~ControlEndpoint() {
  if (!impl_->served.load())
    impl_->server.close_unserved();
}

Result<std::unique_ptr<ControlEndpoint>> ControlEndpoint::listen(RouteState state,
                                                                 std::uint16_t port) {
  auto listener = platform::LoopbackListener::listen(port);
  if (!listener)
    return make_error(listener.error());
  auto impl = std::make_unique<Impl>(std::move(state), listener->port());
  impl->configure();
  impl->server.adopt(listener->release());
  return std::unique_ptr<ControlEndpoint>(new ControlEndpoint(std::move(impl)));
}

Result<std::unique_ptr<ControlEndpoint>> ControlEndpoint::listen_with_retries(RouteState state,
                                                                              std::uint16_t port) {
  for (int attempt = 1;; ++attempt) {
    auto endpoint = listen(state, port);
    if (endpoint || attempt == BIND_TRIES)
      return endpoint;
    std::this_thread::sleep_for(BIND_RETRY_DELAY);
  }
}

std::uint16_t ControlEndpoint::port() const {
  return impl_->port;
}

Status ControlEndpoint::serve() {
  if (impl_->served.exchange(true))
    return {};
  // Claimed first, looked at second: a stop() that comes after this claim waits for the listener,
  // and one that came before it is seen here. The other way round, a stop() between the two
  // would find nothing to stop and be lost.
  if (impl_->stop_requested.load()) {
    impl_->server.close_unserved();
    impl_->finished.store(true);
    return {};
  }
  errno = 0;
  const bool listened = impl_->server.listen_after_bind();
  impl_->finished.store(true);
  if (listened || impl_->stop_requested.load())
    return {};
  const int code = errno;
  return make_error(fmt::format(
      "serve: {}", code != 0 ? platform::socket_error_text(code) : "the listener stopped"));
}

void ControlEndpoint::stop() {
  impl_->stop_requested.store(true);
  // serve() not yet begun sees the request and returns at once. One that has begun may still be
  // on its way into the listener: wait for it to run (or to have failed), then shut it down.
  while (impl_->served.load() && !impl_->finished.load()) {
    if (impl_->server.is_running()) {
      impl_->server.stop();
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

namespace {

// After the last bind try failed: someone holds the port. A running copy of this program is
// asked to show its widget, and this duplicate then goes; anything else leaves this copy running
// without an endpoint.
Status port_taken(Core& core, std::uint16_t port, const std::string& bind_error) {
  const std::string bind_text = fmt::format("bind {}: {}", endpoint_address(port), bind_error);
  set_endpoint_status(EndpointStatus::failed_with(bind_text));

  std::string reason;
  if (platform::env_var("QUILLET_SKIP_HOTKEY") == "1") {
    reason = SANDBOXED_REASON;
  } else {
    auto reply = http_request_local(port, "POST", "/widget/show", SUMMON_READ_LIMIT);
    if (!reply) {
      reason = reply.error();
    } else if (reply->ok && reply->body.find("\"visible\":true") != std::string::npos) {
      note_on_stderr(fmt::format(
          "port {} is taken — asked the running Quillet to show its widget; this duplicate exits",
          port));
      std::fflush(stderr);
      // At once, from this thread: the running instance is the app; this copy has nothing to
      // save and must not linger with windows and hotkeys of its own.
      std::_Exit(0);
    } else {
      reason = fmt::format("the process on port {} did not answer like Quillet", port);
    }
  }
  note_on_stderr(fmt::format("port {} is taken, no summon: {}", port, reason));
  (void)show_widget(core, true);
  return make_error(bind_text);
}

}  // namespace

Status serve_control_endpoint(CoreHandle core, std::uint16_t port, EndpointRun run) {
  Status outcome;
  auto endpoint = ControlEndpoint::listen_with_retries(RouteState{core, run.runtime}, port);
  if (endpoint) {
    set_endpoint_status(EndpointStatus::bound_to(port));
    note_on_stderr(fmt::format("control endpoint on http://{}", endpoint_address(port)));
    std::stop_callback on_stop(run.stop, [&] { (*endpoint)->stop(); });
    outcome = (*endpoint)->serve();
  } else {
    outcome = port_taken(*core, port, endpoint.error());
  }
  if (!outcome)
    note_on_stderr(fmt::format("control endpoint failed: {}", outcome.error()));
  return outcome;
}

void start_control_endpoint(CoreHandle core, std::uint16_t port) {
  static std::atomic<bool> started{false};
  if (started.exchange(true))
    return;
  std::thread([core = std::move(core), port] {
    platform::set_current_thread_name("ql-endpoint");
    (void)serve_control_endpoint(core, port);
  }).detach();
}

}  // namespace quillet
