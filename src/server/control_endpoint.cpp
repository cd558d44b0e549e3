#include "server/control_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/before_relaunch.h"
#include "platform/file_limit.h"
#include "platform/log.h"
#include "platform/peer_owner.h"
#include "platform/tcp_listener.h"
#include "platform/tcp_server.h"
#include "platform/thread_name.h"
#include "server/endpoint_status.h"
#include "server/http_request_local.h"
#include "server/request_reader.h"
#include "shortcut/hotkeys.h"
#include "widget/widget_visibility.h"

namespace quillet {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// Any local process may connect (and only this user's are answered), so no client may hold the
// endpoint up: a connection gets this long from its accept to a whole request, at most
// `endpoint_limits().max_open` are open (beyond that the oldest incomplete one makes room), and
// each serves one request. Requests may wait
// for a whole transcription, so there are enough workers for a few of those beside the rest.
constexpr platform::ServerLimits LIMITS{
    .request_limit = 2000ms, .write_limit = 5000ms, .workers = 32};

// The endpoint holds open at most a quarter of the process's file handles, so that a crowd of
// clients never takes the ones the rest of the program needs, and at most 4,096. The soft limit
// is raised first where the system allows it (desktop sessions often start programs at 1,024,
// which leaves 256): a crowd the endpoint can hold whole does not make it close and accept
// connections without end, which delays every request behind them.
platform::ServerLimits endpoint_limits() {
  platform::ServerLimits limits = LIMITS;
  const std::uint64_t files = platform::raise_open_file_limit(16384);
  limits.max_open = static_cast<std::size_t>(std::clamp<std::uint64_t>(files / 4, 16, 4096));
  return limits;
}

constexpr char WEB_PAGE_REFUSAL[] =
    "refused: requests from web pages are not accepted — send it from a script or the command "
    "line instead";

// What the endpoint does is this user's: the last transcript, their microphone, text typed into
// their window. Every local account can reach a loopback port, so a connection is taken only from
// a program of the user the app runs as, before anything of its request is read.
std::optional<std::string> peer_refusal(const Result<std::uint32_t>& peer_uid) {
  if (!peer_uid) {
    return fmt::format(
        "refused: who sent the request could not be told ({}) — only the user Quillet runs as "
        "can use it",
        peer_uid.error());
  }
  if (*peer_uid != platform::own_uid()) {
    return std::string(
        "refused: the request came from another user's program — only the user Quillet runs as "
        "can use it");
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// A request is ours to answer only when it names the loopback address we listen on, the way
// every local client does (a browser led here by a rebound host name names that host instead),
// and does not come from a web page: browsers add Origin to every cross-site request that could
// change anything, and local clients have no reason to.
std::optional<std::string> refusal(const HttpRequest& req, std::uint16_t port) {
  if (req.count("Origin") > 0) {
    return std::string(WEB_PAGE_REFUSAL);
  }
  const std::string numeric = endpoint_address(port);
  const std::string named = fmt::format("localhost:{}", port);
  if (req.count("Host") == 1) {
    const std::string host = *req.value("Host");
    if (host == numeric || lower(host) == named) {
      return std::nullopt;
    }
  }
  return fmt::format(
      "refused: the request was not addressed to {} or {} — send it to one of those addresses",
      numeric, named);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string allow;
};

std::string json_reply_body(const json& body) {
  // A transcript is engine output; a broken UTF-8 sequence in it must not make the whole history
  // unreadable here, so it goes out as U+FFFD.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply json_reply(int status, const json& body) {
  return Reply{status, "application/json", json_reply_body(body), {}};
}

// The whole answer on the wire. HEAD gets the head that GET would get.
std::string wire_form(const Reply& reply, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  if (!reply.allow.empty()) {
    out += fmt::format("Allow: {}\r\n", reply.allow);
  }
  if (!reply.content_type.empty()) {
    out += fmt::format("Content-Type: {}\r\n", reply.content_type);
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  if (!head_only) {
    out += reply.body;
  }
  return out;
}

}  // namespace

struct ControlEndpoint::Impl {
  Impl(RouteState route_state, std::uint16_t bound_port, int listen_fd)
      : state(std::move(route_state)),
        port(bound_port),
        server(listen_fd, endpoint_limits(), [this] { return std::make_unique<Session>(*this); }) {}

  Reply answer(const HttpRequest& req) const {
    if (auto refused = refusal(req, port)) {
      return json_reply(403, {{"error", *refused}, {"ok", false}});
    }
    RouteMatch match = match_route(req.method, req.target);
    switch (match.kind) {
      case RouteMatch::Kind::not_found:
        return Reply{404, {}, {}, {}};
      case RouteMatch::Kind::wrong_method:
        return Reply{405, {}, {}, match.allow};
      case RouteMatch::Kind::bad_param:
        return Reply{400,
                     "text/plain; charset=utf-8",
                     "the path holds a part that is not percent-encoded UTF-8",
                     {}};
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
    return json_reply(200, reply);
  }

  class Session final : public platform::RequestSession {
   public:
    explicit Session(const Impl& impl) : impl_(impl) {}
    platform::Intake opened(const Result<std::uint32_t>& peer_uid) override {
      if (auto refused = peer_refusal(peer_uid)) {
        return {platform::Intake::Kind::reply,
                wire_form(json_reply(403, {{"error", *refused}, {"ok", false}}), false)};
      }
      return {};
    }
    platform::Intake feed(std::string_view bytes) override {
      switch (reader_.feed(bytes)) {
        case RequestReader::State::more:
          return {};
        case RequestReader::State::complete:
          return {platform::Intake::Kind::serve, {}};
        case RequestReader::State::refused:
          break;
      }
      const Reply refused{
          reader_.refusal_status(), "text/plain; charset=utf-8", reader_.refusal_text(), {}};
      return {platform::Intake::Kind::reply, wire_form(refused, false)};
    }
    std::string serve() override {
      const HttpRequest& req = reader_.request();
      return wire_form(impl_.answer(req), req.method == "HEAD");
    }

   private:
    const Impl& impl_;
    RequestReader reader_;
  };

  RouteState state;
  std::uint16_t port;
  platform::LoopbackServer server;
};

std::string endpoint_address(std::uint16_t port) {
  return fmt::format("127.0.0.1:{}", port);
}

ControlEndpoint::ControlEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlEndpoint::~ControlEndpoint() = default;

Result<std::unique_ptr<ControlEndpoint>> ControlEndpoint::listen(RouteState state,
                                                                 std::uint16_t port) {
  auto listener = platform::LoopbackListener::listen(port);
  if (!listener) {
    return make_error(listener.error());
  }
  const std::uint16_t bound = listener->port();
  auto impl = std::make_unique<Impl>(std::move(state), bound, listener->release());
  return std::unique_ptr<ControlEndpoint>(new ControlEndpoint(std::move(impl)));
}

Result<std::unique_ptr<ControlEndpoint>> ControlEndpoint::listen_with_retries(
    RouteState state, std::uint16_t port,
    const std::function<void(int failed_tries)>& after_failed_try) {
  for (int attempt = 1;; ++attempt) {
    auto endpoint = listen(state, port);
    if (endpoint || attempt == BIND_TRIES) {
      return endpoint;
    }
    if (after_failed_try) {
      after_failed_try(attempt);
    }
    std::this_thread::sleep_for(BIND_RETRY_DELAY);
  }
}

std::uint16_t ControlEndpoint::port() const {
  return impl_->port;
}

Status ControlEndpoint::serve() {
  const Status served = impl_->server.run();
  if (!served) {
    return make_error(fmt::format("serve: {}", served.error()));
  }
  return {};
}

void ControlEndpoint::stop() {
  impl_->server.stop();
}

bool ControlEndpoint::stop_and_free_port(std::chrono::milliseconds limit) {
  return impl_->server.stop_and_free_port(limit);
}

namespace {

// After the last bind try failed: someone holds the port. A running copy of this program is
// asked to show its widget, and this duplicate then goes; anything else leaves this copy running
// without an endpoint.
Status port_taken(Core& core, std::uint16_t port, const std::string& bind_error) {
  const std::string bind_text = fmt::format("bind {}: {}", endpoint_address(port), bind_error);
  set_endpoint_status(EndpointStatus::failed_with(bind_text));

  std::string reason;
  if (hotkeys_skipped()) {
    reason = SANDBOXED_REASON;
  } else {
    auto reply = http_request_local(port, "POST", "/widget/show", SUMMON_READ_LIMIT);
    if (!reply) {
      reason = reply.error();
    } else if (reply->ok && reply->body.find("\"visible\":true") != std::string::npos) {
      platform::log_line(fmt::format(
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
  platform::log_line(fmt::format("port {} is taken, no summon: {}", port, reason));
  (void)show_widget(core, true);
  return make_error(bind_text);
}

}  // namespace

Status serve_control_endpoint(CoreHandle core, std::uint16_t port, EndpointRun run) {
  Status outcome;
  auto endpoint = ControlEndpoint::listen_with_retries(RouteState{core, run.runtime}, port,
                                                       run.after_failed_bind);
  if (endpoint) {
    set_endpoint_status(EndpointStatus::bound_to(port));
    platform::log_line(fmt::format("control endpoint on http://{}", endpoint_address(port)));
    std::stop_callback on_stop(run.stop, [&] { (*endpoint)->stop(); });
    // The new process binds the port a moment after it starts, long before this one has ended
    // (its windows and web engine take their time), and only tries for about a second.
    platform::BeforeRelaunch free_port([&] {
      const bool freed = (*endpoint)->stop_and_free_port(RELEASE_PORT_LIMIT);
      platform::log_line(
          fmt::format(fmt::runtime(freed ? "control endpoint on http://{} closed for the restart"
                                         : "control endpoint on http://{} did not close in time "
                                           "for the restart"),
                      endpoint_address(port)));
    });
    outcome = (*endpoint)->serve();
  } else {
    outcome = port_taken(*core, port, endpoint.error());
  }
  if (!outcome) {
    platform::log_line(fmt::format("control endpoint failed: {}", outcome.error()));
  }
  return outcome;
}

void start_control_endpoint(CoreHandle core, std::uint16_t port) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    return;
  }
  std::thread([core = std::move(core), port] {
    platform::set_current_thread_name("ql-endpoint");
    (void)serve_control_endpoint(core, port);
  }).detach();
}

}  // namespace quillet
