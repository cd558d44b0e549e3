#pragma once
// The control endpoint's thirteen routes: which method and path reach which handler, and what
// each handler runs and answers. Every handler answers one JSON value that goes out with status
// 200, also when the operation failed ({"error":…,"ok":false}); other statuses are the server's
// own (unknown path, wrong method, a path that cannot be decoded).

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "runtime/runtime.h"

namespace quillet {

// What every handler is given: the shared Core, and the runtime on which the task routes run
// their operation (the process-wide one in the app; a test's own in tests).
struct RouteState {
  CoreHandle core;
  runtime::Runtime* runtime = nullptr;
};

// A route's handler, with the decoded path parameter (empty for routes without one).
using RouteHandler = std::function<nlohmann::json(const RouteState& state, std::string param)>;

struct Route {
  std::string_view method;
  std::string_view path;  // "/"-separated segments; ":name" is a parameter of one whole segment
  RouteHandler handler;
};

// The table, in registration order.
std::span<const Route> control_routes();

// How a request's method and target (path and query, as received, still percent-encoded) fall
// onto the table.
struct RouteMatch {
  enum class Kind {
    found,         // `route` with `param`
    not_found,     // no route has this path
    wrong_method,  // a route has this path, for other methods (listed in `allow`)
    bad_param,     // the path parameter is not percent-encoded UTF-8
  };
  Kind kind = Kind::not_found;
  const Route* route = nullptr;
  std::string param;
  std::string allow;  // "POST", or "GET, HEAD"
};

// Literal segments win over parameters, so "/windows/reopen" never reaches "/windows/:label".
// Segments are compared as received; only a parameter is percent-decoded. The query is ignored;
// HEAD reaches the GET routes.
RouteMatch match_route(std::string_view method, std::string_view target);

// The handlers. The task routes (toggle, start, stop, history retry and copy, recover) run their
// operation as a runtime task of its own and wait for it: a failing task answers
// {"error":"task failed: …","ok":false}, and a request given up meanwhile leaves the task running.
nlohmann::json handle_toggle(const RouteState& state);
nlohmann::json handle_start(const RouteState& state);
nlohmann::json handle_stop(const RouteState& state);
nlohmann::json handle_status(const RouteState& state);
nlohmann::json handle_history(const RouteState& state);
nlohmann::json handle_history_retry(const RouteState& state, std::string id);
nlohmann::json handle_history_copy(const RouteState& state, std::string id);
nlohmann::json handle_recover(const RouteState& state);
nlohmann::json handle_windows_reopen(const RouteState& state);
nlohmann::json handle_widget_toggle(const RouteState& state);
nlohmann::json handle_widget_show(const RouteState& state);
nlohmann::json handle_window(const RouteState& state, std::string label);
// Answers {"ok":true,"restarting":true} at once; the restart follows in a task nobody waits for.
nlohmann::json handle_restart(const RouteState& state);

// The restart route's task: force_reset (its reply unused), a 300 ms pause so that the answer
// gets out, then restart_now, which ends the process.
asio::awaitable<void> endpoint_restart_task(CoreHandle core);

// The answer of a task that did not finish with a value: "task failed: " and why.
nlohmann::json task_failed_reply(std::string_view task, std::exception_ptr error);

}  // namespace quillet
