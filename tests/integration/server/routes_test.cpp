// Every route over real HTTP, as scripts and the command line reach it: what each one runs and
// answers, the server's own answers for what no route takes, and the refusal of requests that
// do not come from this computer's own programs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "endpoint_rig.h"
#include "history/history_store.h"
#include "platform/env.h"
#include "platform/tcp_client.h"
#include "x11_rig.h"

namespace quillet::endpointtest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ControlRoutes, DictationRoutesRunTheDictationAndAnswerItsObjects) {
  EndpointRig e;
  EXPECT_EQ(e.call("POST", "/start"), json({{"ok", true}, {"phase", "recording"}}));
  EXPECT_EQ(e.call("POST", "/start"), json({{"error", "not idle"}, {"ok", false}}));
  EXPECT_EQ(e.call("GET", "/status").at("phase"), "recording");

  const json stopped = e.call("POST", "/stop");
  EXPECT_EQ(stopped.at("ok"), true) << stopped.dump();
  EXPECT_EQ(stopped.at("text"), "hello world");
  EXPECT_EQ(stopped.at("state").at("phase"), "done");
  EXPECT_EQ(e.call("POST", "/stop"), json({{"error", "not recording"}, {"ok", false}}));

  // The toggle starts, then stops and answers only once the text is delivered.
  EXPECT_EQ(e.call("POST", "/toggle"), json({{"ok", true}, {"phase", "recording"}}));
  EXPECT_EQ(e.call("POST", "/toggle").at("text"), "hello world");
  EXPECT_EQ(e.rig.history().size(), 2u);

  const json status = e.call("GET", "/status");
  for (const char* key :
       {"engine", "hotkey", "last", "phase", "port", "setup", "startedMs", "wayland"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }
  EXPECT_EQ(status.at("phase"), "idle");
}

TEST(ControlRoutes, HistoryListsNewestFirstAndRetriesThePercentDecodedId) {
  EndpointRig e;
  EXPECT_EQ(e.call("GET", "/history"), json({{"entries", json::array()}}));

  Entry plain{
      .id = "1700000000000", .atMs = 1700000000000, .status = HistoryStatus::done, .text = "first"};
  Entry odd{.id = "a b/c",
            .atMs = 1700000000500,
            .status = HistoryStatus::failed,
            .error = "heard nothing"};
  odd.audio = "a b/c.wav";  // names a recording that is not on disk
  {
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({plain, odd}));
  }
  const json listed = e.call("GET", "/history");
  ASSERT_EQ(listed.at("entries").size(), 2u);
  EXPECT_EQ(listed.at("entries")[0].at("id"), "a b/c");
  EXPECT_EQ(listed.at("entries")[0].at("hasAudio"), false);
  // Absent fields stay absent; keys come out in byte order.
  EXPECT_EQ(listed.at("entries")[1].dump(),
            R"({"atMs":1700000000000,"hasAudio":false,"id":"1700000000000","seconds":0,)"
            R"("status":"done","text":"first"})");

  // The id reaches the operation decoded, an encoded "/" included: the entry is found, and it
  // is its missing recording that the retry reports.
  const json retried = e.call("POST", "/history/a%20b%2Fc/retry");
  EXPECT_EQ(retried.at("ok"), false);
  EXPECT_NE(retried.at("error"), "no such history entry") << retried.dump();
  EXPECT_EQ(e.call("POST", "/history/nope/retry"),
            json({{"error", "no such history entry"}, {"ok", false}}));
  EXPECT_EQ(e.call("POST", "/history/nope/copy"),
            json({{"error", "no such history entry"}, {"ok", false}}));
  EXPECT_EQ(e.call("POST", "/history/a%20b%2Fc/copy"),
            json({{"error", "this entry has no transcript yet"}, {"ok", false}}));
}

// A history that could not be read (out of file handles, or here a FIFO in its place) is that
// failure, not an empty list.
TEST(ControlRoutes, AHistoryThatCannotBeReadIsThatFailure) {
  EndpointRig e;
  fs::create_directories(history_file_path().parent_path());
  ASSERT_EQ(::mkfifo(history_file_path().c_str(), 0600), 0);
  EXPECT_EQ(e.call("GET", "/history"),
            json({{"error",
                   "history.json could not be read: it is not a regular file — nothing was "
                   "changed; try again"},
                  {"ok", false}}));
  fs::remove(history_file_path());
}

