// Saving the whole settings record with the hotkeys grabbed on a real X server: another X client
// holding a combination is what "another application already has it" means on this desktop.

#include "shell/set_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_rig.h"
#include "engine/models_dir.h"
#include "history/history_store.h"
#include "normalize/cleanup_model_slot.h"
#include "platform/linux/x11_hotkeys.h"
#include "runtime/compute_thread.h"
#include "settings/settings.h"
#include "shortcut/hotkey_status.h"
#include "shortcut/hotkeys.h"
#include "testkit.h"
#include "x11_rig.h"

namespace quillet::libtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::X11HotkeyGrabber;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The two endings of a hotkey note. This one means that the previous pair was grabbed again, the
// next that grabbing it failed too. Tests match the ending, since the reason in the middle comes
// from the failed grab.
constexpr const char* KEPT =
    " — another application may already have it. Kept the previous "
    "shortcuts.";
constexpr const char* NOT_RESTORED =
    " — another application may already have it. The previous shortcuts could not be restored "
    "either; pick different ones.";

// The recording bridge with the hotkeys on a real grabber; every press reaches `pressed`.
class GrabbingBridge : public testkit::RecordingAppBridge {
 public:
  // The callback keeps key-down events and drops releases, so one press gives one entry. It
  // captures this and uses mutex_ and pressed_, so the grabber must go first: grabber_ is declared
  // last and is therefore destroyed before them.
  GrabbingBridge() {
    auto g = X11HotkeyGrabber::open([this](const std::string& a, bool down) {
      if (down) {
        std::lock_guard l(mutex_);
        pressed_.push_back(a);
      }
    });
    if (g) {
      grabber_ = std::move(*g);
    }
  }
  // A failed open leaves grabber_ null, and the overrides below use it unchecked. SetUp asserts
  // this before a test body runs.
  bool ready() const { return grabber_ != nullptr; }

  // The hook runs before the line is logged and before the grab, and without mutex_ held. A test
  // can therefore block a save inside the hook and still read log(), which does not yet show that
  // registration.
  Status register_hotkey(const std::string& accelerator) override {
    if (before_register) {
      before_register(accelerator);
    }
    note("register " + accelerator);
    return grabber_->grab(accelerator);
  }
  Status unregister_all_hotkeys() override {
    note("unregister all");
    grabber_->ungrab_all();
    return {};
  }

  std::vector<std::string> log() const {
    std::lock_guard l(mutex_);
    return log_;
  }
  // Swapping in an empty list means each press is handed out once, so one check cannot see the
  // presses of an earlier one.
  std::vector<std::string> take_pressed() {
    std::lock_guard l(mutex_);
    return std::exchange(pressed_, {});
  }

  std::function<void(const std::string&)> before_register;

