// The command line as a user or an installer runs it: the built program, its streams and its
// exit code, with user folders, settings and servers of each test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/setup_lock.h"
#include "loopback_server.h"
#include "model_hub.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "shell/usage.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;
using testkit::LoopbackServer;

namespace {

// What the desktop path says first when there is no display to start on.
const std::string APP_PATH = "[quillet] no X display to show the app on";

std::string request_bytes(std::string_view method, std::string_view path, std::uint16_t port) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      method, path, port);
}

// Labels a case for SCOPED_TRACE. The separator goes in only once something has been collected, so
// {"--toggle", "--help"} gives "--toggle --help", while an empty list gives "(no arguments)".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += (out.empty() ? "" : " ") + a;
  }
  return out.empty() ? "(no arguments)" : out;
}

// Runs the built program as a child process, which a test steers only through environment
// variables, the saved settings and the arguments. Members are destroyed in reverse order, so the
// environment changes in env_ end before the folders in dirs_ do.
class Cli : public ::testing::Test {
 protected:
  // The settings are saved last, once HOME points into the test's own folders. A fatal failure in
  // here makes GoogleTest skip the test body.
  void SetUp() override {
    env_.set("HOME", (dirs_.root() / "home").string());
    env_.set("APPIMAGE", std::nullopt);
    // Never the default port: a real instance may be listening there.
    use_port(nobody_.port());
  }

  // Writes a complete settings file made of the defaults plus this port, so anything saved before
  // is lost; a test that needs another setting, such as the model, has to save its own. It must
  // come before run(), as the program learns the port from the settings. ASSERT_TRUE leaves only
  // this helper, not the test that called it.
  void use_port(std::uint16_t port) {
    Settings settings = default_settings();
    settings.port = port;
    ASSERT_TRUE(save_settings(settings));
  }

  // Not being void, this can't use ASSERT_TRUE. If the process can't be run, or overruns its 20
  // seconds in a way run_process reports as an error, the failure is recorded and an empty result
  // comes back, so the caller's own expectations may then fail as well.
  platform::ProcessOutput run(const std::vector<std::string>& args) {
    auto done = platform::run_process(
        {.program = QUILLET_BINARY, .args = args, .time_limit = std::chrono::seconds(20)});
    EXPECT_TRUE(done) << done.error();
    return done ? *done : platform::ProcessOutput{};
  }

  fs::path setup_log() const { return dirs_.local() / "quillet/setup.log"; }
  fs::path autostart_entry() const { return dirs_.root() / "xdg-config/autostart/quillet.desktop"; }

  testkit::IsolatedUserDirs dirs_;
  testkit::ScopedEnv env_;
  testkit::RefusingPort nobody_;
};

}  // namespace

// Help has to win wherever it stands and whatever the rest would do: "--autostart --help" and
// "--autostart ON" would otherwise be usage errors with exit code 2. The text goes to standard
// output with one newline added, and the run leaves neither a log nor an autostart entry.
TEST_F(Cli, HelpWinsOverEverything) {
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"--toggle", "--help"},
      {"--setup-stt", "-h"},
      {"--autostart", "--help"},
      {"--verbose", "--status", "--autostart", "ON", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    auto done = run(args);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out, usage_text() + "\n");
    EXPECT_EQ(done.err, "");
  }
  EXPECT_FALSE(fs::exists(setup_log()));
  EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(Cli, WithoutAToolOptionTheAppStarts) {
  // Options match whole arguments, case and all; anything else is ignored.
  const std::vector<std::string> cases[] = {
      {}, {"--with-model"}, {"--verbose"}, {"--HELP"}, {"--status=1"}, {"help"}, {"on"},
  };
  // No display here, so reaching the desktop path shows as its refusal to start without one.
  env_.set("DISPLAY", std::nullopt);
  // Qt can also pick its platform from this variable, for example one that needs no X display, so
  // clearing DISPLAY alone would not pin down the refusal.
  env_.set("QT_QPA_PLATFORM", std::nullopt);
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    auto done = run(args);
    // 101 is specific to this path: the failing tool options end with 1 and a bad autostart
    // argument with 2.
    EXPECT_EQ(done.exit_code, 101);
    EXPECT_EQ(done.out, "");
    // rfind with position 0 matches only at the very start, so this is a prefix test; what follows
    // the prefix is left open.
    EXPECT_EQ(done.err.rfind(APP_PATH, 0), 0U) << done.err;
  }
}