TEST(ControlRoutes, CopyLeavesTheCleanedTextOnTheRealClipboardWithoutPasting) {
  testkit::X11Rig x11;
  EndpointRig e([](CoreOptions& options) { options.services.deliver = deliver_text; });
  Entry entry{.id = "42", .atMs = 42, .status = HistoryStatus::done, .text = "um raw words"};
  entry.textNormalized = "Raw words.";
  {
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history({entry}));
  }
  EXPECT_EQ(e.call("POST", "/history/42/copy"), json({{"delivered", "copied"}, {"ok", true}}));
  EXPECT_EQ(x11.clipboard(), "Raw words.");
  EXPECT_TRUE(x11.keys_down().empty());
}

TEST(ControlRoutes, WindowAndWidgetRoutes) {
  EndpointRig e;
  auto& bridge = *e.rig.bridge;

  // "reopen" is the reopen route, never a window label.
  const json reopened = e.call("POST", "/windows/reopen");
  EXPECT_EQ(reopened.at("ok"), true) << reopened.dump();
  EXPECT_TRUE(reopened.contains("shown") && reopened.contains("rebuilt")) << reopened.dump();

  EXPECT_EQ(e.call("POST", "/windows/settings"),
            json({{"ok", true}, {"rebuilt", false}, {"window", "settings"}}));
  bridge.remove_window("history");
  EXPECT_EQ(e.call("POST", "/windows/history"),
            json({{"ok", true}, {"rebuilt", true}, {"window", "history"}}));
  EXPECT_EQ(e.call("POST", "/windows/sett%69ngs%2Fx"),
            json({{"error", "unknown window: settings/x"}, {"ok", false}}));

  EXPECT_EQ(e.call("POST", "/widget/show"),
            json({{"ok", true}, {"rebuilt", false}, {"visible", true}}));
  EXPECT_EQ(e.call("POST", "/widget/toggle"), json({{"ok", true}, {"visible", false}}));
  EXPECT_EQ(e.call("POST", "/widget/toggle").at("visible"), true);
  EXPECT_FALSE(e.rig.core->settings().widgetHidden);
}

TEST(ControlRoutes, RecoverResetsAndRestartAnswersBeforeTheRelaunch) {
  EndpointRig e;
  testkit::ScopedEnv force("QUILLET_FORCE_SHOW_WIDGET", std::nullopt);
  ASSERT_EQ(e.call("POST", "/start").at("ok"), true);

  const json recovered = e.call("POST", "/recover");
  EXPECT_EQ(recovered.at("ok"), true) << recovered.dump();
  EXPECT_EQ(recovered.at("wasPhase"), "recording");
  EXPECT_TRUE(recovered.contains("microphoneReleased") && recovered.contains("stuckForSeconds"));
  EXPECT_EQ(e.rig.core->phase(), Phase::idle);

  auto has_restarted = [&] {
    const auto calls = e.rig.bridge->calls();
    return std::find(calls.begin(), calls.end(), "restart") != calls.end();
  };
  EXPECT_EQ(e.call("POST", "/restart"), json({{"ok", true}, {"restarting", true}}));
  EXPECT_FALSE(has_restarted());  // the answer came first
  EXPECT_TRUE(testkit::wait_until(has_restarted, 10s));
  EXPECT_EQ(e.rig.bridge->restart_env(),
            (platform::EnvironmentAdditions{{"QUILLET_FORCE_SHOW_WIDGET", "1"}}));
}

TEST(ControlRoutes, AFailedTaskIsAnAnswerAndTheEndpointServesOn) {
  EndpointRig e([](CoreOptions& options) {
    options.services.transcribe = [](TranscribeRequest) -> asio::awaitable<Result<std::string>> {
      throw std::runtime_error("the engine fell over");
    };
  });
  ASSERT_EQ(e.call("POST", "/start").at("ok"), true);
  const json stopped = e.call("POST", "/stop");
  EXPECT_EQ(stopped.at("ok"), false);
  EXPECT_THAT(stopped.at("error").get<std::string>(), StartsWith("task failed: "));
  EXPECT_THAT(stopped.at("error").get<std::string>(), HasSubstr("the engine fell over"));

  // A runtime that has stopped takes no task: cancelled, not a hang.
  e.rig.rt.shutdown();
  EXPECT_THAT(e.call("POST", "/toggle").at("error").get<std::string>(),
              StartsWith("task failed: "));
  EXPECT_EQ(e.curl("GET", "/status").status, 200);
}