 private:
  void note(std::string line) {
    std::lock_guard l(mutex_);
    log_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> log_, pressed_;
  std::unique_ptr<X11HotkeyGrabber> grabber_;
};

class SetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge_->ready());
    // Nothing is held yet, whatever an earlier test left in the process-wide status: a save
    // binds the hotkeys.
    store_shortcut_state("failed (none): not bound yet", "off");
  }

  // The Core over `stored`, which is also what "settings.json" holds.
  void start(Settings stored) {
    // The file is written before `stored` is moved into the Core, so both start from the same
    // record. A test may call this again to begin a new case; the bridge and its log carry over.
    ASSERT_TRUE(save_settings(stored));
    CoreOptions options;
    // The widget is reported as shown and not rebuilt, so a save that shows it gets a success
    // answer without a real window.
    options.shell.show_widget = [](Core&, bool) {
      return json{{"ok", true}, {"rebuilt", false}, {"visible", true}};
    };
    core_ = make_core(bridge_, recorder_.sender(), std::move(stored), std::move(options));
  }
  Result<json> save(Settings next) { return set_settings(*bridge_, *core_, std::move(next)); }

  // Presses the combination as a person would; answers what the grabber reported.
  std::vector<std::string> press(const std::string& keys) {
    (void)bridge_->take_pressed();
    // The --clearmodifiers option lifts modifiers that are already down, so that they do not
    // become part of the combination.
    EXPECT_TRUE(rig_.run_tool("xdotool", {"key", "--clearmodifiers", keys}));
    std::vector<std::string> got;
    // Polls for up to two seconds and returns the first batch that is not empty. An empty result
    // means nothing was reported in that time, so a check that a key is not held takes the full
    // wait.
    testkit::wait_until(
        [&] {
          got = bridge_->take_pressed();
          return !got.empty();
        },
        2s);
    return got;
  }

  // Order matters here: the X server must be up before the bridge opens its grabber on it, and
  // members are destroyed in reverse, so the Core goes first and the server last.
  testkit::X11Rig rig_{testkit::X11Rig::Options{false}};
  testkit::IsolatedUserDirs dirs_;
  std::shared_ptr<GrabbingBridge> bridge_ = std::make_shared<GrabbingBridge>();
  coretest::FakeRecorder recorder_;
  CoreHandle core_;
};

TEST_F(SetSettings, TheHotkeyStatusReadsTheSameAtStartAndAfterASave) {
  Settings stored;
  stored.widgetShortcut = "<Control><Super>space";
  start(stored);
  bind_startup_hotkeys(*bridge_, stored);
  const auto at_start = hotkey_status();
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->dictation, "registered (Control+Space)");
  // The record is saved unchanged while the hotkeys are registered, so the status texts must come
  // out exactly as the start-up binding wrote them.
  ASSERT_TRUE(save(core_->settings()));
  EXPECT_EQ(hotkey_status()->dictation, at_start->dictation);
  EXPECT_EQ(hotkey_status()->widget, at_start->widget);
}

TEST_F(SetSettings, NewShortcutsAreGrabbedAfreshAndTheOldOnesLetGo) {
  start(Settings{});
  // Control+Space is grabbed directly, so there is an old hotkey for the save to release. The
  // press of ctrl+space further down proves that it was let go.
  ASSERT_TRUE(bridge_->register_hotkey("Control+Space"));
  Settings next = core_->settings();
  next.shortcut = "<Control><Alt>j";
  // A widget shortcut of blanks counts as none: its status becomes "off", yet the reply gives the
  // two spaces back as they were sent.
  next.widgetShortcut = "  ";
  next.vocabulary = "Quillet";
  const auto reply = save(next);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (json{{"ok", true},
                          {"hotkeyOk", true},
                          {"hotkeyNote", ""},
                          {"audioDropped", 0},
                          {"shortcut", "<Control><Alt>j"},
                          {"widgetShortcut", "  "}}));
  EXPECT_EQ(hotkey_status()->dictation, "registered (Control+Alt+J)");
  EXPECT_EQ(hotkey_status()->widget, "off");
  EXPECT_EQ(load_settings().vocabulary, "Quillet");
  EXPECT_EQ(core_->settings().shortcut, "<Control><Alt>j");
  // The grabber reports the normalised name, so "<Control><Alt>j" in the settings arrives as
  // "Control+Alt+J".
  EXPECT_EQ(press("ctrl+alt+j"), std::vector<std::string>{"Control+Alt+J"});
  EXPECT_EQ(press("ctrl+space"), std::vector<std::string>{});

  // The widget alone hears about it, with the record as saved.
  const auto emitted = bridge_->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].target, "widget");
  EXPECT_EQ(emitted[0].event, "ql-settings");
  EXPECT_EQ(emitted[0].payload["shortcut"], "<Control><Alt>j");
  // A record: its fields in their declared order, as "settings.json" has them.
  EXPECT_EQ(emitted[0].text, serialize_settings(core_->settings()));
  // Finding the text at position 0 is a prefix test: "shortcut" must be the first key of the
  // record.
  EXPECT_EQ(emitted[0].text.rfind("{\"shortcut\":", 0), 0u) << emitted[0].text;

  // No key changed: the held hotkeys stay held, untouched (a desktop that binds them for us
  // would let go of them until it answered, and might ask its user again).
  auto before = bridge_->log().size();
  ASSERT_TRUE(save(core_->settings()));
  auto log = bridge_->log();
  // The log grows through the whole test, so the part after `before` is what this one save did; it
  // must be empty.
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
            std::vector<std::string>{});
  EXPECT_EQ(hotkey_status()->dictation, "registered (Control+Alt+J)");
  EXPECT_EQ(press("ctrl+alt+j"), std::vector<std::string>{"Control+Alt+J"});
  // Unless the hotkey is not held: then a save is how the user tries again.
  store_shortcut_state("failed (Control+Alt+J): taken", "off");
  before = bridge_->log().size();
  ASSERT_TRUE(save(core_->settings()));
  log = bridge_->log();
  // One registration is expected and not two, because the widget shortcut is still blank.
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
            (std::vector<std::string>{"unregister all", "register Control+Alt+J"}));
  EXPECT_EQ(hotkey_status()->dictation, "registered (Control+Alt+J)");
}