// The first remote option in argument order decides and later ones are dropped: "--verbose
// --toggle --show-widget" posts to /toggle and never reaches /widget/show.
TEST_F(Cli, TheFirstRemoteOptionSendsItsRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {{"--show-widget"}, "POST", "/widget/show"},
      {{"--toggle"}, "POST", "/toggle"},
      {{"--status"}, "GET", "/status"},
      {{"--status", "--toggle"}, "GET", "/status"},
      {{"--verbose", "--toggle", "--show-widget"}, "POST", "/toggle"},
      // The remote option comes before "--autostart", whose entry stays untouched.
      {{"--autostart", "on", "--toggle"}, "POST", "/toggle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    LoopbackServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}\n");
    // Each case has a server of its own on its own port, so the settings must be rewritten before
    // the program starts.
    use_port(server.port());
    auto done = run(c.args);
    EXPECT_EQ(server.received(), request_bytes(c.method, c.path, server.port()));
    EXPECT_EQ(done.exit_code, 0);
    // The body already ends in a newline and is printed with just that one, not two.
    EXPECT_EQ(done.out, "{\"ok\":true}\n");
    EXPECT_EQ(done.err, "");
  }
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(fs::exists(setup_log()));
}

// The HTTP status alone sets the exit code: 200 gives 0 even when the JSON says "ok":false,
// anything else gives 1 with the message on standard error. Whitespace at the end of a body is
// replaced by a single newline, so the body " \r\n" prints as "\n".
TEST_F(Cli, RemoteAnswersAndTheirExitCodes) {
  struct Case {
    const char* what;
    std::string reply;
    int code;
    std::string out;
    std::string err;  // "{port}" stands for the server's port
  };
  const std::string refusal = R"({"error":"still transcribing","ok":false})";
  const Case cases[] = {
      {"a refusal is an answer like any other", "HTTP/1.1 200 OK\r\n\r\n" + refusal, 0,
       refusal + "\n", ""},
      {"blank body", "HTTP/1.1 200 OK\r\n\r\n \r\n", 0, "\n", ""},
      {"non-200 with a body", "HTTP/1.1 404 Not Found\r\n\r\nNot Found", 1, "",
       "error: Quillet on port {port} answered: Not Found\n"},
      // Another user's app says why it does not answer this user.
      {"the endpoint's refusal",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n\r\n"
       R"({"error":"refused: the request came from another user's program — only the user )"
       R"(Quillet runs as can use it","ok":false})",
       1, "",
       "error: Quillet on port {port} refused the request: the request came from another user's "
       "program — only the user Quillet runs as can use it\n"},
      {"a 403 that is not the endpoint's", "HTTP/1.1 403 Forbidden\r\n\r\nForbidden", 1, "",
       "error: Quillet on port {port} answered: Forbidden\n"},
      {"non-200 without a body", "HTTP/1.1 503 Busy\r\n\r\n", 1, "",
       "error: the process on port {port} accepted the request but sent no reply (still "
       "transcribing, or not Quillet)\n"},
      // A foreign peer's bytes reach a terminal: its escape sequences are shown, never obeyed.
      {"control characters in a reply", "HTTP/1.1 200 OK\r\n\r\n\x1b]0;owned\x07\x1b[2Jok\rdone", 0,
       "\\x1b]0;owned\\x07\\x1b[2Jok\\x0ddone\n", ""},
      {"control characters in a refusal",
       "HTTP/1.1 500 Oops\r\n\r\nbad\x1b[31m\xc2\x9b"
       "1m\x7f",
       1, "", "error: Quillet on port {port} answered: bad\\x1b[31m\\u009b1m\\x7f\n"},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", 1, "",
       "error: the process on port {port} accepted the request but sent no reply (still "
       "transcribing, or not Quillet)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.reply);
    use_port(server.port());
    auto done = run({"--status"});
    EXPECT_EQ(done.exit_code, c.code);
    EXPECT_EQ(done.out, c.out);
    // Only err passes through the formatter, so a literal brace in it would have to be doubled.
    // The JSON in out is compared as it stands. fmt::runtime is needed because the format string
    // isn't a compile-time constant.
    EXPECT_EQ(done.err, fmt::format(fmt::runtime(c.err), fmt::arg("port", server.port())));
  }
  EXPECT_FALSE(fs::exists(setup_log()));
}

TEST_F(Cli, NothingListeningFailsWithTheConnectError) {
  auto done = run({"--toggle"});
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_EQ(done.out, "");
  // 111 is the Linux number for a refused connection, so this expectation is tied to the platform.
  EXPECT_EQ(done.err,
            fmt::format("error: connect 127.0.0.1:{}: Connection refused (os error 111)\n",
                        nobody_.port()));
  EXPECT_FALSE(fs::exists(setup_log()));
}