TEST(ControlRoutes, WhatNoRouteTakesGetsTheServersOwnAnswers) {
  EndpointRig e;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // the Allow header of a 405
  };
  const Case cases[] = {
      {"GET", "/toggle", 405, "POST"},
      {"POST", "/status", 405, "GET, HEAD"},
      {"DELETE", "/history", 405, "GET, HEAD"},
      {"GET", "/history/1/retry", 405, "POST"},
      {"GET", "/nowhere", 404, nullptr},
      {"GET", "/status/", 404, nullptr},
      {"POST", "/history//retry", 404, nullptr},
      {"POST", "/windows/a/b", 404, nullptr},
      {"POST", "/history/%FF/retry", 400, nullptr},
      {"GET", "/status?verbose=1", 200, nullptr},
      {"HEAD", "/status", 200, nullptr},
  };
  for (const Case& c : cases) {
    const Answer answer = e.curl(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.allow) {
      EXPECT_THAT(answer.headers, HasSubstr(fmt::format("Allow: {}", c.allow))) << c.target;
    }
  }
  // A body is ignored.
  const Answer with_body =
      e.curl("POST", "/start",
             {"-H", "Content-Type: application/json", "--data", R"({"phase":"nonsense"})"});
  EXPECT_EQ(with_body.json_body(), json({{"ok", true}, {"phase", "recording"}}));
}

TEST(ControlRoutes, RequestsNotFromThisComputersProgramsAreRefused) {
  EndpointRig e;
  const std::string port = std::to_string(e.port());
  const std::vector<std::vector<std::string>> refused = {
      {"-H", "Host: evil.example:" + port},  // a rebound host name
      {"-H", "Host: 127.0.0.1"},
      {"-H", "Host: 127.0.0.1:1"},
      {"-H", "Origin: http://evil.example"},  // a cross-site form or fetch
      {"-H", "Origin: null"},
      {"-H", "Origin: http://127.0.0.1:" + port},
  };
  for (const auto& headers : refused) {
    for (const char* target : {"/start", "/nowhere"}) {
      const Answer answer = e.curl("POST", target, headers);
      EXPECT_EQ(answer.status, 403) << headers[1] << " " << target;
      const json body = json::parse(answer.body, nullptr, false);
      EXPECT_EQ(body.value("ok", true), false) << answer.body;
      EXPECT_THAT(body.value("error", ""), StartsWith("refused: ")) << answer.body;
      EXPECT_THAT(answer.headers, Not(HasSubstr("Access-Control-")));
    }
  }
  EXPECT_EQ(e.rig.core->phase(), Phase::idle);  // nothing refused ran
  EXPECT_TRUE(e.rig.history().empty());

  // The names every local client uses.
  EXPECT_EQ(e.curl("GET", "/status", {"-H", "Host: localhost:" + port}).status, 200);
  EXPECT_EQ(e.curl("GET", "/status", {"-H", "Host: LocalHost:" + port}).status, 200);
  const Answer ours = e.curl("OPTIONS", "/toggle");
  EXPECT_EQ(ours.status, 405);
  EXPECT_THAT(ours.headers, Not(HasSubstr("Access-Control-")));
}

// What a program of the account "nobody" gets from the port: a child process that takes that
// account before it makes its socket, sends `request` (perhaps nothing) and reads to the end.
std::string as_another_user(std::uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::_exit(3);
    }
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      ::_exit(4);
    }
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      if (::write(out[1], chunk, static_cast<std::size_t>(n)) != n) {
        ::_exit(5);
      }
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the child failed ({})", status);
  }
  return reply;
}

TEST(ControlRoutes, AnotherUsersProgramIsRefusedBeforeItsRequestIsRead) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "taking another account needs root";
  }
  EndpointRig e;
  const std::string request = fmt::format(
      "POST /toggle HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", e.port());
  // A connection that sends nothing is answered all the same: nothing of it was waited for.
  for (const std::string& sent : {std::string(), request, request}) {
    const std::string reply = as_another_user(e.port(), sent);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 403 Forbidden\r\n")) << reply;
    const auto blank = reply.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << reply;
    EXPECT_EQ(json::parse(reply.substr(blank + 4)),
              json({{"error",
                     "refused: the request came from another user's program — only the user "
                     "Quillet runs as can use it"},
                    {"ok", false}}));
  }
  EXPECT_EQ(e.rig.core->phase(), Phase::idle);  // the microphone was never started
  EXPECT_TRUE(e.rig.history().empty());
  // This user's programs are answered as before.
  EXPECT_EQ(e.call("POST", "/toggle"), json({{"ok", true}, {"phase", "recording"}}));
}