TEST_F(SetSettings, ACombinationHeldByAnotherClientRollsBackToThePreviousPair) {
  // A second grabber is a separate X client. The server refuses a combination that another client
  // has grabbed, so the save below fails on Control+Alt+K.
  auto other = X11HotkeyGrabber::open([](const std::string&, bool) {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->grab("Control+Alt+K"));
  Settings stored;
  stored.widgetShortcut = "<Super>w";
  start(stored);

  Settings next = stored;
  next.shortcut = "<Control><Alt>k";
  next.widgetShortcut = "<Super>e";
  // A field unrelated to the hotkeys is changed as well, to show that it is saved even though the
  // shortcuts are rolled back.
  next.soundCues = false;
  const auto reply = save(next);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["hotkeyOk"], false);
  const std::string note = (*reply)["hotkeyNote"];
  EXPECT_THAT(note, StartsWith("Control+Alt+K: "));
  EXPECT_THAT(note, EndsWith(KEPT));
  // The note must be longer than its prefix and ending together, so there has to be a reason
  // between them.
  EXPECT_GT(note.size(), std::string("Control+Alt+K: ").size() + std::string(KEPT).size());
  // The reply carries the shortcuts in force after the rollback, not the ones that were sent.
  EXPECT_EQ((*reply)["shortcut"], "<Control>space");
  EXPECT_EQ((*reply)["widgetShortcut"], "<Super>w");
  // The widget accelerator is not tried after the dictation one failed.
  EXPECT_EQ(bridge_->log(),
            (std::vector<std::string>{"unregister all", "register Control+Alt+K", "unregister all",
                                      "register Control+Space", "register Super+W"}));

  const Settings saved = load_settings();
  EXPECT_EQ(saved.shortcut, "<Control>space");
  EXPECT_EQ(saved.widgetShortcut, "<Super>w");
  EXPECT_FALSE(saved.soundCues);
  EXPECT_EQ(core_->settings(), saved);
  // Both lines report the failure, including the widget's, although the previous pair is held
  // again. The press below shows that Control+Space still works.
  EXPECT_EQ(hotkey_status()->dictation, "failed: " + note);
  EXPECT_EQ(hotkey_status()->widget, "failed: " + note);
  EXPECT_EQ(press("ctrl+space"), std::vector<std::string>{"Control+Space"});
}