// Provisioning comes before the remote options and the autostart switch; without
// "--with-model" there is nothing to install and nothing is logged.
TEST_F(Cli, ProvisioningComesBeforeTheRemoteOptions) {
  // A server that would answer is up on purpose: if "--toggle" were acted on, connected() would
  // show it.
  LoopbackServer server("HTTP/1.1 200 OK\r\n\r\n{}");
  use_port(server.port());
  const std::vector<std::string> cases[] = {
      {"--setup-stt"},
      {"--autostart", "on", "--setup-stt", "--toggle"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    auto done = run(args);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out, "speech engine is built in — nothing to install\n");
    EXPECT_EQ(done.err, "");
  }
  EXPECT_FALSE(fs::exists(setup_log()));
  EXPECT_FALSE(server.connected());
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(fs::exists(dirs_.local() / "quillet/setup.lock"));
}

// Adds a local model hub and a configured model to the Cli fixture, so a download can run from
// start to finish without the public service.
class Provisioning : public Cli {
 protected:
  // The base goes first because it sets up HOME and the environment that client_env then extends.
  // The settings are saved again in full, since the ones the base wrote carry the default model
  // instead of "cli-model".
  void SetUp() override {
    Cli::SetUp();
    hub_.client_env(env_, dirs_.root() / "home");
    Settings settings = default_settings();
    settings.port = nobody_.port();
    settings.model = "cli-model";
    ASSERT_TRUE(save_settings(settings));
    hub_.add(URL_PATH, model_);
  }
  fs::path model_file() const { return dirs_.local() / "quillet/models/ggml-cli-model.bin"; }

  // The last path segment has to match the configured model name: "cli-model" is requested as
  // ggml-cli-model.bin, the same file name model_file() expects on disk.
  static constexpr char URL_PATH[] = "/ggerganov/whisper.cpp/resolve/main/ggml-cli-model.bin";
  // replace overwrites the first four bytes rather than inserting, so the content stays 1100000
  // bytes long. The lambda is called on the spot, which lets the member be const.
  const std::string model_ = [] {
    std::string m(1100000, 'm');
    m.replace(0, 4, "lmgg");
    return m;
  }();
  testkit::ModelHub hub_;
};