// Rounds of the race below. ThreadSanitizer reports a race on shared state from one round in
// which both sides run, whichever comes first; the thousand rounds are for a lost stop, which
// the other builds look for. Under ThreadSanitizer every round's threads cost about 60 ms.
#if defined(__SANITIZE_THREAD__)
constexpr int STOP_RACE_ROUNDS = 100;
#else
constexpr int STOP_RACE_ROUNDS = 1000;
#endif

TEST(ControlEndpointServer, AStopAsServingBeginsIsNeverLost) {
  CoreRig rig{Settings{}, use_real_shell};
  for (int i = 0; i < STOP_RACE_ROUNDS; ++i) {
    auto endpoint = ControlEndpoint::listen(RouteState{rig.core, &rig.rt}, 0);
    ASSERT_TRUE(endpoint) << endpoint.error();
    ControlEndpoint& e = **endpoint;
    std::atomic<int> ready{0};
    std::promise<void> returned;
    auto served = returned.get_future();
    std::thread serving([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      (void)e.serve();
      returned.set_value();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    e.stop();
    const bool stopped = served.wait_for(5s) == std::future_status::ready;
    if (!stopped) {
      e.stop();  // serve() is under way by now, so this one reaches it
    }
    serving.join();
    ASSERT_TRUE(stopped) << "round " << i << ": serve() went on after stop()";
  }
}

// Sends raw bytes and reads what comes back, within a few seconds.
std::string send_raw(std::uint16_t port, const std::string& bytes, bool close_early = false) {
  auto stream = platform::LoopbackStream::connect(port, 2000ms);
  if (!stream) {
    return "no connection: " + stream.error();
  }
  stream->set_receive_limit(6000ms);
  stream->set_send_limit(2000ms);
  (void)stream->send_all(bytes);
  if (close_early) {
    return "";
  }
  std::string reply;
  std::array<char, 4096> chunk;
  while (reply.size() < 1'000'000) {
    auto got = stream->receive(chunk);
    if (!got || *got == 0) {
      break;
    }
    reply.append(chunk.data(), *got);
  }
  return reply;
}

TEST(ControlEndpointServer, MalformedRequestsNeverStopTheServer) {
  EndpointRig e;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", e.port());
  std::string garbage;
  for (int i = 0; i < 4096; ++i) {
    garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  }

  struct Case {
    const char* what;
    std::string bytes;
    bool close_early;
  };
  const Case cases[] = {
      {"truncated request line", "GET /sta", true},
      {"truncated headers", "GET /status HTTP/1.1\r\nHo", true},
      {"binary garbage", garbage, false},
      {"no version", "GET /status\r\n\r\n", false},
      {"oversized header",
       "GET /status HTTP/1.1\r\n" + host + "X-Big: " + std::string(200'000, 'a') + "\r\n\r\n",
       false},
      {"oversized target", "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       false},
      {"long target with a body",
       "POST /" + std::string(8000, 'a') + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       false},
      {"huge body", "POST /start HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\nxx",
       false},
      {"bad length", "POST /start HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", false},
  };
  std::vector<std::thread> senders;
  for (const Case& c : cases) {
    senders.emplace_back([&e, &c] { (void)send_raw(e.port(), c.bytes, c.close_early); });
  }
  for (auto& t : senders) {
    t.join();
  }

  const Answer status = e.curl("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json_body().at("phase"), "idle");  // the huge-body start never ran

  // One request per connection: the body of one request is never taken for the next request,
  // and nothing after the first request is served.
  const std::string body = "GET /nowhere\r\n\r\n";
  const std::string reply =
      send_raw(e.port(), fmt::format("POST /recover HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}",
                                     host, body.size(), body));
  EXPECT_THAT(reply, HasSubstr("\"wasPhase\""));
  EXPECT_THAT(reply, Not(HasSubstr("404")));
}

// Reads until the endpoint closes; fails when it keeps the connection open for `limit`.
struct Closed {
  std::string reply;
  bool closed = false;
};
Closed read_until_closed(platform::LoopbackStream& stream, std::chrono::milliseconds limit) {
  stream.set_receive_limit(limit);
  Closed out;
  std::array<char, 4096> chunk;
  for (;;) {
    auto got = stream.receive(chunk);
    if (!got) {
      return out;
    }
    if (*got == 0) {
      out.closed = true;
      return out;
    }
    out.reply.append(chunk.data(), *got);
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Any local process may connect: idle and trickling clients once held every connection thread
// for 5 s per read, so that GET /status took 45 s behind 300 idle sockets.
TEST(ControlEndpointServer, IdleAndTricklingClientsDoNotHoldUpARequest) {
  EndpointRig e;
  std::vector<platform::LoopbackStream> idle;
  // The crowd's own connects may wait for the accept queue (a sanitizer build accepts slowly);
  // what this test times is the request that comes after them.
  for (int i = 0; i < 300; ++i) {
    auto stream = platform::LoopbackStream::connect(e.port(), 10s);
    ASSERT_TRUE(stream) << stream.error();
    if (i % 10 == 0) {
      ASSERT_TRUE(stream->send_all("GET /status HTTP/1.1\r\nX-Slow: "));  // never ends its head
    }
    idle.push_back(std::move(*stream));
  }
  const Answer status = e.curl("GET", "/status", {"--max-time", "3"});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json_body().at("phase"), "idle");
}

// The endpoint holds a quarter of the process's file handles; beyond that the oldest incomplete
// connection makes room, so a crowd larger than its hold cannot shut a new request out either,
// and the process keeps its other handles.
TEST(ControlEndpointServer, BeyondItsHoldTheOldestIncompleteConnectionsMakeRoom) {
  constexpr rlim_t FILES = 768;  // the endpoint holds 192
  constexpr int CROWD = 250;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_max, FILES);
  files.rlim_max = FILES;
  files.rlim_cur = std::min(files.rlim_cur, FILES);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  EndpointRig e;
  std::vector<platform::LoopbackStream> idle;
  for (int i = 0; i < CROWD; ++i) {
    auto stream = platform::LoopbackStream::connect(e.port(), 10s);
    ASSERT_TRUE(stream) << stream.error();
    idle.push_back(std::move(*stream));
  }
  const Answer status = e.curl("GET", "/status", {"--max-time", "3"});
  EXPECT_EQ(status.status, 200);
  int closed = 0;
  for (auto& stream : idle) {
    closed += read_until_closed(stream, 1ms).closed ? 1 : 0;
  }
  EXPECT_GE(closed, CROWD - static_cast<int>(FILES / 4));
}

// The endpoint answers one request per connection and then closes it, also after refusing one;
// a head beyond 64 KiB or 100 header lines is refused before it is read whole.
TEST(ControlEndpointServer, EachConnectionServesOneRequestAndIsClosed) {
  EndpointRig e;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", e.port());
  std::string many;
  for (int i = 0; i < 10'000; ++i) {
    many += fmt::format("X-{}: {}\r\n", i, std::string(800, 'v'));
  }
  struct Case {
    const char* what;
    std::string bytes;
    const char* status_line;
  };
  const Case cases[] = {
      {"two requests in one segment",
       "GET /status HTTP/1.1\r\n" + host + "\r\nGET /status HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200 "},
      {"a request that names no version", "GET /status\r\n\r\n", "HTTP/1.1 400 "},
      {"101 header lines", "GET /status HTTP/1.1\r\n" + host + many.substr(0, 101 * 810) + "\r\n",
       "HTTP/1.1 431 "},
      {"10,000 headers of 800 bytes", "GET /status HTTP/1.1\r\n" + host + many + "\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = platform::LoopbackStream::connect(e.port(), 2000ms);
    ASSERT_TRUE(stream);
    stream->set_send_limit(2000ms);
    (void)stream->send_all(c.bytes);  // a refusal may close before every byte is taken
    const Closed got = read_until_closed(*stream, 3000ms);
    EXPECT_TRUE(got.closed) << "the connection stayed open";
    EXPECT_THAT(got.reply, StartsWith(c.status_line));
    EXPECT_EQ(count_of(got.reply, "HTTP/1.1 "), 1u);
    EXPECT_THAT(got.reply, HasSubstr("Connection: close\r\n"));
  }
  EXPECT_EQ(e.curl("GET", "/status").status, 200);
}

}  // namespace
}  // namespace quillet::endpointtest
