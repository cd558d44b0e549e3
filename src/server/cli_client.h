#pragma once
// The one-shot command-line tool's routines: the remote commands that drive a running instance
// over its control endpoint, the speech-engine provisioning that installers run, and the small
// helpers around them. The process entry decides which one runs and prints the outcome.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet {

struct RemoteCommand {
  std::string_view option;
  std::string_view method;
  std::string_view path;
};

inline constexpr RemoteCommand REMOTE_COMMANDS[] = {
    {"--show-widget", "POST", "/widget/show"},
    {"--toggle", "POST", "/toggle"},
    {"--status", "GET", "/status"},
};

// A toggle that stops a recording is answered only after the transcription and the paste, so the
// wait for each piece of the answer is long.
inline constexpr std::chrono::seconds CONTROL_READ_LIMIT{30};

// Sends one request to the control endpoint on the port of a fresh load of the settings; answers
// the reply's body (possibly empty) when the endpoint said 200, else the reason as a sentence.
// Control characters of the body are shown escaped ("\x1b", "\u009b"): the peer may not be ours.
Result<std::string> send_control_request(std::string_view method, std::string_view path);

// Makes a program started from a console print there. A Linux process always inherits its
// parent's terminal, so there is nothing to do here; the Windows build attaches to the console.
void attach_parent_console();

// Whether any argument (the program path included) is exactly "--with-model".
bool has_with_model_flag(std::span<const std::string> args);

// Makes sure the speech engine is ready, fetching the settings' speech model too with
// `with_model`; answers the final message. Holds "setup.lock" throughout, failing with
// SETUP_BUSY when another setup or download has it.
Result<std::string> headless_setup(bool with_model);
inline constexpr char SETUP_BUSY[] = "another Quillet setup is already running — let it finish";

// A progress line of provisioning: on standard output at once (an installer may be watching), and
// into "setup.log" for later.
void print_and_log(std::string_view line);

}  // namespace quillet