// SetUp leaves a failed status, so this save binds the hotkeys even though no shortcut changed.
// The empty accelerator fails, and so does the rollback to the same empty text. The note starts
// with ": " because the name before the colon is empty. The other field, vad, is saved all the
// same.
TEST_F(SetSettings, AnEmptyStoredShortcutCannotBeRestoredEither) {
  Settings stored;
  stored.shortcut = "";
  start(stored);
  Settings next = stored;
  next.vad = false;
  const auto reply = save(next);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["hotkeyOk"], false);
  const std::string note = (*reply)["hotkeyNote"];
  EXPECT_THAT(note, StartsWith(": "));
  EXPECT_THAT(note, EndsWith(NOT_RESTORED));
  EXPECT_FALSE(load_settings().vad);
  EXPECT_EQ(hotkey_status()->widget, "off");
}

TEST_F(SetSettings, RefusalsChangeNothing) {
  struct Case {
    const char* stored_widget;
    const char* sent_shortcut;
    const char* sent_widget;
    const char* note;  // empty: the validator's own sentence
  };
  const std::string same =
      "The show/hide widget shortcut is the same as the dictation shortcut — one combo cannot "
      "do both. Pick a different one.";
  // A hand-edited pair that is one combination is refused even when nothing changed.
  for (const Case c :
       {Case{"<Primary>space", "<Control>space", "<Primary>space", same.c_str()},
        Case{"", "<Control>space", "<control>SPACE", same.c_str()}, Case{"", "space", "", ""}}) {
    SCOPED_TRACE(c.sent_widget);
    Settings stored;
    stored.widgetShortcut = c.stored_widget;
    start(stored);
    const std::string file_before = testkit::read_file(config_dir() / "settings.json");
    // The bridge is shared by the cases, so the log is compared with its length at this point and
    // not with an empty one.
    const auto log_before = bridge_->log().size();
    Settings next = stored;
    next.shortcut = c.sent_shortcut;
    next.widgetShortcut = c.sent_widget;
    // This valid change rides along with the refused shortcuts. If part of the record were
    // applied, it would show in the file or in the live settings.
    next.autoPaste = false;
    const auto reply = save(next);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["hotkeyOk"], false);
    EXPECT_EQ((*reply)["shortcut"], "<Control>space");
    EXPECT_EQ((*reply)["widgetShortcut"], c.stored_widget);
    if (*c.note != '\0') {
      EXPECT_EQ((*reply)["hotkeyNote"], c.note);
    } else {
      EXPECT_NE((*reply)["hotkeyNote"], "");
    }
    EXPECT_EQ(testkit::read_file(config_dir() / "settings.json"), file_before);
    EXPECT_TRUE(core_->settings().autoPaste);
    EXPECT_EQ(bridge_->log().size(), log_before);
  }
}

