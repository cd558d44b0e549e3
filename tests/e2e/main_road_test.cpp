// One dictation the way a user makes it, from the command line to the text in another program's
// field: the real app on a desktop of its own, speech played into a virtual microphone, the
// random-weight micro model (the transcript is nonsense, which is enough here), and a Qt text
// field of the test's own with the keyboard focus. Then the same with the hotkey.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_signal.h"
#include "e2e_rig.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto PATIENCE = 120s;
const std::string EARLIER_CLIPBOARD = "what the user had copied before";

// How well the kept recording matches the speech that was played into the microphone.
Placement placement_of_speech(const fs::path& recording_file) {
  const WavFile speech = read_wav(jfk_wav());
  const WavFile recorded = read_wav(recording_file);
  const auto speech_env = envelope(to_mono(speech.samples, speech.channels), speech.sample_rate);
  const auto recorded_env =
      envelope(to_mono(recorded.samples, recorded.channels), recorded.sample_rate);
  return best_placement(speech_env, recorded_env, 100);
}

TEST(MainRoad, ADictationFromTheCommandLineLandsInTheFocusedFieldAndTheHotkeyDictatesToo) {
  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  desk.start_app();
  FocusedField field(desk.x());
  auto holder = desk.x().hold_clipboard(EARLIER_CLIPBOARD);

  // Start: the instance answers through the command line's client.
  const auto started = desk.rig().run({"--toggle"});
  ASSERT_EQ(started.code, 0) << started.err << "\n" << desk.app_log();
  EXPECT_EQ(parse_output(started.out), json({{"ok", true}, {"phase", "recording"}})) << started.out;
  desk.pulse().play(jfk_wav());

  // Stop: answered once the text is transcribed, pasted and the clipboard put back.
  const auto stopped = desk.rig().run({"--toggle"});
  ASSERT_EQ(stopped.code, 0) << stopped.err << "\n" << desk.app_log();
  const json stop_reply = parse_output(stopped.out);
  ASSERT_EQ(stop_reply.value("ok", false), true) << stopped.out << "\n" << desk.app_log();

  const auto status_run = desk.rig().run({"--status"});
  ASSERT_EQ(status_run.code, 0) << status_run.err;
  EXPECT_EQ(std::count(status_run.out.begin(), status_run.out.end(), '\n'), 1) << status_run.out;
  const json status = parse_output(status_run.out);
  EXPECT_EQ(status.value("phase", ""), "idle") << status_run.out;
  ASSERT_TRUE(status.contains("last") && status["last"].is_object()) << status_run.out;
  EXPECT_EQ(status["last"].value("phase", ""), "done") << status_run.out;
  EXPECT_EQ(status["last"].value("delivered", ""), "pasted") << status_run.out;

  const auto history = desk.rig().request_json("GET", "/history");
  ASSERT_TRUE(history && history->contains("entries")) << dump(history);
  const json& entries = (*history)["entries"];
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  const json& entry = entries[0];
  EXPECT_EQ(entry.value("status", ""), "done") << entry.dump();
  EXPECT_EQ(entry.value("delivered", ""), "pasted") << entry.dump();
  EXPECT_EQ(entry.value("hasAudio", false), true) << entry.dump();
  const std::string text = entry.value("text", "");
  ASSERT_FALSE(text.empty()) << "the model heard nothing: " << entry.dump();
  EXPECT_EQ(stop_reply.value("text", ""), text);
  EXPECT_GE(status["last"].value("atMs", std::uint64_t{0}), entry.value("atMs", std::uint64_t{0}));
  // jfk.wav lasts 11 s; the virtual device's clock may run a little ahead of ours.
  EXPECT_GE(entry.value("seconds", 0), 10) << entry.dump();
  EXPECT_LE(entry.value("seconds", 0), 16) << entry.dump();

  // The field got exactly the entry's text, once; the clipboard has its earlier text back.
  EXPECT_TRUE(field.shows(text, 10s))
      << "field: \"" << field.text() << "\"\nentry: \"" << text << "\"";
  EXPECT_TRUE(wait_until([&] { return desk.x().clipboard() == EARLIER_CLIPBOARD; }, 5s))
      << "clipboard: " << desk.x().clipboard().value_or("(none)");

  // The kept recording is the speech that was played.
  const fs::path kept =
      desk.rig().dirs().local() / "quillet" / "audio" / entry.value("audio", "missing.wav");
  ASSERT_TRUE(fs::exists(kept)) << kept;
  const Placement placed = placement_of_speech(kept);
  EXPECT_GE(placed.correlation, 0.9) << "at window " << placed.offset;
  EXPECT_GE(placed.overlap, 1000u) << "most of the 11 s of speech is in the recording";

  // The hotkey, pressed while another program has the focus, starts and then stops one.
  ASSERT_TRUE(desk.x().run_tool("xdotool", {"key", "ctrl+space"}));
  auto now =
      desk.wait_status([](const json& s) { return s.value("phase", "") == "recording"; }, 10s);
  ASSERT_TRUE(now && (*now)["phase"] == "recording") << dump(now) << "\n" << desk.app_log();
  EXPECT_TRUE((*now)["startedMs"].is_number_unsigned()) << dump(now);
  desk.pulse().play(jfk_wav());
  ASSERT_TRUE(desk.x().run_tool("xdotool", {"key", "ctrl+space"}));
  now = desk.wait_status(
      [&](const json& s) {
        return s.value("phase", "") == "idle" && s["last"].is_object() &&
               s["last"].value("atMs", std::uint64_t{0}) != entry.value("atMs", std::uint64_t{0});
      },
      PATIENCE);
  ASSERT_TRUE(now && (*now)["phase"] == "idle") << dump(now) << "\n" << desk.app_log();
  EXPECT_EQ((*now)["last"].value("phase", ""), "done") << dump(now);

  const auto after = desk.rig().request_json("GET", "/history");
  ASSERT_TRUE(after && (*after)["entries"].size() == 2u) << dump(after);
  const json& second = (*after)["entries"][0];
  EXPECT_EQ(second.value("status", ""), "done") << second.dump();
  EXPECT_EQ(second.value("delivered", ""), "pasted") << second.dump();
  // The second paste lands after the first, where the field's cursor was left.
  EXPECT_TRUE(field.shows(text + second.value("text", ""), 10s)) << field.text();
}

