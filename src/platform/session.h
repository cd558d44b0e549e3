#pragma once
// The facts of the desktop session this program runs in, from one place: which display server
// the windows, hotkeys and pasted keys go through, which audio server records, and whether that
// server lets this program capture. The status object, the diagnostics and the platform's
// window, hotkey and delivery code read them here, so that they never disagree.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

enum class DisplayServer { x11, wayland };

// Wayland when WAYLAND_DISPLAY is set (not empty) or XDG_SESSION_TYPE is "wayland", else X11.
// Read from the environment on every call: cheap, never blocks.
DisplayServer display_server();
// "X11" or "Wayland".
const char* display_server_name(DisplayServer server);
inline bool wayland_session() {
  return display_server() == DisplayServer::wayland;
}

struct AudioSession {
  // The audio server's own name and version ("pulseaudio 16.1", "PulseAudio (on PipeWire
  // 0.3.65) 15.0.0"); nothing when no server answered.
  std::optional<std::string> server;
  // True when the server took this program's connection and shows it at least one capture
  // source (a monitor of an output does not count); false when it refused the connection or
  // shows none; nothing when no server answered or it could not list its sources (then `note`
  // says why).
  std::optional<bool> capture_allowed;
  // Why capture is not allowed, or why no server answered; empty otherwise.
  std::string note;
  // The descriptions of the sources that are monitors of an output, in the server's order.
  std::vector<std::string> output_monitors;
};

// Asks the audio server, waiting at most `limit` for its answers. Never fails: what cannot be
// learnt stays empty, with the reason in `note`.
AudioSession audio_session(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// True when an audio server takes a connection within `limit`; only connects, asks nothing.
bool audio_server_answers(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

struct SessionFacts {
  DisplayServer display = DisplayServer::x11;
  AudioSession audio;
};

// Both of the above; asks the audio server, so it is for reports, not for polling.
SessionFacts session_facts();

}  // namespace quillet::platform