// What the next start would not read back the same is refused with the field named, before any
// hotkey or file is touched.
TEST_F(SetSettings, ARecordTheNextStartWouldNotReadBackIsRefused) {
  struct Case {
    std::function<void(Settings&)> edit;
    const char* note_start;
  };
  // The third id is built with its length, 10: eight characters, a NUL and an x. Without the
  // length the string would end at the NUL and be the valid "small.en". The vocabulary of
  // 4,300,000 bytes is over the limit of 4 MiB, which is 4,194,304.
  const Case cases[] = {
      {[](Settings& s) { s.port = 0; },
       "port: 0 is not a port the control endpoint can listen on — pick one from 1 to 65535"},
      {[](Settings& s) { s.model = "../../../../etc/passwd"; },
       "model: invalid model id \"../../../../etc/passwd\": a model id must not contain"},
      {[](Settings& s) { s.model = std::string("small.en\0x", 10); },
       "model: invalid model id \"small.en\\x00x\": a model id must not contain"},
      // 4.3 MB of vocabulary: the reader takes settings.json only up to 4 MiB.
      {[](Settings& s) { s.vocabulary = std::string(4'300'000, 'w'); },
       "vocabulary: too long — the settings would take 4300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note_start);
    start(Settings{});
    const std::string file_before = testkit::read_file(config_dir() / "settings.json");
    Settings next = core_->settings();
    next.autoPaste = false;
    // The edit comes after the valid autoPaste change, so each record has one bad field and one
    // good one, and the good one must not get through either.
    c.edit(next);
    const auto reply = save(next);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_THAT((*reply)["hotkeyNote"].get<std::string>(), ::testing::StartsWith(c.note_start));
    EXPECT_EQ(testkit::read_file(config_dir() / "settings.json"), file_before);
    // No temporary file may remain, since the refusal comes before the write starts.
    EXPECT_FALSE(fs::exists(config_dir() / "settings.json.tmp"));
    EXPECT_EQ(core_->settings(), Settings{});
  }
}

TEST_F(SetSettings, ASandboxedRunSavesTheTextsAndTouchesNoHotkey) {
  testkit::ScopedEnv skip("QUILLET_SKIP_HOTKEY", "1");
  // Replaces the failed status from SetUp, which would otherwise be a reason to bind. The text
  // must read the same after the save.
  store_shortcut_state("off (sandboxed)", "off (sandboxed run)");
  start(Settings{});
  Settings next = core_->settings();
  next.shortcut = "<Control><Alt>m";
  const auto reply = save(next);
  ASSERT_TRUE(reply) << reply.error();
  // A skipped binding counts as success: hotkeyOk is true with an empty note, and the new shortcut
  // is stored without a grab.
  EXPECT_EQ((*reply)["hotkeyOk"], true);
  EXPECT_EQ((*reply)["hotkeyNote"], "");
  EXPECT_EQ(load_settings().shortcut, "<Control><Alt>m");
  EXPECT_EQ(bridge_->log(), std::vector<std::string>{});
  EXPECT_EQ(hotkey_status()->dictation, "off (sandboxed)");
}

TEST_F(SetSettings, TheWidgetsPositionAndVisibilityStayTheBackEnds) {
  Settings stored;
  stored.widgetX = 5;
  stored.widgetY = 6;
  start(stored);
  // The widget is hidden while the call registers the hotkeys: after the call read the settings.
  bridge_->before_register = [this](const std::string&) {
    core_->write_settings([](Settings& s) { s.widgetHidden = true; });
  };
  Settings next = stored;
  next.widgetX = 100;
  next.widgetY = std::nullopt;
  ASSERT_TRUE(save(next));
  Settings saved = load_settings();
  // The position sent by the page, 100 and none, is ignored in favour of the stored 5 and 6.
  EXPECT_EQ(saved.widgetX, 5);
  EXPECT_EQ(saved.widgetY, 6);
  // The page did not touch the box: the value in force wins.
  EXPECT_TRUE(saved.widgetHidden);
  EXPECT_EQ(core_->settings(), saved);

  // A box the page did change wins over the live value.
  next = saved;
  // The settings in force now say true and the page sends false, which is a real change, so it
  // wins. In the first save the page sent the false it had started from, so the live true was
  // kept.
  next.widgetHidden = false;
  ASSERT_TRUE(save(next));
  EXPECT_FALSE(load_settings().widgetHidden);
}

TEST_F(SetSettings, ChangedFieldsActOnTheCleanupModelTheWidgetAndTheSpeechModel) {
  Settings stored;
  stored.cleanup = CleanupTier::pro;
  stored.model = "tiny";  // not installed
  start(stored);
  bridge_->add_window("widget");
  bridge_->set_visible("widget", true);
  fs::create_directories(models_dir());
  // The model must be on disk before the save, because the change from "tiny" to "micro.en"
  // preloads it.
  fs::copy_file(QUILLET_TEST_MODEL_MICRO_PATH, models_dir() / "ggml-micro.en.bin");
  const CleanupModelHandle& slot = cleanup_model();
  {
    // An empty LoadedCleanupModel is enough, since the test looks at whether the slot is filled.
    // The guard is released at the end of this block, because the save has to take the same mutex
    // to empty the slot.
    auto guard = slot->mutex.lock();
    ASSERT_TRUE(guard.has_value());
    slot->content = LoadedCleanupModel{};
  }
  coretest::CapturedStderr err;
  Settings next = stored;
  next.cleanup = CleanupTier::lite;
  next.widgetHidden = true;
  next.model = "micro.en";
  ASSERT_TRUE(save(next));
  {
    auto guard = slot->mutex.lock();
    EXPECT_FALSE(slot->content.has_value()) << "the clean-up model left memory";
  }
  const auto calls = bridge_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide widget"), calls.end());
  // The widget page hears of the new record before it is hidden.
  std::vector<std::string> events;
  for (const auto& e : bridge_->emitted()) {
    events.push_back(e.event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"ql-settings", "ql-widget-reset"}));
  // The compute thread runs its jobs in order: once this one ran, so had the preload.
  runtime::run_on_compute_thread([] {});
  std::string said = err.take();
  EXPECT_THAT(
      said, ::testing::HasSubstr("[quillet] unloaded S1-mini (cleanup is no longer set to Pro)\n"));
  EXPECT_THAT(said, ::testing::HasSubstr("[quillet] model 'micro.en' preloaded in "));

  // Shown again; "lite" to "raw" and the same model act on neither.
  {
    auto guard = slot->mutex.lock();
    // The slot is filled again so that a wrong unload on the step from "lite" to "raw" would be
    // noticed.
    slot->content = LoadedCleanupModel{};
  }
  bridge_->clear_calls();
  coretest::CapturedStderr again;
  next = core_->settings();
  next.cleanup = CleanupTier::raw;
  next.widgetHidden = false;
  ASSERT_TRUE(save(next));
  const auto shown = bridge_->calls();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "show widget"), shown.end());
  // Waits for the compute thread before the output is read; a preload still in its queue would
  // otherwise be missed.
  runtime::run_on_compute_thread([] {});
  said = again.take();
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("unloaded")));
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("preload")));
  auto guard = slot->mutex.lock();
  EXPECT_TRUE(slot->content.has_value());
  // The slot belongs to the whole process, so it is emptied for the tests that follow.
  slot->content.reset();
}

