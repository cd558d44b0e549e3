#pragma once
// The control endpoint: HTTP/1.1 with JSON answers on 127.0.0.1 at the `port` setting, through
// which scripts, the command line and a second copy of the program drive the running instance.
// It binds once per process (a few tries, for a predecessor that is still letting go of the
// port), then serves for the life of the process; a copy that finds the port held by a running
// instance asks it to show its widget and exits.
//
// Only this computer's own programs may use it: a request must be addressed to the loopback
// address by its Host header and must not come from a web page (an Origin header). A page in the
// user's browser could otherwise start the microphone with a cross-site POST, or, by rebinding a
// host name of its own to 127.0.0.1, read the whole history.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/core.h"
#include "platform/result.h"
#include "runtime/runtime.h"
#include "server/control_routes.h"

namespace quillet {

inline constexpr int BIND_TRIES = 4;
inline constexpr std::chrono::milliseconds BIND_RETRY_DELAY{300};
// The longest a restart waits for the listening socket to close.
inline constexpr std::chrono::milliseconds RELEASE_PORT_LIMIT{5000};
// The longest the summon of a running instance waits for each piece of its answer.
inline constexpr std::chrono::milliseconds SUMMON_READ_LIMIT{800};
inline constexpr char SANDBOXED_REASON[] = "sandboxed run — not summoning the running instance";

// "127.0.0.1:{port}", the address as every line names it.
std::string endpoint_address(std::uint16_t port);

// A bound listener with the route table behind it.
class ControlEndpoint {
 public:
  // One bind of 127.0.0.1:`port` (0: a free port of the system's choice); the failure is the
  // system's text.
  static Result<std::unique_ptr<ControlEndpoint>> listen(RouteState state, std::uint16_t port);
  // Binds with up to BIND_TRIES tries, BIND_RETRY_DELAY apart; fails with the latest try's error.
  // `after_failed_try`, when set, hears the number of tries failed so far before each wait.
  static Result<std::unique_ptr<ControlEndpoint>> listen_with_retries(
      RouteState state, std::uint16_t port,
      const std::function<void(int failed_tries)>& after_failed_try = {});
  ~ControlEndpoint();
  ControlEndpoint(const ControlEndpoint&) = delete;
  ControlEndpoint& operator=(const ControlEndpoint&) = delete;

  std::uint16_t port() const;

  // Serves connections on the calling thread until stop(); fails with "serve: {}" when the
  // listener breaks. One request per connection, whole within 2 s of the connection's accept,
  // with a head of at most 64 KiB and 100 header lines; at most a quarter of the process's file
  // handles open at once, and no more than 4,096 (the soft limit is raised towards the hard one
  // when the endpoint starts; see platform::LoopbackServer); each whole request is served on a
  // thread of the endpoint's own pool.
  Status serve();
  // Makes serve() return once the connections in progress are over; from any thread, also
  // before serve() has begun. Destroy the endpoint only after serve() has returned.
  void stop();
  // stop(), and returns once the listening socket is closed, without waiting for the requests in
  // progress; false when that took longer than `limit`.
  bool stop_and_free_port(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit ControlEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct EndpointRun {
  // Where the task routes run; the process-wide runtime when null.
  runtime::Runtime* runtime = nullptr;
  // Ends the serving (tests). The app never asks: the endpoint lives as long as the process.
  std::stop_token stop;
  // Hears each failed bind try that is followed by another (tests).
  std::function<void(int failed_tries)> after_failed_bind;
};

// The endpoint task. Binds (with retries), records the outcome in EndpointStatus, and serves
// until the process ends, or until a restart frees the port for the new process
// ("[quillet] control endpoint on http://… closed for the restart"). When the port stays taken it
// asks the process there to show its widget and, when that is a running Quillet, ends this process
// with exit code 0; otherwise it shows this copy's own widget quietly and gives up, the app running
// on without an endpoint. Blocks the calling thread throughout; answers the failure text ("bind …"
// or "serve: …"), which it has also printed.
Status serve_control_endpoint(CoreHandle core, std::uint16_t port, EndpointRun run = {});

// What the setup step calls, once: serve_control_endpoint on a thread of its own
// ("ql-endpoint"); returns at once. A second call does nothing: a second endpoint of the same
// process would find the port taken by the first and summon it.
void start_control_endpoint(CoreHandle core, std::uint16_t port);

}  // namespace quillet