// A field that does nothing with the paste keys (a terminal's Control+V, a dialog without a
// field) asks for no text: the dictation is "copied", and the text stays on the clipboard for
// the user to paste, instead of the earlier clipboard coming back over it.
TEST(MainRoad, KeysTheFocusedAppDoesNotPasteWithLeaveTheTextCopied) {
  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  desk.start_app();
  PasteTarget field(desk.x(), QUILLET_PASTE_TARGET,
                    {{"QT_SCALE_FACTOR", "1"}, {"PASTE_TARGET_IGNORES_KEYS", "1"}});
  auto holder = desk.x().hold_clipboard(EARLIER_CLIPBOARD);

  const auto started = desk.rig().run({"--toggle"});
  ASSERT_EQ(started.code, 0) << started.err << "\n" << desk.app_log();
  desk.pulse().play(jfk_wav());
  const auto stopped = desk.rig().run({"--toggle"});
  ASSERT_EQ(stopped.code, 0) << stopped.err << "\n" << desk.app_log();
  const json stop_reply = parse_output(stopped.out);
  ASSERT_EQ(stop_reply.value("ok", false), true) << stopped.out << "\n" << desk.app_log();
  const std::string text = stop_reply.value("text", "");
  ASSERT_FALSE(text.empty()) << "the model heard nothing: " << stopped.out;
  EXPECT_EQ(stop_reply["state"].value("delivered", ""), "copied") << stopped.out;

  const auto history = desk.rig().request_json("GET", "/history");
  ASSERT_TRUE(history && (*history)["entries"].size() == 1u) << dump(history);
  EXPECT_EQ((*history)["entries"][0].value("delivered", ""), "copied") << dump(history);
  EXPECT_EQ(desk.x().clipboard(), text);
  EXPECT_EQ(field.text(), "");
}

}  // namespace
}  // namespace quillet::testkit
