/*
 * Matches a request's method and target against a static table and turns the outcome of the chosen
 * operation into JSON. match_route picks the best-fitting path first, checks the method only
 * against that winner, and decodes the parameter last. Handlers either block on a runtime task
 * through wait_for_task or call the core, history or window code directly on the calling thread;
 * the restart handler spawns its task and does not wait. The table is built once and only read
 * afterwards, so matching shares no changing state.
 */
#include "server/control_routes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/dictation.h"
#include "core/history_commands.h"
#include "core/recovery.h"
#include "core/restart.h"
#include "core/status.h"
#include "history/history_format.h"
#include "history/history_list.h"
#include "platform/env.h"
#include "widget/widget_visibility.h"
#include "widget/windows.h"

namespace quillet {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// Long enough for the answer to leave before the process goes.
constexpr auto RESTART_PAUSE = 300ms;

runtime::Runtime& runtime_of(const RouteState& state) {
  return state.runtime ? *state.runtime : runtime::runtime();
}

// The operation runs as a task of the runtime, not of the request: should the client give up,
// the task still runs to its end and only its answer is lost.
json wait_for_task(const RouteState& state, std::string_view name, asio::awaitable<json> task) {
  auto future = runtime_of(state).spawn_with_result(std::move(task));
  try {
    // get() blocks this thread until the task ends and rethrows whatever the task threw, so a
    // throwing operation becomes a JSON failure instead of an exception leaving the handler.
    return future.get();
  } catch (...) {
    return task_failed_reply(name, std::current_exception());
  }
}

json failure(std::string_view error) {
  return {{"error", error}, {"ok", false}};
}

// The segments of a path after its leading "/", empty ones included: "/status/" is not
// "/status".
std::vector<std::string_view> segments(std::string_view path) {
  // The path must not be empty, since its first character is dropped unchecked. The views point
  // into the caller's buffer and must not outlive it. "/history/7/retry" gives "history", "7",
  // "retry"; "/" gives one empty segment.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return out;
    }
    path.remove_prefix(slash + 1);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// "%XX" becomes its byte; a "%" that does not start such a triple stays as it is. The result
// must be UTF-8.
std::optional<std::string> percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must be present, so a trailing "%4" is copied as it stands. "%41" gives 4 * 16 +
    // 1 = 65, "A". Decoded bytes are not scanned again: "%2541" ends as "%41".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hex_value(raw[i + 1]);
      const int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  // Checked on the whole result because one character may span several triples: "%C3%A9" is valid
  // together, while "%C3" alone is refused.
  if (!platform::is_valid_utf8(out)) {
    return std::nullopt;
  }
  return out;
}

// How well a route's pattern fits the segments: none, or one rank per segment (literal above
// parameter), compared from the left so that the first literal decides.
std::optional<std::vector<bool>> fit(std::string_view pattern,
                                     const std::vector<std::string_view>& path) {
  const auto parts = segments(pattern);
  if (parts.size() != path.size()) {
    return std::nullopt;
  }
  std::vector<bool> rank;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool parameter = parts[i].starts_with(':');
    // A parameter needs a non-empty segment, so "/history//retry" fits no route; literals must
    // match exactly, case included.
    if (parameter ? path[i].empty() : parts[i] != path[i]) {
      return std::nullopt;
    }
    rank.push_back(!parameter);
  }
  return rank;
}

std::optional<std::size_t> parameter_index(std::string_view pattern) {
  const auto parts = segments(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].starts_with(':')) {
      return i;
    }
  }
  return std::nullopt;
}

RouteHandler without_param(json (*handler)(const RouteState&)) {
  return [handler](const RouteState& state, std::string) { return handler(state); };
}

const std::vector<Route>& route_table() {
  // Built on the first call and never changed, so the Route pointers handed out in RouteMatch and
  // the span from control_routes stay valid.
  static const std::vector<Route> table = {
      {"POST", "/toggle", without_param(handle_toggle)},
      {"POST", "/start", without_param(handle_start)},
      {"POST", "/stop", without_param(handle_stop)},
      {"GET", "/status", without_param(handle_status)},
      {"GET", "/history", without_param(handle_history)},
      {"POST", "/history/:id/retry", handle_history_retry},
      {"POST", "/history/:id/copy", handle_history_copy},
      {"POST", "/recover", without_param(handle_recover)},
      {"POST", "/windows/reopen", without_param(handle_windows_reopen)},
      {"POST", "/widget/toggle", without_param(handle_widget_toggle)},
      {"POST", "/widget/show", without_param(handle_widget_show)},
      {"POST", "/windows/:label", handle_window},
      {"POST", "/restart", without_param(handle_restart)},
  };
  return table;
}

}  // namespace

std::span<const Route> control_routes() {
  return route_table();
}

