// Binding at start: a free port is bound at once; a port that stays taken leads to the summon of
// the process holding it, which ends this copy only when that process is a running Quillet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "endpoint_rig.h"
#include "loopback_server.h"
#include "platform/before_relaunch.h"
#include "platform/tcp_listener.h"
#include "server/endpoint_status.h"
#include "x11_rig.h"

namespace quillet::endpointtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A Core with the real widget operations, whose bridge records what they do, and a way to run the
// endpoint task on the test's own thread.
class PortTaken : public ::testing::Test {
 protected:
  // The endpoint status is shared by the whole process. The waits below take any state but
  // not_attempted as the outcome, so one left by an earlier test would end them too soon.
  void SetUp() override { set_endpoint_status({}); }

  // The endpoint task against a port someone else holds: it gives up on its own.
  Status serve_taken(std::uint16_t port) {
    const auto began = Clock::now();
    // The empty stop token can never ask for a stop, so call this only with a port that stays
    // held: if the bind succeeded, the call would go on serving.
    Status outcome = serve_control_endpoint(rig.core, port, {&rig.rt, {}});
    took = Clock::now() - began;
    return outcome;
  }

  CoreRig rig{Settings{}, use_real_shell};
  Clock::duration took{};
};

TEST_F(PortTaken, AFreePortIsBoundOnceAndServed) {
  const testkit::ReservedPort reserved;  // no one else's, and still free for our listener
  const std::uint16_t port = reserved.port();
  // Capturing begins before the task's thread does, so its first line is caught as well.
  coretest::CapturedStderr err;
  std::stop_source stop;
  Status outcome;
  std::thread task([&] {
    outcome = serve_control_endpoint(rig.core, port, {&rig.rt, stop.get_token()});
  });
  ASSERT_TRUE(testkit::wait_until(
      [] { return endpoint_status().state != EndpointStatus::State::not_attempted; }, 10s));
  EXPECT_EQ(endpoint_status(), EndpointStatus::bound_to(port));
  EXPECT_EQ(curl(port, "GET", "/status").status, 200);
  stop.request_stop();
  // The task writes outcome on its own thread; only after the join may the test read it, and only
  // then is the captured output complete.
  task.join();
  EXPECT_TRUE(outcome);
  EXPECT_EQ(err.take(), fmt::format("[quillet] control endpoint on http://127.0.0.1:{}\n", port));
}

TEST_F(PortTaken, ARestartFreesThePortBeforeItReturnsWhileTheProcessLivesOn) {
  const testkit::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  coretest::CapturedStderr err;
  // This source is never asked to stop, so the release for the relaunch is the only thing that can
  // end the task.
  std::stop_source never;
  Status outcome;
  std::thread task([&] {
    outcome = serve_control_endpoint(rig.core, port, {&rig.rt, never.get_token()});
  });
  ASSERT_TRUE(testkit::wait_until(
      [] { return endpoint_status().state != EndpointStatus::State::not_attempted; }, 10s));
  ASSERT_EQ(endpoint_status(), EndpointStatus::bound_to(port));
  ASSERT_EQ(curl(port, "GET", "/status").status, 200);

  platform::release_before_relaunch();
  // One try, as the relaunched copy's first: the old process has not begun to end yet.
  auto successor = platform::LoopbackListener::listen(port);
  EXPECT_TRUE(successor) << successor.error();
  task.join();
  // Closing for the restart counts as a normal end, not as a failure of the endpoint.
  EXPECT_TRUE(outcome);
  EXPECT_EQ(
      err.take(),
      fmt::format("[quillet] control endpoint on http://127.0.0.1:{0}\n"
                  "[quillet] control endpoint on http://127.0.0.1:{0} closed for the restart\n",
                  port));
}

