/*
 * Runs a private pulseaudio daemon from a generated script and drives it through the command line
 * tools pactl, paplay and parec. The constructor writes the script, starts the daemon, waits until
 * it answers, then waits until its sinks have settled, and only after that points this process's
 * PULSE_SERVER at it. Sound played into a microphone's null sink comes out of that sink's monitor,
 * which a remap source offers to clients as a microphone. The members share the server address and
 * the rig's folder, where the script, the socket and the logs lie. Failures are thrown as
 * std::runtime_error, with the program's log or error text where there is one.
 */
#include "pulse_rig.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "sound_library_suppressions.h"

namespace quillet::testkit {

namespace fs = std::filesystem;

namespace {

// Turns a missing program into an exception that names it, so callers can use the path without
// checking it.
fs::path tool(const std::string& name) {
  auto path = platform::find_tool(name);
  if (!path) {
    throw std::runtime_error(name + " is not installed (scripts/bootstrap installs it)");
  }
  return *path;
}

}  // namespace

// When one of the waits below throws, the destructor's body does not run, but the members built so
// far are destroyed and PULSE_SERVER has not been touched yet.
PulseRig::PulseRig(RigOptions options) {
  const fs::path runtime = dir() / "runtime";
  const fs::path home = dir() / "home";
  fs::create_directories(runtime);
  fs::create_directories(home);
  const fs::path socket = dir() / "native";
  // Clients want the "unix:" prefix before the path; the protocol module in the script takes the
  // bare path of the same socket.
  server_ = "unix:" + socket.string();

  // The null sinks' own clock runs far ahead while nothing with a short latency is attached; a
  // silent loopback into each keeps them as prompt as a real device. Without rewinds a stream
  // that joins is mixed in after what was already rendered, so the monitor hears it whole. A
  // microphone's monitor delivers at the pace of its sink: about every 30 ms, as a real
  // microphone does for a client that asks for 50 ms buffers. The speaker's is tighter, so that
  // a cue is heard as soon as it is played.
  const std::string mic_format =
      " norewinds=1 format=s16le rate=" + std::to_string(options.mic_rate) +
      " channels=" + std::to_string(options.mic_channels);
  const std::string speaker_format =
      " norewinds=1 format=s16le rate=" + std::to_string(options.speaker_rate) +
      " channels=" + std::to_string(options.speaker_channels);
  // The order of the lines matters: a sink has to exist before the remap source can take its
  // monitor and before a loopback can feed it, the source "quiet" has to exist before both
  // loopbacks, and the defaults can only name devices that are already loaded.
  const std::string script =
      "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() + "\n" +
      "load-module module-null-sink sink_name=vmic_sink" + mic_format +
      " sink_properties=\"device.description='Virtual Microphone Feed'\"\n" +
      "load-module module-remap-source source_name=vmic master=vmic_sink.monitor"
      " source_properties=\"device.description='" +
      MIC_NAME + "'\"\n" + "load-module module-null-sink sink_name=speaker" + speaker_format +
      " sink_properties=\"device.description='" + SPEAKER_NAME + "'\"\n" +
      "load-module module-null-source source_name=quiet description=Quiet\n"
      "load-module module-loopback source=quiet sink=vmic_sink latency_msec=100"
      " source_dont_move=true sink_dont_move=true\n"
      "load-module module-loopback source=quiet sink=speaker latency_msec=10"
      " source_dont_move=true sink_dont_move=true\n"
      "set-default-source vmic\n"
      "set-default-sink speaker\n";
  // Has to be on disk before the daemon starts, which reads it through -F; -n keeps the system's
  // default script out, so the rig holds only the modules listed here.
  write_file(dir() / "rig.pa", script);

  // As root, pulseaudio warns but runs; its cookie and state go to a home of the rig's own.
  daemon_ = std::make_unique<BackgroundProgram>(
      "pulseaudio",
      std::vector<std::string>{"-n", "-F", (dir() / "rig.pa").string(), "--exit-idle-time=-1",
                               "--daemonize=no", "--disallow-exit", "--disable-shm=yes",
                               "--realtime=no", "--high-priority=no", "--use-pid-file=no"},
      EnvList{{"XDG_RUNTIME_DIR", runtime.string()},
              {"PULSE_RUNTIME_PATH", (runtime / "pulse").string()},
              {"HOME", home.string()}},
      "/dev/null", dir() / "pulseaudio.log");
  wait_until_ready(std::chrono::seconds(60));
  // Comes second because it asks through pactl(), which throws on a failed call instead of trying
  // again.
  wait_until_prompt(std::chrono::seconds(60));
  // The tools started here get the server with --server, so the variable is needed only by audio
  // clients that run after the constructor.
  env_.set("PULSE_SERVER", server_);
}

PulseRig::~PulseRig() {
  kill_server();
}

// May be called more than once: the first call resets daemon_, and later ones, the destructor's
// among them, return at once.
void PulseRig::kill_server() {
  if (!daemon_) {
    return;
  }
  daemon_->stop(std::chrono::seconds(5));  // SIGKILL when it has not ended by then
  daemon_.reset();
}

// Asks the server for its info about every 100 ms. The daemon's own state is checked first in each
// round, so a daemon that died is reported at once with its log instead of after the whole limit.
// The deadline is looked at only between rounds, so a pactl that hangs can stretch the wait by its
// own 10 seconds.
void PulseRig::wait_until_ready(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!daemon_->running()) {
      throw std::runtime_error("pulseaudio ended at start-up:\n" +
                               read_file(dir() / "pulseaudio.log"));
    }
    platform::ProcessSpec job;
    job.program = tool("pactl");
    job.args = {"--server=" + server_, "info"};
    job.time_limit = std::chrono::seconds(10);
    auto out = platform::run_process(job);
    // A failed call only means that the server is not listening yet, so it leads to another round
    // and not to an error.
    if (out && out->exit_code == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("pulseaudio did not answer in time:\n" +
                           read_file(dir() / "pulseaudio.log"));
}

// A new null sink renders two seconds ahead at once and only then settles to the latency its
// streams ask for; until it has, what is played into it reaches its monitor that much late.
void PulseRig::wait_until_prompt(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested after the listing, so the sinks are looked at once at least and the
  // exception shows the state that was judged last.
  for (;;) {
    const std::string sinks = pactl({"list", "sinks"});
    bool prompt = true;
    for (std::size_t at = sinks.find("\tLatency: "); at != std::string::npos;
         at = sinks.find("\tLatency: ", at + 1)) {
      // The 10 skips the searched text itself (a tab, "Latency:" and a space), and stoull stops at
      // the first character after the digits. The figure is in microseconds: "100250 usec" passes,
      // while "2000000 usec", the two seconds of a new sink, keeps the loop going. One late sink
      // is enough to wait on.
      if (std::stoull(sinks.substr(at + 10)) > 150'000) {
        prompt = false;
      }
    }
    if (prompt) {
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the rig's sinks did not settle:\n" + sinks);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Expects at least the subcommand in `args`, since the error text names it through args.at(0). The
// server option goes in front, so the call reaches this rig whatever PULSE_SERVER says.
std::string PulseRig::pactl(const std::vector<std::string>& args) {
  platform::ProcessSpec job;
  job.program = tool("pactl");
  job.args = {"--server=" + server_};
  job.args.insert(job.args.end(), args.begin(), args.end());
  job.time_limit = std::chrono::seconds(30);
  auto out = platform::run_process(job);
  if (!out) {
    throw std::runtime_error(out.error());
  }
  if (out->exit_code != 0) {
    throw std::runtime_error("pactl " + args.at(0) + ": " + out->err);
  }
  return out->out;
}

// Builds the same chain as the script does for the first microphone: null sink, remap source on
// its monitor, and a loopback from "quiet" that keeps the sink prompt. The names have to be new to
// this server, as the modules refer to each other by them.
RigMicrophone PulseRig::add_microphone(const std::string& sink, const std::string& name,
                                       unsigned rate, unsigned channels) {
  RigMicrophone mic{sink, {}};
  auto load = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "load-module");
    auto id = pactl(args);
    // pactl prints the new module's index with a line end; "27\n" is cut to "27" so that it can be
    // handed to unload-module as it is.
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
      id.pop_back();
    }
    mic.modules.push_back(id);
  };
  load({"module-null-sink", "sink_name=" + sink, "norewinds=1", "format=s16le",
        "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
        "sink_properties=\"device.description='" + sink + " feed'\""});
  load({"module-remap-source", "source_name=" + sink + "_source", "master=" + sink + ".monitor",
        "source_properties=\"device.description='" + name + "'\""});
  load({"module-loopback", "source=quiet", "sink=" + sink, "latency_msec=100",
        "source_dont_move=true", "sink_dont_move=true"});
  // The new sink starts out far ahead like the first ones, so speech played at once would reach
  // the microphone late.
  wait_until_prompt(std::chrono::seconds(60));
  return mic;
}

void PulseRig::remove_microphone(const RigMicrophone& mic) {
  // Backwards, so that the loopback and the remap source go before the sink they hang on. With the
  // sink first, they could vanish along with it, and unloading them by index would then throw.
  for (auto it = mic.modules.rbegin(); it != mic.modules.rend(); ++it) {
    pactl({"unload-module", *it});
  }
}

void PulseRig::play(const fs::path& file, const std::string& sink) {
  BackgroundProgram player("paplay", {"--server=" + server_, "--device=" + sink, file.string()}, {},
                           "/dev/null", dir() / "paplay.log");
  // Waiting for paplay's end is what makes this call block until the file has been played.
  if (const int rc = player.wait(); rc != 0) {
    throw std::runtime_error("paplay " + file.string() + " ended with " + std::to_string(rc) +
                             ":\n" + read_file(dir() / "paplay.log"));
  }
}

// The caller owns the player and has to look at its exit code itself; nothing here reports a
// failed playback.
std::unique_ptr<BackgroundProgram> PulseRig::start_playing(const fs::path& file,
                                                           const std::string& sink) {
  return std::make_unique<BackgroundProgram>(
      "paplay", std::vector<std::string>{"--server=" + server_, "--device=" + sink, file.string()},
      EnvList{}, "/dev/null", dir() / "paplay.log");
}

std::unique_ptr<BackgroundProgram> PulseRig::start_recording(const std::string& source,
                                                             const fs::path& file, unsigned rate,
                                                             unsigned channels) {
  // parec writes the samples to its standard output, which goes to `file`. They have no header, so
  // whoever reads them must know the rate and channels asked for here. The low latency makes them
  // arrive in small pieces.
  return std::make_unique<BackgroundProgram>(
      "parec",
      std::vector<std::string>{"--server=" + server_, "--device=" + source, "--raw",
                               "--format=s16le", "--rate=" + std::to_string(rate),
                               "--channels=" + std::to_string(channels), "--latency-msec=10"},
      EnvList{}, file, dir() / "parec.log");
}

void speak_to_file(const std::string& text, const fs::path& file) {
  platform::ProcessSpec job;
  job.program = tool("espeak-ng");
  job.args = {"-w", file.string(), text};
  job.time_limit = std::chrono::seconds(60);
  auto out = platform::run_process(job);
  if (!out || out->exit_code != 0) {
    // Without a result there is no standard error to quote, so the text then comes from the failed
    // start instead.
    throw std::runtime_error("espeak-ng failed: " + (out ? out->err : out.error()));
  }
}

// A path compiled in wins over the environment variable of the same name. Whether the file exists
// is not checked here.
fs::path jfk_wav() {
#ifdef QUILLET_JFK_WAV
  return QUILLET_JFK_WAV;
#else
  const char* path = std::getenv("QUILLET_JFK_WAV");
  if (!path) {
    throw std::runtime_error("QUILLET_JFK_WAV is not set");
  }
  return path;
#endif
}

}  // namespace quillet::testkit