RouteMatch match_route(std::string_view method, std::string_view target) {
  RouteMatch match;
  const std::string_view path = target.substr(0, target.find('?'));
  // segments() relies on this leading "/"; a target such as "*" or an empty one ends here as
  // not_found.
  if (!path.starts_with('/')) {
    return match;
  }
  const auto parts = segments(path);

  const Route* best = nullptr;
  std::vector<bool> best_rank;
  for (const Route& route : route_table()) {
    auto rank = fit(route.path, parts);
    // Ranks compare left to right with true above false: "/windows/reopen" scores {true, true} and
    // beats {true, false} for "/windows/:label". A tie keeps the earlier row, and the method plays
    // no part, so a second row with the same path and another method would never be reached.
    if (rank && (!best || *rank > best_rank)) {
      best = &route;
      best_rank = std::move(*rank);
    }
  }
  if (!best) {
    return match;
  }

  const bool is_get = best->method == "GET";
  if (method != best->method && !(is_get && method == "HEAD")) {
    match.kind = RouteMatch::Kind::wrong_method;
    match.allow = is_get ? "GET, HEAD" : std::string(best->method);
    return match;
  }
  if (const auto index = parameter_index(best->path)) {
    // Decoding after the split keeps an encoded slash inside its segment: "/windows/a%2Fb" yields
    // the parameter "a/b". The index found in the pattern also fits the path, because fit()
    // demands equal segment counts.
    auto decoded = percent_decode(parts[*index]);
    if (!decoded) {
      match.kind = RouteMatch::Kind::bad_param;
      return match;
    }
    match.param = std::move(*decoded);
  }
  match.route = best;
  match.kind = RouteMatch::Kind::found;
  return match;
}

// Rethrows the stored exception to sort it by type, so `error` must not be null. Clauses are tried
// in order, which is why ShutDown stands before the general ones.
json task_failed_reply(std::string_view task, std::exception_ptr error) {
  std::string why;
  try {
    std::rethrow_exception(std::move(error));
  } catch (const runtime::ShutDown& e) {
    why = fmt::format("the {} task was cancelled ({})", task, e.what());
  } catch (const std::exception& e) {
    why = fmt::format("the {} task was aborted by an uncaught error: {}", task, e.what());
  } catch (...) {
    why = fmt::format("the {} task was aborted by an uncaught error", task);
  }
  return failure(fmt::format("task failed: {}", why));
}

json handle_toggle(const RouteState& state) {
  return wait_for_task(state, "toggle", toggle_dictation(state.core));
}

json handle_start(const RouteState& state) {
  return wait_for_task(state, "start", start_dictation(state.core));
}

json handle_stop(const RouteState& state) {
  return wait_for_task(state, "stop", stop_and_deliver(state.core));
}

json handle_status(const RouteState& state) {
  return status_json(*state.core);
}

json handle_history(const RouteState&) {
  // A history that could not be read is that failure, never an empty list.
  auto listed = read_history_list();
  if (!listed) {
    return {{"error", listed.error()}, {"ok", false}};
  }
  // Starts as an array so that an empty history is sent as [] and not null.
  json entries = json::array();
  for (const Entry& entry : *listed) {
    entries.push_back(json(entry_to_json(entry)));
  }
  return {{"entries", std::move(entries)}};
}

json handle_history_retry(const RouteState& state, std::string id) {
  return wait_for_task(state, "history retry", retry_history_entry(state.core, std::move(id)));
}

json handle_history_copy(const RouteState& state, std::string id) {
  return wait_for_task(state, "history copy",
                       deliver_history_entry(state.core, std::move(id), false, false));
}

json handle_recover(const RouteState& state) {
  return wait_for_task(state, "recover", force_reset(state.core));
}

json handle_windows_reopen(const RouteState& state) {
  return reopen_all_windows(*state.core);
}

json handle_widget_toggle(const RouteState& state) {
  return widget_toggle_visibility(*state.core);
}

json handle_widget_show(const RouteState& state) {
  return show_widget(*state.core, false);
}

json handle_window(const RouteState& state, std::string label) {
  // The label is moved only into the final answer, after its last use here.
  auto rebuilt = ensure_window(*state.core->app, label);
  if (!rebuilt) {
    return failure(rebuilt.error());
  }
  return {{"ok", true}, {"rebuilt", *rebuilt}, {"window", std::move(label)}};
}

json handle_restart(const RouteState& state) {
  // Waiting as the other task routes do would hold back the answer until restart_now had already
  // run.
  runtime_of(state).spawn(endpoint_restart_task(state.core));
  return {{"ok", true}, {"restarting", true}};
}

// Takes the handle by value so the coroutine keeps its own copy after the handler has returned.
// The pause starts only once the reset is over, so a slow reset lengthens the time before the
// restart.
asio::awaitable<void> endpoint_restart_task(CoreHandle core) {
  auto reset = force_reset(core);
  (void)co_await std::move(reset);
  co_await runtime::sleep(RESTART_PAUSE);
  restart_now(*core->app);
}

}  // namespace quillet