TEST_F(SetSettings, AChangedKeepAudioCountPrunesWithTheClampedCount) {
  struct Case {
    std::uint32_t sent;
    int entries;
    int dropped;
  };
  // With 15 recordings and 5 sent, 5 are dropped and 10 stay, so the count used is 10. With 500
  // sent, the 30 recordings fit. With 25 sent the setting does not change, so nothing is pruned
  // although 30 is more than 25.
  for (const Case c : {Case{5, 15, 5}, Case{500, 30, 0}, Case{25, 30, 0}}) {
    SCOPED_TRACE(c.sent);
    std::vector<Entry> history;
    for (int i = 0; i < c.entries; ++i) {
      Entry e;
      e.id = std::to_string(1000 + i);
      e.status = HistoryStatus::done;
      e.text = "words";
      e.audio = e.id + ".wav";
      testkit::write_file(dirs_.local() / "quillet" / "audio" / *e.audio, "RIFF");
      history.push_back(e);
    }
    {
      // The lock covers the write of the history and is released before the save, which may prune
      // that same history.
      std::lock_guard lock(HISTORY_LOCK);
      ASSERT_TRUE(save_history(history));
    }
    start(Settings{});  // keepAudioCount 25
    Settings next = core_->settings();
    next.keepAudioCount = c.sent;
    const auto reply = save(next);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["audioDropped"], c.dropped);
    // The clamp applies to pruning alone: the settings keep the number as it was sent, for example
    // 5.
    EXPECT_EQ(load_settings().keepAudioCount, c.sent);
    int with_audio = 0;
    for (const auto& e : load_history()) {
      with_audio += e.audio ? 1 : 0;
    }
    EXPECT_EQ(with_audio, c.entries - c.dropped);
    // The oldest lose their recordings first.
    if (c.dropped > 0) {
      // Entry 1000 is first in the list and the oldest. It stays in the history without its audio,
      // and the WAV file is removed from disk as well.
      EXPECT_FALSE(load_history().front().audio);
      EXPECT_FALSE(fs::exists(dirs_.local() / "quillet" / "audio" / "1000.wav"));
    }
  }
}

