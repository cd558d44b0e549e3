// A fresh install gets its speech model from the (tests') model hub through the real curl: from
// the command line as an installer runs it, and from the app itself at launch; a setup killed
// halfway is resumed by the next one; one that cannot fetch it says why, until a model is in place.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "audio_signal.h"
#include "e2e_rig.h"
#include "model_hub.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto PATIENCE = 120s;

const std::string HUB_PATH = ModelHub::resolve_path("ggerganov/whisper.cpp", "main",
                                                    std::string("ggml-") + E2E_MODEL_ID + ".bin");

// A desktop with an empty models folder, settings naming the custom model E2E_MODEL_ID, and the
// hub serving the random-weight micro model under that id.
struct FreshInstall {
  E2eDesktop desk;
  ModelHub hub;
  ScopedEnv env;
  FreshInstall() {
    hub.client_env(env, desk.rig().dirs().root() / "home");
    hub.add_file(HUB_PATH, QUILLET_TEST_MODEL_MICRO_PATH);
    desk.write_settings([](Settings&) {});
  }
  fs::path model_file() {
    return desk.rig().dirs().local() / "quillet" / "models" /
           (std::string("ggml-") + E2E_MODEL_ID + ".bin");
  }
  std::uint64_t model_size() const { return fs::file_size(QUILLET_TEST_MODEL_MICRO_PATH); }
  std::string setup_log() {
    std::ifstream in(desk.rig().dirs().local() / "quillet" / "setup.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(ModelSetup, TheCommandLineFetchesTheModelAndTheAppDictatesWithIt) {
  FreshInstall fresh;
  E2eDesktop& desk = fresh.desk;
  const auto setup = desk.rig().run({"--setup-stt", "--with-model"});
  ASSERT_EQ(setup.code, 0) << setup.err;
  EXPECT_EQ(setup.out, std::string("speech engine is built in — no interpreter to install\n") +
                           "downloading the 'e2e' model (this is the slow part)\n" + "ready\n" +
                           "speech engine ready: " + fresh.model_file().string() + "\n");
  EXPECT_EQ(fs::file_size(fresh.model_file()), fresh.model_size());

  desk.start_app();
  FocusedField field(desk.x());
  const auto started = desk.rig().run({"--toggle"});
  ASSERT_EQ(started.code, 0) << started.err << "\n" << desk.app_log();
  EXPECT_EQ(parse_output(started.out), json({{"ok", true}, {"phase", "recording"}})) << started.out;
  desk.pulse().play(jfk_wav());
  const auto stopped = desk.rig().run({"--toggle"});
  ASSERT_EQ(stopped.code, 0) << stopped.err << "\n" << desk.app_log();
  const json reply = parse_output(stopped.out);
  ASSERT_EQ(reply.value("ok", false), true) << stopped.out << "\n" << desk.app_log();
  const std::string text = reply.value("text", "");
  ASSERT_FALSE(text.empty()) << stopped.out;
  EXPECT_TRUE(field.shows(text, 10s)) << "field: \"" << field.text() << "\"";
  // The model was there at launch: no setup ran in the background.
  EXPECT_EQ(desk.app_log().find("finishing speech engine setup in the background"),
            std::string::npos);
}

TEST(ModelSetup, AFirstStartThatCannotFetchTheModelSaysWhyUntilAModelIsInPlace) {
  FreshInstall fresh;
  E2eDesktop& desk = fresh.desk;
  fresh.hub.set_fault(HUB_PATH, HubFault::not_found, 100);
  desk.start_app();
  auto failed = desk.wait_status(
      [](const json& s) { return s["setup"].value("step", "") == "failed"; }, PATIENCE);
  ASSERT_TRUE(failed) << desk.app_log();
  const std::string why = "Could not download the speech model: " + std::string(ModelHub::HOST) +
                          " answered 404. Press Retry later, or put a model file in " +
                          (desk.rig().dirs().local() / "quillet" / "models").string() + ".";
  EXPECT_EQ((*failed)["setup"]["error"], why);
  // The downloaders' own report stays in the log.
  EXPECT_NE(fresh.setup_log().find("FAILED: downloading https://"), std::string::npos)
      << fresh.setup_log();

  const auto first_line = [](const E2eDesktop::ScriptRun& run) {
    return run.out.substr(0, run.out.find('\n'));
  };
  const auto widget = desk.script("setup_failed.mjs", {"widget"});
  ASSERT_TRUE(widget.ok()) << widget.err << "\n" << desk.app_log();
  EXPECT_EQ(first_line(widget), why);
  ASSERT_TRUE(desk.rig().request("POST", "/windows/settings"));
  ASSERT_TRUE(desk.rig().wait_mapped("Quillet Settings", true, 20s)) << desk.app_log();

  const auto settings = desk.script("setup_failed.mjs", {"settings"});
  ASSERT_TRUE(settings.ok()) << settings.err << "\n" << desk.app_log();
  EXPECT_EQ(first_line(settings), why);

  // The file put in place by hand; the save that follows (the model picked) ends the failure.
  fs::copy_file(QUILLET_TEST_MODEL_MICRO_PATH, fresh.model_file());
  const auto saved = desk.script("setup_failed.mjs", {"save"});
  ASSERT_TRUE(saved.ok()) << saved.err << "\n" << desk.app_log();
  const auto ready = desk.script("setup_failed.mjs", {"widget-ready"});
  ASSERT_TRUE(ready.ok()) << ready.err << "\n" << desk.app_log();
  EXPECT_EQ(first_line(ready), "orb idle");
  auto settled = desk.wait_status(
      [](const json& s) {
        return s["setup"].value("step", "") == "ready" && s["engine"].value("modelReady", false);
      },
      PATIENCE);
  ASSERT_TRUE(settled) << desk.app_log();
  EXPECT_EQ((*settled)["setup"]["error"], nullptr);
}

TEST(ModelSetup, TheAppFetchesAMissingModelAtLaunchAndPreloadsIt) {
  FreshInstall fresh;
  E2eDesktop& desk = fresh.desk;
  // Held after half of the file, so the run can be seen under way.
  fresh.hub.set_fault(HUB_PATH, HubFault::stall);
  desk.start_app();
  // Its first steps pass quickly; the download is the step that waits on the hub.
  const std::string downloading = "downloading the 'e2e' model (this is the slow part)";
  auto running = desk.wait_status(
      [&](const json& s) {
        return s["setup"].value("running", false) && s["setup"].value("step", "") == downloading;
      },
      PATIENCE);
  ASSERT_TRUE(running) << desk.app_log();
  EXPECT_EQ((*running)["setup"],
            json({{"running", true}, {"step", downloading}, {"error", nullptr}, {"model", "e2e"}}))
      << dump(running);
  EXPECT_EQ((*running)["engine"]["modelReady"], false);
  // The same through the command line's client.
  const auto status_run = desk.rig().run({"--status"});
  ASSERT_EQ(status_run.code, 0) << status_run.err;
  EXPECT_EQ(parse_output(status_run.out)["setup"]["running"], true) << status_run.out;

  // A page listens to the run's events; then the transfer is let go (cut, and fetched again).
  TempDir scratch;
  const fs::path marker = scratch / "listening";
  E2eDesktop::ScriptRun events;
  std::thread listener([&] { events = desk.script("setup_events.mjs", {marker.string()}); });
  const bool listening = wait_until([&] { return fs::exists(marker); }, PATIENCE);
  fresh.hub.release_stalls();
  listener.join();
  ASSERT_TRUE(listening) << events.err;
  ASSERT_TRUE(events.ok()) << events.err << "\n" << desk.app_log();
  std::vector<json> seen;
  std::istringstream lines(events.out);
  for (std::string line; std::getline(lines, line);) {
    seen.push_back(parse_output(line));
  }
  ASSERT_GE(seen.size(), 2u) << events.out;
  EXPECT_EQ(seen[seen.size() - 2], json({{"running", true}, {"step", "ready"}})) << events.out;
  EXPECT_EQ(seen.back(), json({{"error", nullptr}, {"running", false}, {"step", "ready"}}));

  auto ready = desk.wait_status(
      [](const json& s) {
        return s["setup"].value("step", "") == "ready" && s["engine"].value("modelReady", false);
      },
      PATIENCE);
  ASSERT_TRUE(ready) << desk.app_log();
  const json idle = {{"running", false}, {"step", "ready"}, {"error", nullptr}, {"model", nullptr}};
  EXPECT_EQ((*ready)["setup"], idle);
  const auto ready_run = desk.rig().run({"--status"});
  ASSERT_EQ(ready_run.code, 0) << ready_run.err;
  EXPECT_EQ(parse_output(ready_run.out)["setup"], idle) << ready_run.out;
  EXPECT_TRUE(wait_until(
      [&] {
        return desk.app_log().find("[quillet] model 'e2e' preloaded in ") != std::string::npos;
      },
      PATIENCE))
      << desk.app_log();
  EXPECT_NE(desk.app_log().find("[quillet] finishing speech engine setup in the background"),
            std::string::npos);
  EXPECT_EQ(fs::file_size(fresh.model_file()), fresh.model_size());
  const std::string log = fresh.setup_log();
  const std::string expected_tail =
      "starting\n"
      "speech engine is built in — no interpreter to install\n"
      "downloading the 'e2e' model (this is the slow part)\n"
      "ready\n"
      "speech engine ready: " +
      fresh.model_file().string() + "\n";
  EXPECT_NE(log.find(expected_tail), std::string::npos) << log;
}

TEST(ModelSetup, ASetupKilledHalfwayIsResumedByTheNextOne) {
  FreshInstall fresh;
  E2eDesktop& desk = fresh.desk;
  fresh.hub.set_fault(HUB_PATH, HubFault::stall);
  const std::uint64_t size = fresh.model_size();
  {
    BackgroundProgram setup(QUILLET_BINARY_PATH, {"--setup-stt", "--with-model"});
    ASSERT_TRUE(fresh.hub.wait_for_bytes(HUB_PATH, size / 2, PATIENCE));
    ::kill(setup.pid(), SIGKILL);
    EXPECT_EQ(setup.stop(), -SIGKILL);
  }
  const fs::path part = fs::path(fresh.model_file()).replace_extension("part");
  // What reached the disk before the kill stays for the next run (the download tool died with
  // the setup: nothing else writes the partial file now).
  ASSERT_TRUE(fs::exists(part) && fs::file_size(part) > 0);
  const auto kept = fs::file_size(part);
  fresh.hub.release_stalls();

  const auto sent_before = fresh.hub.bytes_sent(HUB_PATH);
  const auto again = desk.rig().run({"--setup-stt", "--with-model"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(fs::file_size(fresh.model_file()), size);
  EXPECT_FALSE(fs::exists(part));
  const auto sent = fresh.hub.bytes_sent(HUB_PATH) - sent_before;
  EXPECT_EQ(sent, size - kept);
  EXPECT_LT(sent, size);
  EXPECT_EQ(fresh.hub.requests().back().range, "bytes=" + std::to_string(kept) + "-");
}

}  // namespace
}  // namespace quillet::testkit
