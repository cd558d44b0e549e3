// The status object that the pages, the control endpoint and the command line read.

#include "core/status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/state_events.h"
#include "core_rig.h"
#include "engine/models_dir.h"

namespace quillet::coretest {
namespace {

// Compares the whole dumped text, so a missing, renamed or extra key fails as well as a wrong
// value. The keys stand in alphabetical order because the JSON object sorts them.
TEST(Status, BeforeAnyDictationWithTheDefaultSettings) {
  // On X11; the Wayland answer is checked beside the diagnostics, which must agree with it.
  testkit::ScopedEnv env("WAYLAND_DISPLAY", std::nullopt);
  // Cleared together with WAYLAND_DISPLAY so that the answer does not depend on the desktop
  // session the tests run in.
  env.set("XDG_SESSION_TYPE", std::nullopt);
  CoreRig rig;
  EXPECT_EQ(status_json(*rig.core).dump(),
            R"({"engine":{"model":"small.en","modelReady":false},)"
            R"("hotkey":{"note":null,"state":"unknown"},"last":null,"phase":"idle","port":7423,)"
            R"("setup":{"error":null,"model":null,"running":false,"step":""},)"
            R"("startedMs":null,"wayland":false})");
}

TEST(Status, FollowsThePhaseAndTheLastOutcome) {
  CoreRig rig;
  // Holds the fake transcription open. Without it the busy phase could be over before the status
  // is read.
  auto gate = std::make_shared<Gate>();
  rig.fakes->transcribe_gate = gate;

  rig.toggle();
  json status = status_json(*rig.core);
  EXPECT_EQ(status.at("phase"), "recording");
  EXPECT_EQ(status.at("startedMs"), rig.core->started_ms.load());
  EXPECT_NE(status.at("startedMs"), 0);

  auto stop = rig.spawn(stop_and_deliver(rig.core));
  // Once the transcription has reached the gate the phase must already have changed, so the next
  // read cannot still see the recording.
  ASSERT_TRUE(gate->wait_arrived());
  status = status_json(*rig.core);
  // The status calls the transcribing phase "busy", and startedMs goes back to null because it
  // belongs to a running recording.
  EXPECT_EQ(status.at("phase"), "busy");
  EXPECT_EQ(status.at("startedMs"), nullptr);
  gate->open();
  stop.get();

  status = status_json(*rig.core);
  EXPECT_EQ(status.at("phase"), "idle");
  // A reference into `status`, which is why the later checks call status_json afresh and do not
  // assign to `status` again.
  const json& last = status.at("last");
  EXPECT_EQ(last.at("phase"), "done");
  EXPECT_EQ(last.at("text"), "hello world");
  EXPECT_EQ(last.at("delivered"), "pasted");
  EXPECT_TRUE(last.contains("seconds"));
  EXPECT_TRUE(last.at("atMs").is_number_unsigned());

  // A failed start is no outcome: "last" still holds the dictation's.
  rig.recorder.script([](auto& s) { s.starts.push_back(make_error("no microphone")); });
  rig.toggle();
  EXPECT_EQ(status_json(*rig.core).at("last"), last);

  // A failed dictation is.
  rig.fakes->transcripts.push_back(make_error("engine trouble"));
  // The first toggle starts a recording, the second stops it and meets the queued engine error.
  rig.toggle();
  rig.toggle();
  const json failed = status_json(*rig.core).at("last");
  EXPECT_EQ(failed.at("phase"), "error");
  EXPECT_EQ(failed.at("message"), "engine trouble");
  // The phase, the message and the atMs added on remembering, with nothing left over from the
  // successful dictation before it.
  EXPECT_EQ(failed.size(), 3u);
}

// The word ends at a space or a colon, and just "registered", "failed" and "off" are known.
// "registering" shares a beginning with one of them and still reads as "unknown", so a bare prefix
// match would not do.
TEST(Status, TheHotkeyStateIsTheFirstWordOfItsStatusText) {
  struct Case {
    std::optional<std::string> text;
    std::string state;
  };
  const std::vector<Case> cases{
      {std::nullopt, "unknown"},
      {"registered (Ctrl+Space)", "registered"},
      {"failed (Ctrl+Space): already taken", "failed"},
      {"failed: no display", "failed"},
      {"off", "off"},
      {"off — the sandboxed run registers no hotkeys", "off"},
      {"registering", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    CoreRig rig(Settings{}, [&](CoreOptions& o) {
      // The return type is spelled out because the two returns differ in type, and a lambda cannot
      // deduce a common one.
      o.shell.hotkey_status = [&]() -> std::optional<HotkeyStatus> {
        if (!c.text) {
          return std::nullopt;
        }
        return HotkeyStatus{*c.text, "widget hotkey status"};
      };
    });
    const json hotkey = status_json(*rig.core).at("hotkey");
    EXPECT_EQ(hotkey.at("state"), c.state);
    // The note is null only when there is no status at all. An empty text is passed on as an empty
    // string although its state is "unknown" too.
    EXPECT_EQ(hotkey.at("note"), c.text ? json(*c.text) : json(nullptr));
  }
}

TEST(Status, ShowsTheEngineTheSetupAndThePortOfTheLiveSettings) {
  Settings settings;
  settings.model = "statustest.en";
  settings.port = 9100;
  CoreRig rig(settings);
  EXPECT_EQ(status_json(*rig.core).at("engine"),
            json({{"model", "statustest.en"}, {"modelReady", false}}));

  // An installed model: a GGML file of more than a megabyte.
  const fs::path models = models_dir();
  fs::create_directories(models);
  {
    // The block closes the stream, and so flushes it, before the status looks at the file.
    std::ofstream file(models / "ggml-statustest.en.bin", std::ios::binary);
    // "lmgg" is GGML's magic number as it lies in a little-endian file. With the 1'100'000 zero
    // bytes the file has 1'100'004, just above the size limit.
    file << "lmgg" << std::string(1'100'000, '\0');
  }
  rig.core->update_setup([](SetupState& s) {
    s.running = true;
    s.step = "downloading the speech model";
    s.model = "statustest.en";
  });
  const json status = status_json(*rig.core);
  // Removed before the checks so that a failing one leaves no model behind for other tests.
  // `status` already holds the answer.
  fs::remove(models / "ggml-statustest.en.bin");
  EXPECT_EQ(status.at("engine"), json({{"model", "statustest.en"}, {"modelReady", true}}));
  EXPECT_EQ(status.at("setup").dump(), R"({"error":null,"model":"statustest.en","running":true,)"
                                       R"("step":"downloading the speech model"})");
  EXPECT_EQ(status.at("port"), 9100);
  EXPECT_EQ(setup_snapshot(*rig.core).step, "downloading the speech model");
  // This form keeps the order running, step, error, model, while the same data inside the status
  // above comes out sorted by key.
  EXPECT_EQ(setup_state_json(setup_snapshot(*rig.core)).dump(),
            R"({"running":true,"step":"downloading the speech model","error":null,)"
            R"("model":"statustest.en"})");
}

}  // namespace
}  // namespace quillet::coretest
