/*
 * Runs at most one command-line tool per start and turns its outcome into an exit code: 0 for
 * success, 1 for a failed job, 2 for a bad autostart value. run_tool_branch picks the branch and
 * hands it the two streams; results go to io.out, complaints to io.err. With no match it answers
 * nothing and has printed nothing.
 */
#include "shell/command_line.h"
#include <algorithm>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "server/cli_client.h"
#include "shell/autostart.h"
#include "shell/usage.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

bool has_arg(std::span<const std::string> args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// Flushed line by line: an installer that captures our streams may be showing them as they come.
void print_line(std::ostream& stream, std::string_view line) {
  stream << line << '\n';
  stream.flush();
}

void print_error(std::ostream& stream, std::string_view message) {
  print_line(stream, fmt::format("error: {}", message));
}

int help(ToolIo io) {
  attach_parent_console();
  print_line(io.out, usage_text());
  return 0;
}

int provision(std::span<const std::string> args, ToolIo io) {
  auto done = headless_setup(has_with_model_flag(args));
  if (done) {
    print_line(io.out, *done);
    return 0;
  }
  // Installers often run us with nowhere to print, so the log keeps the failure.
  print_error(io.err, done.error());
  append_setup_log(fmt::format("error: {}", done.error()));
  return 1;
}

int remote(const RemoteCommand& command, ToolIo io) {
  attach_parent_console();
  auto body = send_control_request(command.method, command.path);
  if (body) {
    print_line(io.out, *body);
    return 0;
  }
  print_error(io.err, body.error());
  return 1;
}

// The optional value in its debugging form: None, or Some("...") with the value quoted and
// escaped.
std::string debug_optional(const std::optional<std::string_view>& value) {
  if (!value) {
    return "None";
  }
  // A value of maybe shows as Some("maybe"), so an empty or odd argument stays visible in the
  // usage line.
  return "Some(\"" + escape_for_display(*value, false) + "\")";
}

int autostart(std::optional<std::string_view> value, ToolIo io) {
  // An empty optional differs from both words, so a missing value ends here too, and the
  // dereference below has a value to read.
  if (value != "on" && value != "off") {
    print_line(io.err,
               fmt::format("usage: quillet --autostart on|off (got {})", debug_optional(value)));
    return 2;
  }
  auto state = apply_autostart(*value == "on");
  if (!state) {
    print_error(io.err, state.error());
    return 1;
  }
  // Prints the state read back, not the request: "on" can end in "autostart disabled", still with
  // exit code 0.
  print_line(io.out, fmt::format("autostart {}", *state ? "enabled" : "disabled"));
  return 0;
}

}  // namespace

std::optional<int> run_tool_branch(std::span<const std::string> args, ToolIo io) {
  if (has_arg(args, "-h") || has_arg(args, "--help")) {
    return help(io);
  }
  if (has_arg(args, "--setup-stt")) {
    return provision(args, io);
  }
  // Arguments form the outer loop, so with two remote options the one that comes first on the
  // command line runs, whatever the order of REMOTE_COMMANDS.
  for (const std::string& arg : args) {
    for (const RemoteCommand& command : REMOTE_COMMANDS) {
      if (arg == command.option) {
        return remote(command, io);
      }
    }
  }
  // Only the first --autostart counts, and the argument right after it is its value; as the last
  // argument it has none.
  if (auto found = std::find(args.begin(), args.end(), "--autostart"); found != args.end()) {
    const auto next = std::next(found);
    return autostart(next == args.end() ? std::nullopt : std::optional<std::string_view>(*next),
                     io);
  }
  return std::nullopt;
}

}  // namespace quillet