TEST_F(SetSettings, AFailedSaveKeepsTheLiveCopyAndTheFile) {
  start(Settings{});
  const std::string file_before = testkit::read_file(config_dir() / "settings.json");
  // A folder where the temporary file goes makes the write fail.
  fs::create_directories(config_dir() / "settings.json.tmp");
  Settings next = core_->settings();
  next.shortcut = "<Control><Alt>n";
  next.language = "de";
  const auto reply = save(next);
  // A failed write is an error result, unlike a refused record, which is a reply with ok set to
  // false.
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_EQ(core_->settings(), Settings{});
  EXPECT_EQ(testkit::read_file(config_dir() / "settings.json"), file_before);
  // The keys in force and their status go back to the shortcuts still saved, in the words of
  // the start-up binding.
  EXPECT_EQ(hotkey_status()->dictation, "registered (Control+Space)");
  EXPECT_EQ(hotkey_status()->widget, "off");
  // The combination from the failed save must not stay grabbed, while the saved Control+Space must
  // work again.
  EXPECT_EQ(press("ctrl+alt+n"), std::vector<std::string>{});
  EXPECT_EQ(press("ctrl+space"), std::vector<std::string>{"Control+Space"});
}

TEST_F(SetSettings, OverlappingCallsRunOneAfterTheOther) {
  start(Settings{});
  coretest::Gate first_registers;
  std::atomic<bool> gated{true};
  std::atomic<int> unregisters_while_gated{0};
  // The hook runs on the threads of the two saves, so the flag is atomic. Its exchange lets the
  // first registration of Control+Alt+A stop at the gate, and later ones pass straight through.
  bridge_->before_register = [&](const std::string& accelerator) {
    if (accelerator == "Control+Alt+A" && gated.exchange(false)) {
      first_registers.pass();
    }
  };
  Settings a = core_->settings();
  a.shortcut = "<Control><Alt>a";
  Settings b = a;
  b.shortcut = "<Control><Alt>b";

  std::thread first([&] { ASSERT_TRUE(save(a)); });
  // The second save starts once the first is known to be inside its registration, so the order of
  // the two is fixed.
  ASSERT_TRUE(first_registers.wait_arrived());
  const auto log_at_gate = bridge_->log().size();
  std::thread second([&] { ASSERT_TRUE(save(b)); });
  // Unserialised, the second call would unregister and register while the first is held here.
  testkit::wait_until([&] { return bridge_->log().size() > log_at_gate; }, 500ms);
  // The wait above is expected to run out, so a passing test spends its 500 ms there. The first
  // save's own "register" line is not counted, since the hook blocks before it is logged; a line
  // added in this time would come from the second save.
  unregisters_while_gated = static_cast<int>(bridge_->log().size() - log_at_gate);
  // The gate must open before the joins, or the first save would stay blocked and the join would
  // not return.
  first_registers.open();
  first.join();
  second.join();

  EXPECT_EQ(unregisters_while_gated, 0);
  // The second save ran last, so its shortcut is the one in the file, in the status and on the
  // keyboard, and Control+Alt+A has been released.
  EXPECT_EQ(load_settings().shortcut, "<Control><Alt>b");
  EXPECT_EQ(hotkey_status()->dictation, "registered (Control+Alt+B)");
  EXPECT_EQ(press("ctrl+alt+b"), std::vector<std::string>{"Control+Alt+B"});
  EXPECT_EQ(press("ctrl+alt+a"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillet::libtest
