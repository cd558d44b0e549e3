/*
 * Tells whether the desktop session is Wayland or X11, whether a server of the PulseAudio protocol
 * answers, and which sources it offers. The display answer rests on two environment variables
 * alone. The audio answer comes from a probe object that lives for one call: it connects, asks for
 * the server's name and its source list, and turns the main loop on the calling thread until the
 * callbacks have set their flags or the deadline passes. As the callbacks run inside that loop,
 * the fields they share with the probe need no lock.
 */
#include "platform/session.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <memory>

#include "platform/env.h"

namespace quillet::platform {

// An empty WAYLAND_DISPLAY counts as unset, and the session type then decides. Whatever is not
// recognised as Wayland, a session without a display included, is reported as X11.
DisplayServer display_server() {
  const auto display = env_var("WAYLAND_DISPLAY");
  if ((display && !display->empty()) || env_var("XDG_SESSION_TYPE") == "wayland") {
    return DisplayServer::wayland;
  }
  return DisplayServer::x11;
}

const char* display_server_name(DisplayServer server) {
  return server == DisplayServer::wayland ? "Wayland" : "X11";
}

namespace {

// One short conversation with the PulseAudio protocol's server (PulseAudio itself, or
// PipeWire's pulse server), driven by hand so that it ends by a deadline.
class AudioServerProbe {
 public:
  // The deadline is fixed here and covers the connection and both questions together: of 2000 ms,
  // a connection that takes 1500 leaves 500 for the answers. If the main loop cannot be made,
  // context_ stays null, which connect() and run() test first.
  explicit AudioServerProbe(std::chrono::milliseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {
    loop_.reset(pa_mainloop_new());
    if (loop_) {
      context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Quillet"));
    }
  }

  // True once the server has taken the connection.
  bool connect() {
    if (!context_) {
      return false;
    }
    // No autospawn: a report must not start a server that the session does not run.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      connect_answered_ = true;  // refused at once
      return false;
    }
    // The wait also ends on a failed or terminated state, so a refusal does not use up the limit.
    // False means that the deadline passed or the loop itself failed, which lets run() tell
    // silence from an answer.
    connect_answered_ = iterate_until([&] {
      const auto state = pa_context_get_state(context_.get());
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    return connect_answered_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
  }

  AudioSession run() {
    AudioSession out;
    if (!context_) {
      out.note = "the audio library could not start";
      return out;
    }
    if (!connect()) {
      const bool ready = connect_answered_;
      const int error = pa_context_errno(context_.get());
      if (error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY) {
        // A server that is there but turns this program away.
        out.server = "an audio server";
        out.capture_allowed = false;
        out.note = std::string("the audio server refused the connection: ") + pa_strerror(error);
      } else {
        // An error text is quoted just when the attempt was settled; an unfinished one has no
        // failure to describe.
        out.note = ready ? std::string("no audio server answered: ") + pa_strerror(error)
                         : std::string("the audio server did not answer in time");
      }
      return out;
    }
    // Both requests go out before the wait, so they share it and their answers may come in either
    // order.
    ask_server_info();
    ask_sources();
    // A timeout does not discard what has arrived: the server's name or some monitors may still be
    // reported below.
    if (!iterate_until([&] { return server_done_ && sources_done_; })) {
      out.note = "the audio server did not answer in time";
    }
    if (!server_.empty()) {
      out.server = server_;
    } else {
      out.server = "an audio server";
    }
    out.output_monitors = monitors_;
    if (sources_done_ && sources_error_ != PA_OK) {
      // Not the same as no microphone: what it has is not known.
      if (sources_error_ == PA_ERR_ACCESS) {
        out.capture_allowed = false;
      }
      out.note = std::string("the audio server could not list its microphones: ") +
                 pa_strerror(sources_error_);
    } else if (sources_done_) {
      // Needs the complete list. One cut short by the deadline skips both branches and leaves
      // capture_allowed at its default, since a partial count proves nothing.
      out.capture_allowed = capture_sources_ > 0;
      if (capture_sources_ == 0) {
        out.note = "the audio server shows this program no microphone";
      }
    }
    return out;
  }

  // Disconnects while the context and its loop both still exist; the members are released after
  // this body.
  ~AudioServerProbe() {
    if (context_) {
      pa_context_disconnect(context_.get());
    }
  }

 private:
  // Each turn must go prepare, poll, dispatch. The condition is tested before the clock, so an
  // answer handled in the last turn counts even if the deadline has passed meanwhile. The time
  // left is passed in microseconds and bounds the sleep in poll.
  template <class Done>
  bool iterate_until(Done done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
        return false;
      }
    }
    return true;
  }

  // The callback sets the done flag even when it gets no info, so a failed query does not hold up
  // the wait; server_ then stays empty and run() puts a general name in its place.
  void ask_server_info() {
    auto* op = pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* self_) {
          auto* self = static_cast<AudioServerProbe*>(self_);
          if (info && info->server_name) {
            self->server_ = info->server_name;
            if (info->server_version) {
              self->server_ += std::string(" ") + info->server_version;
            }
          }
          self->server_done_ = true;
        },
        this);
    // The context keeps its own reference to a pending operation, so this one can be dropped at
    // once. Without an operation no callback will come, and the flag has to be set here.
    if (op) {
      pa_operation_unref(op);
    } else {
      server_done_ = true;
    }
  }

  // The callback runs once for each source with eol at 0, then a last time with eol positive at
  // the end of the list or negative on an error.
  void ask_sources() {
    auto* op = pa_context_get_source_info_list(
        context_.get(),
        [](pa_context*, const pa_source_info* info, int eol, void* self_) {
          auto* self = static_cast<AudioServerProbe*>(self_);
          if (eol < 0) {
            self->sources_error_ = pa_context_errno(self->context_.get());
          }
          if (eol != 0) {
            self->sources_done_ = true;
            return;
          }
          // A monitor source carries what an output plays, so it is no microphone. One microphone
          // and two outputs with described monitors give a count of 1 and two entries in
          // monitors_.
          if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
            ++self->capture_sources_;
          } else if (info && info->description) {
            self->monitors_.emplace_back(info->description);
          }
        },
        this);
    if (op) {
      pa_operation_unref(op);
    } else {
      sources_error_ = pa_context_errno(context_.get());
      sources_done_ = true;
    }
  }

  struct FreeLoop {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
  };
  struct UnrefContext {
    void operator()(pa_context* c) const { pa_context_unref(c); }
  };

  std::chrono::steady_clock::time_point deadline_;
  // Must stay declared before context_: members are destroyed in reverse order, and the context
  // works through this loop's API.
  std::unique_ptr<pa_mainloop, FreeLoop> loop_;
  std::unique_ptr<pa_context, UnrefContext> context_;
  std::string server_;
  bool server_done_ = false;
  bool connect_answered_ = false;
  bool sources_done_ = false;
  int capture_sources_ = 0;
  std::vector<std::string> monitors_;
  int sources_error_ = PA_OK;  // why the server did not list its sources
};

}  // namespace

AudioSession audio_session(std::chrono::milliseconds limit) {
  // The context goes before its main loop.
  AudioServerProbe probe(limit);
  return probe.run();
}

// Stops after the connection, without asking for sources. A refusal gives false just as silence
// does.
bool audio_server_answers(std::chrono::milliseconds limit) {
  AudioServerProbe probe(limit);
  return probe.connect();
}

SessionFacts session_facts() {
  return {display_server(), audio_session()};
}

}  // namespace quillet::platform