TEST_F(Provisioning, WithModelFetchesTheConfiguredModelOnce) {
  // "--toggle" must be ignored here: the configured port refuses connections, so sending the
  // request would end in exit code 1.
  auto first = run({"--with-model", "--setup-stt", "--toggle"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const std::string progress =
      "speech engine is built in — no interpreter to install\n"
      "downloading the 'cli-model' model (this is the slow part)\n"
      "ready\n";
  EXPECT_EQ(first.out, progress + "speech engine ready: " + model_file().string() + "\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(testkit::read_file(model_file()), model_);
  // The log holds the progress lines only; the closing "speech engine ready" line goes to standard
  // output alone.
  EXPECT_EQ(testkit::read_file(setup_log()), progress);
  EXPECT_FALSE(fs::exists(dirs_.local() / "quillet/setup.lock"));

  auto second = run({"--setup-stt", "--with-model"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out,
            "speech engine is built in — no interpreter to install\n"
            "model 'cli-model' already downloaded\n"
            "ready\n"
            "speech engine ready: " +
                model_file().string() + "\n");
  // Counted over both runs: the second found the file on disk and asked the hub for nothing.
  EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(Provisioning, FailuresGoToStandardErrorAndTheLog) {
  hub_.set_fault(URL_PATH, testkit::HubFault::not_found, 100);
  auto failed = run({"--setup-stt", "--with-model"});
  EXPECT_EQ(failed.exit_code, 1);
  const std::string prefix =
      "error: downloading https://huggingface.co" + std::string(URL_PATH) + " failed: ";
  EXPECT_EQ(failed.err.rfind(prefix, 0), 0u) << failed.err;
  const std::string log = testkit::read_file(setup_log());
  // Compares the end of the log with the whole of standard error, as progress lines may come
  // before it: with a 300-byte log and a 120-byte error, the slice starts at 180.
  EXPECT_EQ(log.substr(log.size() - failed.err.size()), failed.err);
  EXPECT_FALSE(fs::exists(model_file()));

  // Another setup holds the lock: refused with and without a model to fetch.
  auto held = acquire_setup_lock();
  // The lock is held by the test process itself, so held has to stay in scope until the last run
  // below is over.
  ASSERT_TRUE(held.has_value());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--setup-stt"}, {"--setup-stt", "--with-model"}}) {
    auto refused = run(args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: another Quillet setup is already running — let it finish\n");
  }
  // The log is appended to, so cutting off its earlier length leaves just the two refusals. Plain
  // "--setup-stt" logs nothing when it succeeds, but its refusal is logged.
  const std::string after = testkit::read_file(setup_log());
  EXPECT_EQ(after.substr(log.size()),
            "error: another Quillet setup is already running — let it finish\n"
            "error: another Quillet setup is already running — let it finish\n");
}

// The argument right after the first "--autostart" is taken as its value, even if it looks like an
// option, and only lower-case "on" or "off" will do. The message tells a missing value (None) from
// an empty one (Some("")), escapes quotes, backslashes and control characters, and shows a byte
// that isn't valid UTF-8 as U+FFFD.
TEST_F(Cli, AutostartWithoutOnOrOffIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  };
  const Case cases[] = {
      {{"--autostart"}, "None"},
      {{"--autostart", "ON"}, R"(Some("ON"))"},
      {{"--autostart", ""}, R"(Some(""))"},
      {{"--autostart", "--autostart", "on"}, R"(Some("--autostart"))"},
      {{"--verbose", "--autostart", "off", "--autostart"}, nullptr},  // the first one counts
      {{"--autostart", R"(say "hi"\)"}, R"(Some("say \"hi\"\\"))"},
      {{"--autostart", "tab\tnew\nline\x01"}, R"(Some("tab\tnew\nline\u{1}"))"},
      {{"--autostart", "caf\u00e9 \xFF"}, "Some(\"caf\u00e9 \uFFFD\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto done = run(c.args);
    // A null shown marks the case that succeeds: "off" follows the first "--autostart", and the
    // bare one at the end is never looked at.
    if (!c.shown) {
      EXPECT_EQ(done.exit_code, 0);
      EXPECT_EQ(done.out, "autostart disabled\n");
      continue;
    }
    EXPECT_EQ(done.exit_code, 2);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, fmt::format("usage: quillet --autostart on|off (got {})\n", c.shown));
  }
  EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(Cli, AutostartOnAndOff) {
  // The name holds a space, quotes and a dollar sign to exercise the quoting. The file must exist,
  // because an APPIMAGE that points nowhere is passed over in favour of the running executable.
  const fs::path appimage = dirs_.root() / R"(My Apps/"Quillet" $1.AppImage)";
  testkit::write_file(appimage, "");
  env_.set("APPIMAGE", appimage.string());

  auto on = run({"--autostart", "on"});
  EXPECT_EQ(on.exit_code, 0);
  EXPECT_EQ(on.out, "autostart enabled\n");
  EXPECT_EQ(on.err, "");
  // Two layers of escaping apply: the Exec rules turn " into \" and $ into \$, then the file's
  // string escapes double each backslash, giving \\" and \\$.
  const std::string exec =
      R"(Exec=")" + (dirs_.root() / R"(My Apps/\\"Quillet\\" \\$1.AppImage)").string() + "\"\n";
  EXPECT_NE(testkit::read_file(autostart_entry()).find(exec), std::string::npos)
      << testkit::read_file(autostart_entry());

  env_.set("APPIMAGE", std::nullopt);
  on = run({"--autostart", "on"});
  EXPECT_EQ(on.out, "autostart enabled\n");
  // The macro is a string literal joined to its neighbours and gets no escaping here, so the build
  // path must contain nothing the Exec rules would change. It must also be the resolved path, not
  // a symbolic link, to match the running executable.
  EXPECT_NE(testkit::read_file(autostart_entry()).find("Exec=\"" QUILLET_BINARY "\"\n"),
            std::string::npos);

  for (int round = 0; round < 2; ++round) {  // the second finds nothing to remove
    auto off = run({"--autostart", "off"});
    EXPECT_EQ(off.exit_code, 0);
    EXPECT_EQ(off.out, "autostart disabled\n");
    EXPECT_EQ(off.err, "");
    EXPECT_FALSE(fs::exists(autostart_entry()));
  }
  EXPECT_FALSE(fs::exists(setup_log()));
}

TEST_F(Cli, AutostartFailureIsAnErrorLine) {
  // A directory stands where the entry belongs, and a regular file can't be renamed onto a
  // directory. The child inside keeps it from being empty, so a plain remove wouldn't clear it
  // either.
  fs::create_directories(autostart_entry() / "occupied");
  auto done = run({"--autostart", "on"});
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_EQ(done.out, "");
  // Only the start is fixed; the reason after the colon is left open, and the check below just
  // wants the line ended by a newline.
  EXPECT_EQ(done.err.rfind("error: cannot replace " + autostart_entry().string() + ": ", 0), 0u)
      << done.err;
  EXPECT_EQ(done.err.back(), '\n');
  EXPECT_FALSE(fs::exists(setup_log()));
}
