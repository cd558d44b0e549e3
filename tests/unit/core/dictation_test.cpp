// Whole dictations through the core, with the recorder scripted behind its real command channel
// and the engine, clean-up, delivery and cues faked at their seams.

#include "core/dictation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/history_trail.h"
#include "core/recovery.h"
#include "core/state_events.h"
#include "core_rig.h"
#include "history/history_entry.h"
#include "history/history_prune.h"
#include "history/history_store.h"
#include "settings/settings.h"

namespace quillet::coretest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes the time stamp from the remembered outcome itself, since it comes from the clock and
// cannot be written into a case. The comparison then pins each of the other fields. A remembered
// outcome that is null or has no atMs makes at() throw, so a missing stamp fails the test too.
json with_at(json payload, const json& remembered) {
  payload["atMs"] = remembered.at("atMs");
  return payload;
}

// Builds what the recorder hands back when it stops. The default rms of 0.1 counts as sound. The
// cases near the limit pass 0.001, which still counts as sound, or 0.0009, which counts as
// silence. No caller passes a peak, so it stays at 0.5 even in the silent cases, and the verdict
// has to come from rms.
Recording recording_of(std::uint64_t ms, float rms = 0.1f, float peak = 0.5f) {
  Recording r;
  r.duration_ms = ms;
  r.rms = rms;
  r.peak = peak;
  return r;
}

// ------------------------------------------------------------------------------------------------