TEST_F(PortTaken, APortFreedDuringTheRetriesIsBound) {
  auto holder = platform::LoopbackListener::listen(0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->port();
  coretest::CapturedStderr err;
  int failed_tries = 0;
  EndpointRun run{&rig.rt, {}};
  std::stop_source stop;
  run.stop = stop.get_token();
  // On the endpoint's thread, after the second failed try: the third one finds the port free.
  run.after_failed_bind = [&](int failed) {
    failed_tries = failed;
    if (failed == 2) {
      // The new listener is made while the old one still holds the port, so it gets a different
      // one; the assignment then closes the old one and frees `port`. The test's thread leaves
      // holder and failed_tries alone until the join.
      holder = platform::LoopbackListener::listen(0);
    }
  };
  std::thread task([&] { (void)serve_control_endpoint(rig.core, port, run); });
  EXPECT_TRUE(testkit::wait_until(
      [] { return endpoint_status().state != EndpointStatus::State::not_attempted; }, 10s));
  EXPECT_EQ(endpoint_status(), EndpointStatus::bound_to(port));
  stop.request_stop();
  task.join();
  EXPECT_EQ(failed_tries, 2);
  // No line about a taken port: a bind that succeeds within the retries must not lead to a summon.
  EXPECT_THAT(err.take(), Not(HasSubstr("taken")));
}

TEST_F(PortTaken, AnotherProgramOnThePortIsNotQuilletAndTheAppRunsOn) {
  { std::lock_guard lock(HISTORY_LOCK); }
  (void)rig.core->write_settings([](Settings& s) { s.widgetHidden = true; });
  rig.bridge->add_window("widget");

  // A factory instead of a server, so that each holder begins listening only when its own round
  // comes.
  struct Holder {
    const char* what;
    std::function<std::unique_ptr<testkit::LoopbackServer>()> start;
  };
  auto replying = [](std::string reply) {
    return [reply] { return std::make_unique<testkit::LoopbackServer>(reply); };
  };
  // Each holder misses something of a running Quillet's answer: the widget's fields in the body,
  // the status 200, HTTP/1.1, or any reply at all.
  const Holder holders[] = {
      {"200 without the widget's answer",
       replying("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}")},
      {"the widget's answer with another status",
       replying("HTTP/1.1 404 Not Found\r\n\r\n{\"ok\":true,\"rebuilt\":false,\"visible\":true}")},
      {"HTTP/1.0", replying("HTTP/1.0 200 OK\r\n\r\n{\"visible\":true}")},
      {"a listener that never answers",
       [] {
         // Built in place: the server cannot move.
         return std::unique_ptr<testkit::LoopbackServer>(
             new testkit::LoopbackServer(testkit::LoopbackServer::silent()));
       }},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.what);
    // Without this the failure of the round before would still be set when the next one starts.
    set_endpoint_status({});
    auto holder = h.start();
    const std::uint16_t port = holder->port();
    // The bridge keeps the calls of all rounds, so the search below starts after those already
    // made.
    const auto shows_before = rig.bridge->calls().size();

    coretest::CapturedStderr err;
    const Status outcome = serve_taken(port);
    const std::string bind_text =
        fmt::format("bind 127.0.0.1:{}: Address already in use (os error 98)", port);
    ASSERT_FALSE(outcome);
    // The caller gets the bind error; why the summon failed is only printed. On Linux 98 is
    // EADDRINUSE.
    EXPECT_EQ(outcome.error(), bind_text);
    EXPECT_EQ(endpoint_status(), EndpointStatus::failed_with(bind_text));
    // Four tries have three pauses between them, 900 ms in all; the bound leaves 50 ms of slack.
    EXPECT_GE(took, 850ms);  // four tries, 300 ms apart
    EXPECT_EQ(err.take(),
              fmt::format("[quillet] port {0} is taken, no summon: the process on port {0} did not "
                          "answer like Quillet\n[quillet] control endpoint failed: {1}\n",
                          port, bind_text));
    EXPECT_THAT(
        holder->received(),
        StartsWith(fmt::format("POST /widget/show HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port)));

    // This copy's own widget is shown, quietly.
    const auto calls = rig.bridge->calls();
    EXPECT_NE(
        std::find(calls.begin() + static_cast<long>(shows_before), calls.end(), "show widget"),
        calls.end());
    // The quiet show must leave the saved setting as it was, so the widget is still marked hidden.
    EXPECT_TRUE(rig.core->settings().widgetHidden);
  }
}

TEST_F(PortTaken, ASummonThatCannotConnectGivesTheConnectError) {
  testkit::RefusingPort refusing;  // bound, so our bind fails, but not listening
  coretest::CapturedStderr err;
  const Status outcome = serve_taken(refusing.port());
  ASSERT_FALSE(outcome);
  // The summon's own connect error stands where a wrong answer would give "did not answer like
  // Quillet".
  EXPECT_THAT(err.take(),
              HasSubstr(fmt::format("[quillet] port {0} is taken, no summon: connect "
                                    "127.0.0.1:{0}: Connection refused (os error 111)\n",
                                    refusing.port())));
}

TEST_F(PortTaken, OnlyQuilletSkipHotkeyOneStopsTheSummon) {
  // The value is compared as exact text: "01" and " 1" do not count as "1", and std::nullopt
  // stands for an unset variable.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", false}, {"true", true}, {"01", true}, {" 1", true}, {std::nullopt, true}};
  for (const auto& [value, summons] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    testkit::ScopedEnv env("QUILLET_SKIP_HOTKEY", value);
    // The 404 keeps the test alive: an answer like Quillet's would make the summoning process
    // exit.
    testkit::LoopbackServer holder("HTTP/1.1 404 Not Found\r\n\r\n");
    coretest::CapturedStderr err;
    ASSERT_FALSE(serve_taken(holder.port()));
    const std::string printed = err.take();
    EXPECT_EQ(holder.connected(), summons);
    EXPECT_EQ(
        printed.find("sandboxed run — not summoning the running instance") != std::string::npos,
        !summons)
        << printed;
  }
}

TEST(PortTakenByQuillet, TheRunningInstanceShowsItsWidgetAndTheDuplicateExits) {
  // The threadsafe style starts the test program afresh for the child. A plain fork would copy
  // only the calling thread, and nothing in the child would serve the running instance's port.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EndpointRig running;
  CoreRig duplicate{Settings{}, use_real_shell};
  EXPECT_EXIT((void)serve_control_endpoint(duplicate.core, running.port(), {&duplicate.rt, {}}),
              ::testing::ExitedWithCode(0),
              // The child process makes a running instance of its own, on a port of its own.
              "\\[quillet\\] port [0-9]+ is taken — asked the running Quillet to show its "
              "widget; this duplicate exits");
}

}  // namespace
}  // namespace quillet::endpointtest