TEST(Dictation, RunsFromTheRecordingToTheDeliveredText) {
  // One dictation that must succeed. settings and arrange may be left empty, so the loop tests
  // them before calling: an empty std::function throws when called. text is compared with the
  // reply and preview with the state payload, and the two differ only for the long transcript.
  struct Case {
    std::string name;
    std::function<void(Settings&)> settings;
    std::function<void(CoreRig&)> arrange;
    std::uint64_t seconds;
    std::string word;  // the delivery word
    std::string text;  // what was delivered in full
    std::string preview;
    // Set where the clean-up returned a text. It also tells the final comparison that the entry's
    // raw text is the engine's "hello world" and not the delivered one.
    std::optional<std::string> normalized;
    std::optional<Fakes::DeliverCall> delivery;  // none: nothing was delivered
  };
  std::string twenty_lines;
  std::string sixteen_lines;
  for (int i = 1; i <= 20; ++i) {
    twenty_lines += "line " + std::to_string(i) + "\n";
    if (i <= 16) {
      // The inner parentheses build a std::string first. Without them the two string literals
      // would be added as pointers, which does not compile.
      sixteen_lines += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
    }
  }
  const std::vector<Case> cases{
      {"the raw transcript is pasted",
       {},
       {},
       3,
       "pasted",
       "hello world",
       "hello world",
       std::nullopt,
       Fakes::DeliverCall{"hello world", true, true, false, 25s}},
      {"the cleaned text replaces the transcript",
       {},
       [](CoreRig& rig) { rig.fakes->cleaned.push_back("Hello, world."); },
       3,
       "pasted",
       "Hello, world.",
       "Hello, world.",
       "Hello, world.",
       Fakes::DeliverCall{"Hello, world.", true, true, false, 25s}},
      {"copied only, with the shifted combination and no restore",
       [](Settings& s) {
         // These three values are turned away from what the other cases expect, so a delivery that
         // ignored one of them would show: paste and restore become false and shift becomes true.
         s.autoPaste = false;
         s.restoreClipboard = false;
         s.pasteCombo = "ctrl-shift-v";
       },
       [](CoreRig& rig) { rig.fakes->deliveries.push_back(std::string("copied")); }, 3, "copied",
       "hello world", "hello world", std::nullopt,
       Fakes::DeliverCall{"hello world", false, false, true, 25s}},
      {"a long text is previewed, and delivered whole",
       {},
       [&](CoreRig& rig) { rig.fakes->transcripts.push_back(twenty_lines); },
       3,
       "pasted",
       twenty_lines,
       sixteen_lines + "…",
       std::nullopt,
       Fakes::DeliverCall{twenty_lines, true, true, false, 25s}},
      {"sound but no words: done, nothing delivered",
       {},
       [](CoreRig& rig) {
         // Replaces the 3400 ms recording the loop scripted before. At an rms of 0.001 an empty
         // transcript ends as done with the word "nothing"; at 0.0009, in the failure test below,
         // the same transcript is an error.
         rig.recorder.script([](auto& s) { s.recording = recording_of(3400, 0.001f); });
         rig.fakes->transcripts.push_back(std::string(""));  // the engine's text for blank markers
       },
       3,
       "nothing",
       "",
       "",
       std::nullopt,
       std::nullopt},
      {"a level that is not a number is no proof of silence",
       {},
       [](CoreRig& rig) {
         // Every ordered comparison with NaN is false, so the way the silence check is phrased
         // decides the outcome here: it must not come out as silent. The 1200 ms also show that
         // seconds are cut off, giving 1.
         rig.recorder.script([](auto& s) {
           s.recording = recording_of(1200, std::numeric_limits<float>::quiet_NaN());
         });
         rig.fakes->transcripts.push_back(std::string(""));
       },
       1,
       "nothing",
       "",
       "",
       std::nullopt,
       std::nullopt},
      {"a recording that hit the cap is still transcribed",
       {},
       [](CoreRig& rig) {
         // 600'000 ms are 600 seconds, the value by which the end of the loop recognises this case
         // and looks for the note about the cap. The flag is set as well, since the length alone
         // does not mark the recording as capped.
         rig.recorder.script([](auto& s) {
           s.recording = recording_of(600'000);
           s.recording.capped = true;
         });
       },
       600,
       "pasted",
       "hello world",
       "hello world",
       std::nullopt,
       Fakes::DeliverCall{"hello world", true, true, false, 25s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    // The same four values are expected in the engine's call further down, which shows that the
    // settings of this dictation reach it.
    settings.model = "base.en";
    settings.language = "de";
    settings.vocabulary = "Quillet";
    settings.vad = false;
    if (c.settings) {
      c.settings(settings);
    }
    // A fresh rig for each case keeps recorded calls, events and history entries apart, so the
    // counts below can be exact. The 25 seconds come back as the limit in the expected delivery
    // call.
    CoreRig rig(settings, [](CoreOptions& o) { o.timings.paste_limit = 25s; });
    // Scripted before arrange runs, so that a case can put its own recording in its place. The
    // 3400 ms count as 3 seconds.
    rig.recorder.script([](auto& s) { s.recording = recording_of(3400); });
    if (c.arrange) {
      c.arrange(rig);
    }
    CapturedStderr err;

    // The first toggle finds the program idle and starts. Its reply comes once the recording runs,
    // so the entry must already be in the history on the next line.
    const json started = rig.toggle();
    EXPECT_EQ(started, json({{"ok", true}, {"phase", "recording"}}));
    // Kept for the end of the loop, where the finished entry is compared with this one plus the
    // fields that the dictation may change.
    const Entry recording_entry = rig.only_entry();
    EXPECT_EQ(recording_entry.status, HistoryStatus::recording);
    EXPECT_EQ(recording_entry.audio, recording_entry.id + ".wav");
    EXPECT_EQ(rig.core->in_flight(),
              (InFlightEntry{recording_entry.id, recording_entry.id + ".wav"}));
    // Read while the recording runs, to be compared with the startedMs that the first state event
    // carried.
    const std::uint64_t started_ms = rig.core->started_ms.load();

    // The second toggle stops the recording and answers only after transcription, clean-up and
    // delivery, so everything they did can be checked from here on without waiting.
    const json reply = rig.toggle();
    const std::string log = err.take();

    const json done = {
        {"phase", "done"}, {"delivered", c.word}, {"seconds", c.seconds}, {"text", c.preview}};
    EXPECT_EQ(reply, json({{"ok", true}, {"state", done}, {"text", c.text}}));
    // Only the remembered outcome carries atMs; the reply's state and the event are compared
    // without it.
    EXPECT_EQ(rig.core->last_outcome(), with_at(done, rig.core->last_outcome()));
    // The idle event follows the done event after a delay, so the list can be compared only once
    // the fourth event has come.
    ASSERT_TRUE(rig.bridge->wait_for_states(4));
    EXPECT_THAT(rig.states(), ElementsAre(json({{"phase", "recording"}, {"startedMs", started_ms}}),
                                          state("busy"), done, state("idle")));
    // Index 2 is the done event, the one after which the idle is due.
    expect_idle_after(*rig.bridge, 2, 4 * 40ms);
    expect_back_to_idle(*rig.core);
    EXPECT_EQ(rig.core->recorded_secs.load(), c.seconds);
    EXPECT_THAT(rig.fakes->cues, ElementsAre("start", "stop"));

    // The engine was given the recording and the settings of this dictation, and by then the
    // entry said it was being transcribed.
    ASSERT_EQ(rig.fakes->transcribe_calls.size(), 1u);
    const auto& asked = rig.fakes->transcribe_calls[0];
    EXPECT_EQ(asked.wav, rig.audio_dir() / (recording_entry.id + ".wav"));
    EXPECT_EQ(asked.model, "base.en");
    EXPECT_EQ(asked.language, "de");
    EXPECT_EQ(asked.vocabulary, "Quillet");
    EXPECT_FALSE(asked.vad);
    // The fake engine noted the history at the moment it was called. This is therefore the entry
    // as it stood on entering the engine, already marked and with its length filled in, not as it
    // ended.
    ASSERT_EQ(asked.history.size(), 1u);
    EXPECT_EQ(asked.history[0].status, HistoryStatus::transcribing);
    EXPECT_EQ(asked.history[0].seconds, c.seconds);
    EXPECT_EQ(asked.in_use, recording_entry.id + ".wav");

    if (c.delivery) {
      ASSERT_EQ(rig.fakes->deliver_calls.size(), 1u);
      const auto& d = rig.fakes->deliver_calls[0];
      EXPECT_EQ(d.text, c.delivery->text);
      EXPECT_EQ(d.paste, c.delivery->paste);
      EXPECT_EQ(d.restore, c.delivery->restore);
      EXPECT_EQ(d.shift, c.delivery->shift);
      EXPECT_EQ(d.limit, c.delivery->limit);
    } else {
      // A transcript without words skips the clean-up as well as the delivery.
      EXPECT_THAT(rig.fakes->deliver_calls, IsEmpty());
      EXPECT_THAT(rig.fakes->cleanup_calls, IsEmpty());
    }

    // Starting from the entry seen during the recording means that any field not set below, such
    // as id, atMs and audio, must have come through unchanged.
    Entry expected = recording_entry;
    expected.status = HistoryStatus::done;
    expected.seconds = c.seconds;
    // The entry keeps the raw transcript even when a cleaned text was delivered: text stays "hello
    // world" while textNormalized holds "Hello, world.". With nothing delivered it is empty.
    expected.text = c.delivery ? (c.normalized ? "hello world" : c.text) : "";
    expected.textNormalized = c.normalized;
    expected.delivered = c.word;
    EXPECT_EQ(rig.only_entry(), expected);

    // Of the cases only the capped one lasts 600 seconds. Its note must reach three places: stderr
    // with the prefix, the setup log, and what capture_note() returns.
    if (c.seconds == 600) {
      const std::string note = "recording hit the 10-minute cap and stopped capturing there";
      EXPECT_THAT(log, HasSubstr("[quillet] " + note + "\n"));
      EXPECT_THAT(rig.setup_log(), HasSubstr(note + "\n"));
      EXPECT_EQ(capture_note(), note);
    }
  }
}

TEST(Dictation, EveryFailureEndsInTheErrorPayloadAndAFailedEntry) {
  // Scripted as the recorder's note and expected twice afterwards: in parentheses behind the error
  // message, and in the entry's note.
  const std::string fallback = "microphone 'USB Mic' was not found — recording from the default";
  // One dictation that starts well and then fails. message is the complete error, expected alike
  // in the reply, the state event, the remembered outcome and the entry. transcribed tells whether
  // the engine was reached before the failure.
  struct Case {
    std::string name;
    std::function<void(CoreRig&)> arrange;
    std::string message;
    bool transcribed;
    std::function<void(Entry&)> expected_entry;  // beyond status and error
  };
  const std::vector<Case> cases{
      {"the recorder cannot stop",
       [](CoreRig& rig) {
         // The error takes the place of the recording, so there is no length to store, and the
         // expected entry gains nothing beyond its status and error.
         rig.recorder.script([](auto& s) { s.stops.push_back(make_error("the device vanished")); });
       },
       "the device vanished",
       false,
       {}},
      {"the stream failed during the recording",
       [](CoreRig& rig) {
         // Here the stop itself succeeds and returns a recording that carries an error. Its 2500
         // ms are stored as 2 seconds, but the engine is not asked.
         rig.recorder.script([](auto& s) {
           Recording r = recording_of(2500);
           r.error = "the microphone stream failed mid-recording: server died";
           s.stops.push_back(r);
         });
       },
       "the microphone stream failed mid-recording: server died. The audio captured so far is in "
       "History.",
       false, [](Entry& e) { e.seconds = 2; }},
      {"the engine fails",
       [](CoreRig& rig) {
         rig.fakes->transcripts.push_back(make_error("loading the model failed: bad magic"));
       },
       "loading the model failed: bad magic", true, [](Entry& e) { e.seconds = 3; }},
      {"nothing heard in a silent recording",
       [](CoreRig& rig) {
         rig.recorder.script([](auto& s) { s.recording = recording_of(3400, 0.0009f); });
         rig.fakes->transcripts.push_back(std::string(""));
       },
       "heard nothing — check your microphone", true, [](Entry& e) { e.seconds = 3; }},
      {"nothing heard: a blank marker the engine's one pass joined from two pieces",
       [](CoreRig& rig) {
         // The transcript is not empty, yet the marker and its trailing space hold no words. In a
         // silent recording it must lead to the same error as an empty text.
         rig.recorder.script([](auto& s) { s.recording = recording_of(3400, 0.0009f); });
         rig.fakes->transcripts.push_back(std::string("[BLANK_AUDIO] "));
       },
       "heard nothing — check your microphone", true, [](Entry& e) { e.seconds = 3; }},
      {"nothing heard, from a microphone that was not the configured one",
       [&](CoreRig& rig) {
         rig.recorder.script([&](auto& s) {
           s.recording = recording_of(3400, 0.0f);
           s.fallback_note = fallback;
         });
         rig.fakes->transcripts.push_back(std::string(""));
       },
       "heard nothing — check your microphone (" + fallback + ")", true,
       [&](Entry& e) {
         e.seconds = 3;
         e.note = fallback;
       }},
      {"the delivery fails after the clean-up",
       [](CoreRig& rig) {
         // Both texts are in the failed entry, which is what the message's remark about History
         // relies on: raw transcript and cleaned text have to be stored even though the delivery
         // gives an error.
         rig.fakes->cleaned.push_back("Hello, world.");
         rig.fakes->deliveries.push_back(make_error("clipboard: held by another program"));
       },
       "clipboard: held by another program (transcript is in History)", true,
       [](Entry& e) {
         e.seconds = 3;
         e.text = "hello world";
         e.textNormalized = "Hello, world.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.recorder.script([](auto& s) { s.recording = recording_of(3400); });
    c.arrange(rig);

    // Asserted rather than expected, because without a started recording there is no entry for the
    // next line to read.
    ASSERT_EQ(rig.toggle().at("ok"), true);
    Entry expected = rig.only_entry();
    const json reply = rig.toggle();

    // A failed dictation answers with the bare message. The state payload goes to the events and
    // to the remembered outcome.
    EXPECT_EQ(reply, json({{"ok", false}, {"error", c.message}}));
    const json payload = error_state(c.message);
    EXPECT_EQ(rig.core->last_outcome(), with_at(payload, rig.core->last_outcome()));
    // The four events are recording, busy, error and idle, so the error sits at index 2, the place
    // where a success has its done event.
    ASSERT_TRUE(rig.bridge->wait_for_states(4));
    const auto states = rig.states();
    EXPECT_EQ(states[1], state("busy"));
    EXPECT_EQ(states[2], payload);
    expect_idle_after(*rig.bridge, 2, 150ms);
    expect_back_to_idle(*rig.core);
    EXPECT_EQ(rig.fakes->transcribe_calls.size(), c.transcribed ? 1u : 0u);

    expected.status = HistoryStatus::failed;
    expected.error = c.message;
    if (c.expected_entry) {
      c.expected_entry(expected);
    }
    EXPECT_EQ(rig.only_entry(), expected);
    // Only the stream failure contains these words. The log line has to end right after them,
    // without the sentence about History that the message adds for the user.
    if (c.message.find("server died") != std::string::npos) {
      EXPECT_THAT(rig.setup_log(),
                  HasSubstr("the microphone stream failed mid-recording: server died\n"));
    }
  }
}

// Covers a start that gets as far as creating its entry and is then turned down by the recorder.
// The entry is not withdrawn but marked as failed, and the error event is followed by idle, with
// no recording or busy event in between.
TEST(Dictation, AStartTheRecorderRefusesFailsItsEntryAndShowsTheError) {
  const std::string refused = "no microphone found — is one connected and allowed?";
  CoreRig rig;
  rig.recorder.script([&](auto& s) { s.starts.push_back(make_error(refused)); });
  // An outcome with a recognisable time, set beforehand so that any overwriting by the failed
  // start would show.
  const json earlier = {{"phase", "done"}, {"atMs", 5}};
  rig.core->set_last_outcome(earlier);

  EXPECT_EQ(rig.toggle(), json({{"ok", false}, {"error", refused}}));

  Entry entry = rig.only_entry();
  EXPECT_EQ(entry.status, HistoryStatus::failed);
  EXPECT_EQ(entry.error, refused);
  EXPECT_EQ(entry.audio, entry.id + ".wav");
  EXPECT_EQ(rig.core->started_ms.load(), 0u);
  EXPECT_EQ(rig.core->last_outcome(), earlier);  // a failed start is not an outcome
  ASSERT_TRUE(rig.bridge->wait_for_states(2));
  EXPECT_EQ(rig.states()[0], error_state(refused));
  expect_idle_after(*rig.bridge, 0, 150ms);
  expect_back_to_idle(*rig.core);
  // The start cue is heard even though the recorder refuses. No stop cue follows, and the recorder
  // is not told to stop what never began.
  EXPECT_THAT(rig.fakes->cues, ElementsAre("start"));
  EXPECT_THAT(rig.recorder.log(), ElementsAre("start"));
}

// A history that is there but cannot be read (here a link that loops; in the field, no file
// handles left) must not be taken for an empty one: the start's save would replace it.
TEST(Dictation, AStartRefusesWhenTheHistoryCannotBeRead) {
  CoreRig rig;
  const fs::path file = history_file_path();
  fs::create_directories(file.parent_path());
  // The link's target is its own name in the same folder, so following it leads back to itself and
  // opening it gives the error for too many levels of links. The folder must exist before the link
  // can be made.
  fs::create_symlink(file.filename(), file);

  const json answer = rig.toggle();
  EXPECT_EQ(answer.value("ok", true), false);
  EXPECT_THAT(answer.value("error", ""),
              ::testing::StartsWith("history.json could not be read: Too many levels of symbolic "
                                    "links — nothing was changed; try again"));
  // is_symlink looks at the link without following it. It would be false if a save had renamed a
  // new file over it.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_THAT(rig.recorder.log(), IsEmpty());
  ASSERT_TRUE(rig.bridge->wait_for_states(1));
  EXPECT_EQ(rig.states()[0], error_state(answer.at("error")));
  expect_back_to_idle(*rig.core);
}

// A history save that fails (here a folder in the way; in the field a full disk or no file
// handles left) loses no edit and is not silent: the dictation goes on, says it is not in
// History, and the next dictation's start saves what was kept, so the entry neither stays
// "recording" nor goes missing for the rest of the run.
TEST(Dictation, EditsThatCouldNotBeSavedAreSavedByTheNextStart) {
  // In the first round a folder sits where the history file belongs from the start, so each save
  // gets as far as the rename and fails to commit. In the second the folder takes the temporary
  // file's place after the start has saved, so the later saves cannot even write.
  for (const bool first_save_fails : {true, false}) {
    SCOPED_TRACE(first_save_fails ? "no save at all" : "only the start's save");
    CoreRig rig;
    const fs::path file = history_file_path();
    rig.recorder.script([](auto& s) { s.recording = recording_of(3400); });
    const fs::path obstacle = first_save_fails ? file : fs::path(file.string() + ".tmp");
    if (first_save_fails) {
      fs::create_directories(obstacle);
    }
    CapturedStderr err;
    EXPECT_EQ(rig.toggle(), json({{"ok", true}, {"phase", "recording"}}));
    // In the first round the folder is already there and this does nothing. In the second it must
    // come after the first toggle, so that the start's own save goes through.
    fs::create_directories(obstacle);
    const json reply = rig.toggle();
    const std::string log = err.take();
    const std::string failure =
        first_save_fails ? "commit history: Is a directory" : "write history: Is a directory";
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply.at("state").value("historyError", ""), failure);
    EXPECT_EQ(rig.core->last_outcome().value("historyError", ""), failure);
    EXPECT_THAT(log, HasSubstr("[quillet] this dictation is not in History: " + failure + "\n"));
    // After a failed commit the temporary file must not be left behind. In the second round the
    // path exists because it is the obstacle itself.
    EXPECT_EQ(fs::exists(file.string() + ".tmp"), !first_save_fails);

    // With the way clear, the next start writes what was kept together with its own new entry. In
    // the first round that includes the creation of the old entry, which had not reached the disk
    // at all.
    fs::remove_all(obstacle);
    EXPECT_EQ(rig.toggle(), json({{"ok", true}, {"phase", "recording"}}));
    const std::vector<Entry> entries = load_history();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].status, HistoryStatus::done);
    EXPECT_EQ(entries[0].text, "hello world");
    EXPECT_EQ(entries[0].delivered, "pasted");
    EXPECT_EQ(entries[1].status, HistoryStatus::recording);
    EXPECT_EQ(rig.toggle().value("ok", false), true);
    EXPECT_EQ(load_history()[1].status, HistoryStatus::done);
    // The saves work again, so the outcome of the second dictation must not repeat the earlier
    // failure.
    EXPECT_FALSE(rig.core->last_outcome().contains("historyError"));
  }
}

// An entry whose creation could not be saved goes in by its time, not after newer entries:
// pruning takes the last ones for the newest.
TEST(Dictation, AKeptCreationTakesItsPlaceInTimeOrder) {
  CoreRig rig;
  std::lock_guard lock(HISTORY_LOCK);
  // Id and recording name are made from the time, so the place of an entry in the list can be read
  // from its id.
  const auto entry = [](std::uint64_t at) {
    return Entry{.id = std::to_string(at),
                 .atMs = at,
                 .status = HistoryStatus::done,
                 .text = "said",
                 .audio = std::to_string(at) + ".wav"};
  };
  // Handing over an error makes the creation of entry 200 a kept edit, which the replay below then
  // applies to a list that lacks it.
  settle_unsaved(make_error("write history: No space left on device"), entry(200));
  std::vector<Entry> entries = {entry(100), entry(300)};
  replay_unsaved(entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "100");
  EXPECT_EQ(entries[1].id, "200");
  EXPECT_EQ(entries[2].id, "300");
  // Keeping one recording spares the last entry in the list. Had 200 been appended behind 300, it
  // would have kept its recording and the newest entry would have lost its own.
  prune_history(entries, 1);
  EXPECT_EQ(entries[2].audio, "300.wav");  // the newest keeps its recording
  EXPECT_FALSE(entries[1].audio);
  // A success settles the kept edit, so it is not left over for a later replay. These functions
  // take no rig, so what they keep is not tied to this one.
  settle_unsaved(Status{});
}

TEST(Dictation, RefusalsChangeNothing) {
  // phase is the one the program is put into before the operation; none leaves it idle.
  struct Case {
    std::string name;
    std::optional<Phase> phase;
    std::function<asio::awaitable<json>(CoreHandle)> operation;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a start while recording", Phase::recording, start_dictation, "not idle"},
      {"a start while transcribing", Phase::transcribing, start_dictation, "not idle"},
      {"a stop while idle", std::nullopt, stop_and_deliver, "not recording"},
      {"a stop while transcribing", Phase::transcribing, stop_and_deliver, "not recording"},
      {"a toggle while a transcription makes progress", Phase::transcribing, toggle_dictation,
       "still transcribing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    if (c.phase) {
      // Sets the phase alone, with no recording or transcription behind it. Any entry, recorder
      // command or event found afterwards must therefore come from the refused operation.
      rig.core->set_phase(*c.phase);
    }
    EXPECT_EQ(rig.run(c.operation(rig.core)), json({{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(rig.core->phase(), c.phase.value_or(Phase::idle));
    EXPECT_THAT(rig.history(), IsEmpty());
    EXPECT_THAT(rig.recorder.log(), IsEmpty());
    // Waits until a delayed idle would have come, because a refusal that scheduled one would
    // otherwise go unnoticed.
    EXPECT_THAT(rig.states_once_every_idle_is_due(), IsEmpty());
  }
}

// A recovery while the dictation waits for the engine, the clean-up or the delivery: the
// dictation yields at its next guard and leaves everything as the recovery left it.
TEST(Dictation, ARecoveryDuringTheWorkSupersedesTheDictation) {
  struct Case {
    std::string name;
    // A pointer to one of the gate members of Fakes. It chooses the step at which the dictation is
    // held while the recovery runs.
    std::shared_ptr<Gate> Fakes::*gate;
    std::string line;
    std::function<void(Entry&)> entry;  // what the entry ends as, beyond its recording state
  };
  const std::vector<Case> cases{
      {"while the engine runs", &Fakes::transcribe_gate,
       "[quillet] a transcription outlived a recovery — discarding its result\n",
       [](Entry& e) {
         // The transcript that arrives after the recovery is dropped, so the entry keeps an empty
         // text beside its error.
         e.status = HistoryStatus::failed;
         e.error = std::string(INTERRUPTED_BY_RESET);
       }},
      {"while the clean-up runs", &Fakes::cleanup_gate,
       "[quillet] a recovery pre-empted this dictation during cleanup — delivering nothing\n",
       [](Entry& e) {
         // The transcript was stored before the clean-up began, so the recovery finds a done
         // entry. The cleaned text comes back after the recovery and is still stored; what is left
         // out is the delivery.
         e.status = HistoryStatus::done;  // a done entry keeps its status through a reset
         e.text = "hello world";
         e.textNormalized = "Hello, world.";
       }},
      {"while the text is delivered", &Fakes::deliver_gate,
       "[quillet] a recovery pre-empted this dictation — leaving its state alone\n",
       [](Entry& e) {
         // The delivery was already under way and finishes once the gate opens. The entry
         // therefore records the word, although the caller is told that the dictation was
         // superseded.
         e.status = HistoryStatus::done;
         e.text = "hello world";
         e.textNormalized = "Hello, world.";
         e.delivered = "pasted";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.recorder.script([](auto& s) { s.recording = recording_of(3400); });
    rig.fakes->cleaned.push_back("Hello, world.");
    auto gate = std::make_shared<Gate>();
    (*rig.fakes).*c.gate = gate;
    ASSERT_EQ(rig.toggle().at("ok"), true);
    Entry expected = rig.only_entry();
    expected.seconds = 3;

    CapturedStderr err;
    // Spawned rather than run, because the stop has to hang inside a fake while the recovery runs.
    // Waiting for the arrival makes sure the dictation has reached the chosen step.
    auto stop = rig.spawn(stop_and_deliver(rig.core));
    ASSERT_TRUE(gate->wait_arrived());
    // The recovery runs to its end before the gate opens, so the dictation resumes in a program
    // that has already been reset. Opening the gate first would let the two race.
    const json reset = rig.run(recover_now(rig.core));
    gate->open();
    EXPECT_EQ(stop.get(), json({{"ok", false}, {"error", "superseded by a recovery"}}));
    EXPECT_THAT(err.take(), HasSubstr(c.line));

    EXPECT_EQ(reset.at("wasPhase"), "transcribing");
    // The recording had already stopped when the recovery came, so there was no microphone to
    // release.
    EXPECT_EQ(reset.at("microphoneReleased"), false);
    c.entry(expected);
    EXPECT_EQ(rig.only_entry(), expected);
    EXPECT_EQ(rig.core->last_outcome(), json(nullptr));
    EXPECT_EQ(rig.core->phase(), Phase::idle);
    // The recovery's idle is the last thing the widget hears of this dictation.
    const std::vector<json> states = rig.states_once_every_idle_is_due();
    // Recording, busy and the recovery's idle. A fourth event would be the superseded dictation
    // reporting a result or an idle of its own.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states.back(), state("idle"));
    EXPECT_EQ(rig.fakes->deliver_calls.size(), c.gate == &Fakes::deliver_gate ? 1u : 0u);
  }
}

// ------------------------------------------------------------------------------------------------
// A stop or a recovery that arrives while a start is still waiting for the recorder.

TEST(Dictation, AStopWaitsForTheStartItFollows) {
  CoreRig rig;
  // Holds the recorder inside its start command, so the second toggle arrives while the first is
  // unfinished.
  auto gate = std::make_shared<Gate>();
  rig.recorder.script([&](auto& s) { s.start_gate = gate; });

  auto start = rig.spawn(toggle_dictation(rig.core));
  ASSERT_TRUE(gate->wait_arrived());
  auto stop = rig.spawn(toggle_dictation(rig.core));
  // Without this wait the gate might open before the second toggle has queued up behind the start,
  // and the test would pass without any overlap.
  ASSERT_TRUE(wait_for_start_waiters(*rig.core));
  EXPECT_THAT(rig.states(), IsEmpty());  // no busy before the recording was announced
  EXPECT_THAT(rig.recorder.log(), ElementsAre("start"));
  gate->open();

  EXPECT_EQ(start.get(), json({{"ok", true}, {"phase", "recording"}}));
  EXPECT_EQ(stop.get().at("ok"), true);
  const auto states = rig.states();
  // A lower bound, since the delayed idle may or may not have come by now. Only the first three
  // events are compared.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0].at("phase"), "recording");
  EXPECT_EQ(states[1], state("busy"));
  EXPECT_EQ(states[2].at("phase"), "done");
  EXPECT_EQ(rig.only_entry().status, HistoryStatus::done);
  EXPECT_THAT(rig.recorder.log(), ElementsAre("start", "stop"));
}

// Here the start fails after the gate opens. The waiting stop must look at the phase again when it
// wakes, find the program idle and refuse, without sending a busy event or a stop command.
TEST(Dictation, AStopWaitingForAStartThatFailsHasNothingToStop) {
  CoreRig rig;
  auto gate = std::make_shared<Gate>();
  rig.recorder.script([&](auto& s) {
    s.start_gate = gate;
    s.starts.push_back(make_error("microphone config: busy"));
  });

  auto start = rig.spawn(toggle_dictation(rig.core));
  ASSERT_TRUE(gate->wait_arrived());
  auto stop = rig.spawn(toggle_dictation(rig.core));
  ASSERT_TRUE(wait_for_start_waiters(*rig.core));
  gate->open();

  EXPECT_EQ(start.get(), json({{"ok", false}, {"error", "microphone config: busy"}}));
  EXPECT_EQ(stop.get(), json({{"ok", false}, {"error", "not recording"}}));
  EXPECT_EQ(rig.only_entry().status, HistoryStatus::failed);
  ASSERT_TRUE(rig.bridge->wait_for_states(2));
  EXPECT_THAT(rig.states(), ElementsAre(error_state("microphone config: busy"), state("idle")));
  EXPECT_THAT(rig.recorder.log(), ElementsAre("start"));
}

// The recovery has to wait for the start to settle, and its answer then depends on how that went:
// wasPhase is recording with the microphone released, or idle with nothing to release. The entry
// ends as failed either way, with the reset's error or the recorder's.
TEST(Dictation, ARecoveryWaitsForTheStartItFollows) {
  const std::string refused = "microphone config: busy";
  struct Case {
    std::string name;
    bool start_fails;
    json reset;
    HistoryStatus status;
    std::string error;
    std::vector<json> states;
  };
  const std::vector<Case> cases{
      {"the start succeeds: the recording is ended and its entry marked",
       false,
       {{"microphoneReleased", true},
        {"ok", true},
        {"stuckForSeconds", nullptr},
        {"wasPhase", "recording"}},
       HistoryStatus::failed,
       std::string(INTERRUPTED_BY_RESET),
       {state("recording"), state("idle")}},
      {"the start fails: the recovery finds the program idle",
       true,
       {{"microphoneReleased", false},
        {"ok", true},
        {"stuckForSeconds", nullptr},
        {"wasPhase", "idle"}},
       HistoryStatus::failed,
       refused,
       {error_state(refused), state("idle")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    auto gate = std::make_shared<Gate>();
    rig.recorder.script([&](auto& s) {
      s.start_gate = gate;
      if (c.start_fails) {
        s.starts.push_back(make_error(refused));
      }
    });

    auto start = rig.spawn(start_dictation(rig.core));
    ASSERT_TRUE(gate->wait_arrived());
    auto reset = rig.spawn(recover_now(rig.core));
    ASSERT_TRUE(wait_for_start_waiters(*rig.core));
    gate->open();

    EXPECT_EQ(start.get().at("ok"), !c.start_fails);
    EXPECT_EQ(reset.get(), c.reset);
    const Entry entry = rig.only_entry();
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.error, c.error);
    ASSERT_GE(rig.states().size(), 2u);
    // Only the phase is compared here, because the real recording event also carries startedMs.
    EXPECT_EQ(rig.states()[0].at("phase"), c.states[0].at("phase"));
    EXPECT_EQ(rig.states()[1], c.states[1]);
    expect_back_to_idle(*rig.core);
  }
}

// The entry and recording in use are known from the moment the entry exists, so that deleting
// or clearing history entries can leave them alone.
TEST(Dictation, TheEntryInFlightIsKnownWhileTheDictationUsesIt) {
  CoreRig rig;
  std::optional<InFlightEntry> at_start;
  // Runs when the recorder is told to start, which shows that the entry is already registered by
  // then. If the hook did not run, at_start would stay empty and the comparison would fail.
  rig.recorder.on_start = [&](const fs::path&) { at_start = rig.core->in_flight(); };

  rig.toggle();
  const Entry entry = rig.only_entry();
  const InFlightEntry expected{entry.id, entry.id + ".wav"};
  EXPECT_EQ(at_start, expected);
  EXPECT_EQ(rig.core->recording_in_use(), entry.id + ".wav");
  rig.toggle();
  EXPECT_EQ(rig.fakes->transcribe_calls.at(0).in_use, entry.id + ".wav");
  EXPECT_EQ(rig.core->in_flight(), std::nullopt);
  EXPECT_EQ(rig.core->recording_in_use(), std::nullopt);
}

// ------------------------------------------------------------------------------------------------

TEST(Dictation, TheStartPrunesWithTheSavedKeepCountRaisedToTen) {
  CoreRig rig(Settings{}, {});
  // The live settings say 100 and the saved file says 3. With the live value all recordings would
  // stay, and with a plain 3 only three; the ten that are expected prove both the source and the
  // lower limit.
  rig.core->write_settings([](Settings& s) { s.keepAudioCount = 100; });  // not consulted
  Settings saved;
  saved.keepAudioCount = 3;
  ASSERT_TRUE(save_settings(saved));
  std::vector<Entry> entries;
  fs::create_directories(rig.audio_dir());
  for (int i = 1; i <= 12; ++i) {
    Entry e;
    e.id = std::to_string(i);
    e.atMs = static_cast<std::uint64_t>(i);
    e.status = HistoryStatus::done;
    e.text = "entry " + e.id;
    e.audio = e.id + ".wav";
    // The files must really exist, so that the check below can tell a recording that was deleted
    // from one that was merely dropped from its entry.
    testkit::write_file(rig.audio_dir() / *e.audio, "RIFF");
    entries.push_back(e);
  }
  {
    std::lock_guard lock(HISTORY_LOCK);
    ASSERT_TRUE(save_history(entries));
  }

  rig.run(start_dictation(rig.core));

  // Of the 13 entries the newest 10 keep their recordings: the 3 oldest lose theirs.
  const auto after = rig.history();
  ASSERT_EQ(after.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(after[i].id);
    // The new entry counts towards the ten, so index 3, which is entry "4", is the oldest that
    // keeps its recording. Field and file are checked together so that neither is left without the
    // other.
    EXPECT_EQ(after[i].audio.has_value(), i >= 3);
    EXPECT_EQ(fs::exists(rig.audio_dir() / (after[i].id + ".wav")), i >= 3);
  }
  EXPECT_EQ(after.back().status, HistoryStatus::recording);
}

// With the clock at -5000 ms, a plain conversion to an unsigned number would give
// 18446744073709546616. The times, and the id made from them, must be 0 instead.
TEST(Dictation, AClockBefore1970GivesZeroTimes) {
  CoreRig rig(Settings{}, [](CoreOptions& o) {
    o.clocks.wall = [] { return platform::WallTime(-std::chrono::seconds(5)); };
  });
  rig.toggle();
  EXPECT_EQ(rig.only_entry().id, "0");
  EXPECT_EQ(rig.only_entry().atMs, 0u);
  EXPECT_EQ(rig.states().at(0), json({{"phase", "recording"}, {"startedMs", 0}}));
  rig.toggle();
  EXPECT_EQ(rig.core->last_outcome().at("atMs"), 0);
}

TEST(Dictation, TheMicrophoneChoiceComesFromTheLiveSettings) {
  // If either setting is present there is a choice, and the absent one becomes an empty string in
  // it. With both absent no choice is passed to the recorder at all.
  struct Case {
    std::optional<std::string> id, label;
    std::optional<MicrophoneChoice> choice;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "Desk Mic", MicrophoneChoice{"", "Desk Mic"}},
      {"alsa_input.usb", std::nullopt, MicrophoneChoice{"alsa_input.usb", ""}},
      {"alsa_input.usb", "Desk Mic", MicrophoneChoice{"alsa_input.usb", "Desk Mic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.value_or("-") + " / " + c.id.value_or("-"));
    CoreRig rig;
    // Changed after the rig was built, so the choice has to be read when the recording starts.
    rig.core->write_settings([&](Settings& s) {
      s.inputDeviceId = c.id;
      s.inputDeviceLabel = c.label;
    });
    rig.toggle();
    ASSERT_EQ(rig.recorder.starts().size(), 1u);
    const auto mic = rig.recorder.starts()[0].second;
    ASSERT_EQ(mic.has_value(), c.choice.has_value());
    if (mic) {
      EXPECT_EQ(mic->id, c.choice->id);
      EXPECT_EQ(mic->label, c.choice->label);
    }
  }
}

// The clean-up gets the settings as they were when the recording stopped, and the mode as it is
// when the clean-up starts.
TEST(Dictation, TheCleanUpSeesTheSnapshotAndTheLiveMode) {
  Settings settings;
  settings.cleanup = CleanupTier::lite;
  settings.soundCues = false;
  CoreRig rig(settings);
  auto gate = std::make_shared<Gate>();
  // Holds the engine after the stop has taken its copy of the settings and before the clean-up
  // begins. The change from lite to pro falls into that gap, so the two modes noted by the fake
  // must differ.
  rig.fakes->transcribe_gate = gate;
  rig.toggle();
  auto stop = rig.spawn(stop_and_deliver(rig.core));
  ASSERT_TRUE(gate->wait_arrived());
  rig.core->write_settings([](Settings& s) { s.cleanup = CleanupTier::pro; });
  gate->open();
  EXPECT_EQ(stop.get().at("ok"), true);

  ASSERT_EQ(rig.fakes->cleanup_calls.size(), 1u);
  EXPECT_EQ(rig.fakes->cleanup_calls[0].raw, "hello world");
  EXPECT_EQ(rig.fakes->cleanup_calls[0].snapshot_mode, CleanupTier::lite);
  EXPECT_EQ(rig.fakes->cleanup_calls[0].live_mode, CleanupTier::pro);
  EXPECT_THAT(rig.fakes->cues, IsEmpty());
}

}  // namespace
}  // namespace quillet::coretest
