// The history window's commands on a real history file and audio folder, with the engine,
// clean-up and delivery faked at the core's seams.

#include "core/history_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio_signal.h"
#include "core_rig.h"
#include "history/app_handle.h"
#include "history/history_format.h"
#include "history/history_store.h"
#include "x11_rig.h"

namespace quillet::coretest {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// 2026-03-07 09:15:30.123 UTC.
constexpr std::uint64_t AT_MS = 1772874930123;
// The file name an export gives for AT_MS in UTC. The seconds are dropped, so exports within one
// minute ask for the same name.
constexpr char STEM[] = "quillet-2026-03-07-0915";

// The id doubles as the start time, so it must be a number, or stoull throws. Naming a recording
// does not create one: a test that needs the file calls record() as well. The delivered word is
// preset so that later changes to it would show.
Entry entry_of(std::string id, HistoryStatus status, std::string text,
               std::optional<std::string> cleaned = std::nullopt) {
  Entry entry;
  entry.id = id;
  entry.atMs = std::stoull(id);
  entry.status = status;
  entry.seconds = 4;
  entry.text = std::move(text);
  entry.textNormalized = std::move(cleaned);
  entry.delivered = "pasted";
  entry.audio = id + ".wav";
  return entry;
}

// An ASSERT leaves only the function it stands in, which must return void. After a failed save the
// calling test therefore goes on, though it is marked as failed.
void seed(const std::vector<Entry>& entries) {
  std::lock_guard lock(HISTORY_LOCK);
  ASSERT_TRUE(save_history(entries));
}

// With the error code a folder that does not exist gives an empty list instead of an exception.
// The order of the names is unspecified, so the callers compare without regard to it.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

class HistoryCommands : public ::testing::Test {
 protected:
  // Most of these values come back in the checks: the engine must be asked with this model,
  // language, vocabulary and vad, and a delivery must have restore off and shift on. The audio
  // folder is made here because the tests put files into it before any dictation has run.
  HistoryCommands() {
    Settings settings;
    settings.model = "small.en";
    settings.language = "de";
    settings.vocabulary = "Quillet";
    settings.vad = false;
    settings.cleanup = CleanupTier::lite;
    settings.restoreClipboard = false;
    settings.pasteCombo = "ctrl-shift-v";
    rig.emplace(settings);
    fs::create_directories(rig->audio_dir());
  }

  // A valid recording of a few samples, with its header already right.
  fs::path record(const std::string& name) {
    const fs::path path = rig->audio_dir() / name;
    // Eight samples, the number the export test counts again after the header has been mended.
    const std::vector<std::int16_t> samples = {1, -2, 3, -4, 5, -6, 7, -8};
    testkit::write_wav(path, 16000, 1, samples);
    return path;
  }

  // Reads the file anew on each call, so it shows what was saved and not what is held in memory.
  // An entry that is gone gives nullopt.
  std::optional<Entry> entry(const std::string& id) {
    for (Entry& e : load_history()) {
      if (e.id == id) {
        return e;
      }
    }
    return std::nullopt;
  }

  // "ql-history" as the windows get it: through the process's one app handle.
  static std::size_t history_events() {
    // The handle belongs to the process, so the bridge is set once, on the first call, and stays
    // for the later tests. Events sent before that are not seen and the count runs on, so callers
    // compare differences instead of totals.
    static const auto windows = [] {
      auto bridge = std::make_shared<testkit::RecordingAppBridge>();
      APP_HANDLE.set(bridge);
      return bridge;
    }();
    std::size_t n = 0;
    for (const auto& e : windows->emitted()) {
      // Counts only events addressed to every window; one sent to a single target does not
      // qualify.
      n += e.event == "ql-history" && e.target == "*" ? 1 : 0;
    }
    return n;
  }

  // Copying again and retrying answer failures as plain JSON with ok set to false. Reveal and
  // export below return a Result instead, whose error is the rejection.
  json deliver(const std::string& id, bool paste, bool raw) {
    return rig->run(deliver_history_entry(rig->core, id, paste, raw));
  }
  json retry(const std::string& id) { return rig->run(retry_history_entry(rig->core, id)); }
  Result<json> reveal(const std::string& id) {
    return rig->rt.block_on(history_reveal(rig->core, id));
  }
  Result<json> export_entry(const std::string& id) {
    return rig->rt.block_on(history_export(rig->core, id));
  }

  // Optional because the rig can be built only after the settings have been filled in. Derived
  // fixtures may use it in their member initialisers, since the base constructor has finished by
  // then.
  std::optional<CoreRig> rig;
};

// ---- listing ----------------------------------------------------------------------------------

TEST_F(HistoryCommands, ListsNewestFirstInFieldOrderWithAudioFromTheDisk) {
  Entry older = entry_of("1000", HistoryStatus::done, "first", "First.");
  Entry newer = entry_of("2000", HistoryStatus::failed, "");
  newer.error = "boom";
  seed({older, newer});
  record("1000.wav");

  // The ordered variant keeps the order in which fields were inserted, where plain json sorts its
  // keys. The order checks below depend on it.
  const nlohmann::ordered_json list = get_history();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "2000");
  // The entry names 2000.wav but no such file was written, so the flag has to come from a look at
  // the disk.
  EXPECT_EQ(list[0].at("hasAudio"), false);
  EXPECT_EQ(list[1].at("hasAudio"), true);
  // The seeded entry did not carry the flag, so it is set here before the comparison. Comparing
  // the dumped text instead of the values makes the field order count as well.
  older.hasAudio = true;
  EXPECT_EQ(list[1].dump(), entry_to_json(older).dump());
  EXPECT_EQ(list[1].dump().substr(0, 20), R"({"id":"1000","atMs":)");
}

// ---- copy / paste again -----------------------------------------------------------------------

TEST_F(HistoryCommands, DeliversTheRightTextWithTheLiveDeliveryOptions) {
  // These entries cover the choice of text: both texts, raw only, cleaned without raw, and a
  // cleaned text that is present but empty.
  seed({entry_of("1000", HistoryStatus::done, "raw words", "Clean words."),
        entry_of("2000", HistoryStatus::done, "only raw"),
        entry_of("3000", HistoryStatus::failed, "", "Cleaned without raw."),
        entry_of("5000", HistoryStatus::done, "said this", "")});
  struct Case {
    std::string id;
    bool paste, raw;
    json reply;
    // None means the request is refused, and then the delivery must not have been called.
    std::optional<std::string> delivered_text;
  };
  // The word in a reply is whatever the delivery gave back. The fake answers "pasted" by default,
  // even for the requests that only copy. Entry 3000 is refused although it has a cleaned text,
  // because the raw transcript is what counts as having one.
  const std::vector<Case> cases = {
      {"1000", true, false, {{"delivered", "pasted"}, {"ok", true}}, "Clean words."},
      {"1000", true, true, {{"delivered", "pasted"}, {"ok", true}}, "raw words"},
      {"2000", false, false, {{"delivered", "pasted"}, {"ok", true}}, "only raw"},
      // The page shows the transcript when the cleaned text is empty; that is what is copied.
      {"5000", false, false, {{"delivered", "pasted"}, {"ok", true}}, "said this"},
      {"3000", true, false, {{"error", "this entry has no transcript yet"}, {"ok", false}}, {}},
      {"4000", true, false, {{"error", "no such history entry"}, {"ok", false}}, {}},
      {"../x", true, false, {{"error", "no such history entry"}, {"ok", false}}, {}},
  };
  for (const Case& c : cases) {
    // The cases share one rig and its list of calls keeps growing, so each case checks for exactly
    // one more call, or for none.
    const std::size_t calls_before = rig->fakes->deliver_calls.size();
    EXPECT_EQ(deliver(c.id, c.paste, c.raw), c.reply) << c.id;
    // Taken only after the command has returned, and held while the list of calls is read.
    std::lock_guard lock(rig->fakes->mutex);
    if (!c.delivered_text) {
      EXPECT_EQ(rig->fakes->deliver_calls.size(), calls_before) << c.id;
      continue;
    }
    ASSERT_EQ(rig->fakes->deliver_calls.size(), calls_before + 1) << c.id;
    const auto& call = rig->fakes->deliver_calls.back();
    EXPECT_EQ(call.text, *c.delivered_text);
    EXPECT_EQ(call.paste, c.paste);
    EXPECT_FALSE(call.restore);
    EXPECT_TRUE(call.shift);
  }
  // The entries keep what their own dictation delivered.
  EXPECT_EQ(entry("2000")->delivered, "pasted");
}

TEST_F(HistoryCommands, ADeliveryFailureIsAnAnswerNotARejection) {
  seed({entry_of("1000", HistoryStatus::done, "words")});
  // Two scripted answers, used up in order: the first delivery fails and the second succeeds,
  // which shows that a failure does not stand in the way of another attempt.
  rig->fakes->deliveries.push_back(make_error("clipboard: it is held"));
  rig->fakes->deliveries.push_back(std::string("copied"));
  EXPECT_EQ(deliver("1000", true, false),
            json({{"error", "clipboard: it is held"}, {"ok", false}}));
  EXPECT_EQ(deliver("1000", true, false), json({{"delivered", "copied"}, {"ok", true}}));
}

// ---- transcribe again -------------------------------------------------------------------------

TEST_F(HistoryCommands, RetryWritesEachOutcomeIntoTheEntry) {
  // before is the entry as seeded, and the fields after reply are what it must hold afterwards.
  struct Case {
    std::string name;
    Entry before;
    Result<std::string> transcript;
    std::optional<std::string> cleaned;
    json reply;
    HistoryStatus status;
    std::string text;
    std::optional<std::string> text_normalized, error;
  };
  // Starts with an error from an earlier run, so that the successful retry can be seen to remove
  // it.
  Entry failed = entry_of("2000", HistoryStatus::failed, "");
  failed.error = "interrupted by a reset — press Retry";
  // A new transcript replaces the text and takes the old cleaned text away with it, even when the
  // clean-up gives nothing: "Old." must not stay beside " new words ". A retry that fails or hears
  // nothing keeps both texts and changes only status and error. The reply carries the cleaned text
  // if there is one, otherwise the raw text with its spaces.
  const std::vector<Case> cases = {
      {"done with a cleaned text, clean-up gives none",
       entry_of("1000", HistoryStatus::done, "old", "Old."),
       std::string(" new words "),
       std::nullopt,
       {{"ok", true}, {"text", " new words "}},
       HistoryStatus::done,
       " new words ",
       std::nullopt,
       std::nullopt},
      {"failed, then heard",
       failed,
       std::string("hello"),
       std::string("Hello."),
       {{"ok", true}, {"text", "Hello."}},
       HistoryStatus::done,
       "hello",
       "Hello.",
       std::nullopt},
      {"nothing heard: the engine's text for a recording of blank markers",
       entry_of("3000", HistoryStatus::done, "kept", "Kept."),
       std::string(""),
       std::nullopt,
       {{"error", "still heard nothing in this recording"}, {"ok", false}},
       HistoryStatus::failed,
       "kept",
       "Kept.",
       "still heard nothing in this recording"},
      {"nothing heard: a blank marker the engine's one pass joined from two pieces",
       entry_of("3500", HistoryStatus::done, "kept"),
       std::string("[BLANK_AUDIO]"),
       std::nullopt,
       {{"error", "still heard nothing in this recording"}, {"ok", false}},
       HistoryStatus::failed,
       "kept",
       std::nullopt,
       "still heard nothing in this recording"},
      {"engine error",
       entry_of("4000", HistoryStatus::done, "kept"),
       make_error("the model file is damaged"),
       std::nullopt,
       {{"error", "the model file is damaged"}, {"ok", false}},
       HistoryStatus::failed,
       "kept",
       std::nullopt,
       "the model file is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole history, so each case starts from a single entry although the rig is
    // shared.
    seed({c.before});
    record(*c.before.audio);
    {
      std::lock_guard lock(rig->fakes->mutex);
      // Assigned rather than appended, and the call lists are emptied, so that nothing from the
      // case before counts in this one.
      rig->fakes->transcripts = {c.transcript};
      rig->fakes->cleaned = {c.cleaned};
      rig->fakes->transcribe_calls.clear();
      rig->fakes->cleanup_calls.clear();
    }
    EXPECT_EQ(retry(c.before.id), c.reply);
    const std::optional<Entry> after = entry(c.before.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, c.status);
    EXPECT_EQ(after->text, c.text);
    EXPECT_EQ(after->textNormalized, c.text_normalized);
    EXPECT_EQ(after->error, c.error);
    // A retry renews the transcript. What the first dictation delivered, its length and its
    // recording must stay as they were.
    EXPECT_EQ(after->delivered, c.before.delivered);
    EXPECT_EQ(after->seconds, c.before.seconds);
    EXPECT_EQ(after->audio, c.before.audio);

    std::lock_guard lock(rig->fakes->mutex);
    ASSERT_EQ(rig->fakes->transcribe_calls.size(), 1u);
    const auto& asked = rig->fakes->transcribe_calls[0];
    EXPECT_EQ(asked.wav, rig->audio_dir() / *c.before.audio);
    EXPECT_EQ(asked.model, "small.en");
    EXPECT_EQ(asked.language, "de");
    EXPECT_EQ(asked.vocabulary, "Quillet");
    EXPECT_FALSE(asked.vad);
    // The engine runs with the entry marked and its old error gone.
    ASSERT_EQ(asked.history.size(), 1u);
    EXPECT_EQ(asked.history[0].status, HistoryStatus::transcribing);
    EXPECT_EQ(asked.history[0].error, std::nullopt);
    // The clean-up is reached only with a transcript that has words, so the cases that end as
    // failed must not have called it.
    EXPECT_EQ(rig->fakes->cleanup_calls.size(), c.status == HistoryStatus::done ? 1u : 0u);
  }
  // Never the dictation's business.
  EXPECT_TRUE(rig->states().empty());
  expect_back_to_idle(*rig->core);
}

// Three ways to have no usable recording: none named, only a .raw file on disk, and a name that
// leads out of the audio folder. All get the same answer, and the refusal has to come before the
// entry is marked as transcribing.
TEST_F(HistoryCommands, RetryWithoutARecordingLeavesTheEntryAlone) {
  Entry pruned = entry_of("1000", HistoryStatus::done, "words");
  pruned.audio.reset();
  Entry raw_only = entry_of("2000", HistoryStatus::failed, "");
  Entry hostile = entry_of("3000", HistoryStatus::failed, "");
  hostile.audio = "../../victim.wav";
  seed({pruned, raw_only, hostile});
  testkit::write_file(rig->audio_dir() / "2000.raw", "raw samples");
  // The file that the third entry points to really exists, so its refusal has to rest on the name
  // and not on a missing file.
  testkit::write_file(rig->audio_dir().parent_path().parent_path() / "victim.wav", "RIFF");
  const std::string before = testkit::read_file(history_file_path());

  const json gone = {{"error", "the audio for this entry is no longer on disk"}, {"ok", false}};
  EXPECT_EQ(retry("1000"), gone);
  EXPECT_EQ(retry("2000"), gone);
  EXPECT_EQ(retry("3000"), gone);
  EXPECT_EQ(retry("9999"), json({{"error", "no such history entry"}, {"ok", false}}));
  EXPECT_EQ(retry("1/../../etc"), json({{"error", "no such history entry"}, {"ok", false}}));

  // Comparing the file's bytes also rules out a marking that was written and then taken back.
  EXPECT_EQ(testkit::read_file(history_file_path()), before);
  EXPECT_TRUE(rig->fakes->transcribe_calls.empty());
}

TEST_F(HistoryCommands, AnEntryDeletedDuringItsRetryStaysDeleted) {
  seed({entry_of("1000", HistoryStatus::failed, "")});
  record("1000.wav");
  // Holds the engine so that the delete falls into the middle of the retry.
  rig->fakes->transcribe_gate = std::make_shared<Gate>();
  runtime::Future<json> running = rig->spawn(retry_history_entry(rig->core, "1000"));
  ASSERT_TRUE(rig->fakes->transcribe_gate->wait_arrived());

  // Allowed while the engine runs, because a retry does not count as the dictation in flight.
  ASSERT_TRUE(history_delete(*rig->core, "1000"));
  rig->fakes->transcribe_gate->open();
  // The caller still gets the transcript, but the result must find no entry to go into. Saving it
  // as a new one would bring the deleted entry back.
  EXPECT_EQ(running.get(), json({{"ok", true}, {"text", "hello world"}}));
  EXPECT_TRUE(load_history().empty());
}

// ---- delete / clear ---------------------------------------------------------------------------

TEST_F(HistoryCommands, DeleteRemovesTheEntryWithItsRecordingAndRawSibling) {
  seed({entry_of("1000", HistoryStatus::done, "a"), entry_of("2000", HistoryStatus::done, "b")});
  record("1000.wav");
  record("2000.wav");
  // Deleting by id takes this sibling along although no entry names it. Clearing, in the next
  // test, leaves such files where they are.
  testkit::write_file(rig->audio_dir() / "1000.raw", "raw");

  const Result<json> deleted = history_delete(*rig->core, "1000");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, json(nullptr));
  ASSERT_EQ(load_history().size(), 1u);
  EXPECT_EQ(load_history()[0].id, "2000");
  EXPECT_THAT(names_in(rig->audio_dir()), UnorderedElementsAreArray({"2000.wav"}));

  // An unknown (or hostile) id still rewrites the file, so the windows reload.
  const std::size_t events = history_events();
  for (const char* id : {"1000", "../x", "1/../../etc"}) {
    EXPECT_TRUE(history_delete(*rig->core, id)) << id;
  }
  // One event for each of the three deletes, although none of them matched an entry: "1000" was
  // already gone.
  EXPECT_EQ(history_events(), events + 3);
  EXPECT_EQ(load_history().size(), 1u);
}

TEST_F(HistoryCommands, ClearEmptiesTheHistoryAndKeepsRawSiblings) {
  Entry hostile = entry_of("3000", HistoryStatus::done, "c");
  // Leads to the parent folder, where a file of that name is put below. Clearing must drop the
  // entry and still leave that file alone.
  hostile.audio = "../settings.wav";
  seed({entry_of("1000", HistoryStatus::done, "a"), entry_of("2000", HistoryStatus::failed, ""),
        hostile});
  record("1000.wav");
  record("2000.wav");
  testkit::write_file(rig->audio_dir() / "2000.raw", "raw");
  testkit::write_file(rig->audio_dir() / "notes.txt", "not ours");
  const fs::path outside = rig->audio_dir().parent_path() / "settings.wav";
  testkit::write_file(outside, "keep me");

  const Result<json> cleared = history_clear(*rig->core);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, json(nullptr));
  EXPECT_EQ(testkit::read_file(history_file_path()), "[]");
  // Only the recordings named by the entries go. The .raw file and the foreign text file are not
  // named by any entry and remain.
  EXPECT_THAT(names_in(rig->audio_dir()), UnorderedElementsAreArray({"2000.raw", "notes.txt"}));
  EXPECT_EQ(testkit::read_file(outside), "keep me");

  // Clearing an empty history succeeds as well and leaves the same empty list.
  EXPECT_TRUE(history_clear(*rig->core));
  EXPECT_EQ(testkit::read_file(history_file_path()), "[]");
}

TEST_F(HistoryCommands, AFailedSaveIsTheRejection) {
  seed({entry_of("1000", HistoryStatus::done, "a")});
  record("1000.wav");
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(history_file_path().string() + ".tmp");
  const Result<json> deleted = history_delete(*rig->core, "1000");
  // A failed save comes back as the error of the Result, not as an answer with ok set to false.
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error(), HasSubstr("write history: "));
  const Result<json> cleared = history_clear(*rig->core);
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error(), HasSubstr("write history: "));
}

// ---- the dictation in flight ------------------------------------------------------------------

TEST_F(HistoryCommands, TheDictationInFlightKeepsItsEntryAndRecording) {
  seed({entry_of("1000", HistoryStatus::done, "older")});
  record("1000.wav");
  ASSERT_EQ(rig->toggle(), json({{"ok", true}, {"phase", "recording"}}));
  // A copy taken during the recording. The core drops its own record when the dictation ends, but
  // the id is still needed for the last delete.
  const std::optional<InFlightEntry> in_flight = rig->core->in_flight();
  ASSERT_TRUE(in_flight);
  const fs::path wav = rig->audio_dir() / in_flight->audio;
  // Kept to show further down that none of the refused commands, nor the clearing, touched the
  // file being recorded.
  const std::string recorded = testkit::read_file(wav);

  const Result<json> deleted = history_delete(*rig->core, in_flight->id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), DELETE_IN_FLIGHT);
  EXPECT_EQ(retry(in_flight->id), json({{"error", RETRY_IN_FLIGHT}, {"ok", false}}));
  const fs::path downloads = rig->dirs.root() / "Downloads";
  fs::create_directories(downloads);
  // Called directly with the folder and the recording in use, so the refusal depends on the name
  // passed in and not on a lookup of the Downloads folder.
  const Result<std::string> exported =
      export_history_entry(in_flight->id, downloads, rig->core->recording_in_use());
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), EXPORT_IN_FLIGHT);
  EXPECT_TRUE(names_in(downloads).empty());

  // Clearing takes everything else.
  ASSERT_TRUE(history_clear(*rig->core));
  const std::vector<Entry> left = load_history();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, in_flight->id);
  EXPECT_EQ(left[0].status, HistoryStatus::recording);
  EXPECT_THAT(names_in(rig->audio_dir()), UnorderedElementsAreArray({in_flight->audio}));
  EXPECT_EQ(testkit::read_file(wav), recorded);
  EXPECT_TRUE(rig->fakes->transcribe_calls.empty());

  // The dictation ends as usual, and then its entry is everybody's.
  EXPECT_EQ(rig->toggle().at("ok"), true);
  EXPECT_EQ(load_history().at(0).text, "hello world");
  EXPECT_TRUE(history_delete(*rig->core, in_flight->id));
  EXPECT_TRUE(load_history().empty());
}

// ---- export -----------------------------------------------------------------------------------

class HistoryExport : public HistoryCommands {
 protected:
  // The time zone is fixed because the names are built from local time, and the expected ones are
  // in UTC.
  HistoryExport() : tz("TZ", "UTC") {
    fs::create_directories(downloads);
    // Names the test's own folder as Downloads, so the exports do not end up in the real one.
    testkit::write_file(rig->dirs.root() / "xdg-config" / "user-dirs.dirs",
                        "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
  }
  // Builds the answer expected from an export: the path of the .wav, then the suffixes of the text
  // files written beside it.
  std::string saved(const std::string& name, const std::string& tail = "") const {
    return "Saved " + (downloads / (name + ".wav")).string() + tail;
  }

  testkit::ScopedEnv tz;
  // Can use the rig because the base constructor has already built it, and is ready before this
  // fixture's constructor body makes the folder.
  fs::path downloads = rig->dirs.root() / "Downloads";
};

TEST_F(HistoryExport, ThreeExportsInOneMinuteTakeThreeNames) {
  const std::string id = std::to_string(AT_MS);
  seed({entry_of(id, HistoryStatus::done, "raw text", "Clean text.")});
  const std::string recording = testkit::read_file(record(id + ".wav"));

  std::vector<std::string> expected;
  // The same entry is exported three times. Each round finds the names of the round before taken,
  // so the stem gets -1 and then -2, and the three files of one export share one stem.
  for (const std::string& name :
       {std::string(STEM), std::string(STEM) + "-1", std::string(STEM) + "-2"}) {
    const Result<json> answer = export_entry(id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(saved(name, " + .txt + .cleaned.txt")));
    EXPECT_EQ(testkit::read_file(downloads / (name + ".wav")), recording);
    EXPECT_EQ(testkit::read_file(downloads / (name + ".txt")), "raw text");
    EXPECT_EQ(testkit::read_file(downloads / (name + ".cleaned.txt")), "Clean text.");
    for (const char* suffix : {".wav", ".txt", ".cleaned.txt"}) {
      expected.push_back(name + suffix);
    }
  }
  EXPECT_THAT(names_in(downloads), UnorderedElementsAreArray(expected));
}

TEST_F(HistoryExport, AnyOfTheThreeNamesTakenMovesToTheNextNumber) {
  const std::string id = std::to_string(AT_MS);
  seed({entry_of(id, HistoryStatus::done, "raw", "Clean.")});
  record(id + ".wav");
  const std::string stem = STEM;
  // Each blocked stem is blocked at one suffix and by a different kind of thing: a file, a folder,
  // another file and a dangling link. One taken name rules out the whole stem, so the first free
  // one is -4.
  testkit::write_file(downloads / (stem + ".cleaned.txt"), "the user's own");
  fs::create_directories(downloads / (stem + "-1.wav"));
  testkit::write_file(downloads / (stem + "-2.txt"), "also the user's");
  // A check that follows links would call this name free, and writing to it would create the file
  // it points to. The last line of the test makes sure that did not happen.
  fs::create_symlink(downloads / "nowhere", downloads / (stem + "-3.cleaned.txt"));

  const Result<json> answer = export_entry(id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(saved(stem + "-4", " + .txt + .cleaned.txt")));
  EXPECT_EQ(testkit::read_file(downloads / (stem + ".cleaned.txt")), "the user's own");
  EXPECT_EQ(testkit::read_file(downloads / (stem + "-2.txt")), "also the user's");
  EXPECT_FALSE(fs::exists(downloads / "nowhere"));
}

TEST_F(HistoryExport, WritesOnlyTheFilesThatAreDue) {
  const std::string a = std::to_string(AT_MS);
  // Each step of 60'000 ms is one minute, which gives the three exports different names without
  // any number added.
  const std::string b = std::to_string(AT_MS + 60'000);
  const std::string c = std::to_string(AT_MS + 120'000);
  // Without a raw text neither text file is written, even though a cleaned one exists. A cleaned
  // text equal to the raw one adds nothing, so only the .txt comes with it.
  seed({entry_of(a, HistoryStatus::failed, "", "cleaned but no raw"),
        entry_of(b, HistoryStatus::done, "same", "same"),
        entry_of(c, HistoryStatus::done, "only raw")});
  for (const std::string& id : {a, b, c}) {
    record(id + ".wav");
  }
  EXPECT_EQ(*export_entry(a), json(saved("quillet-2026-03-07-0915")));
  EXPECT_EQ(*export_entry(b), json(saved("quillet-2026-03-07-0916", " + .txt")));
  EXPECT_EQ(*export_entry(c), json(saved("quillet-2026-03-07-0917", " + .txt")));
  EXPECT_THAT(
      names_in(downloads),
      UnorderedElementsAreArray({"quillet-2026-03-07-0915.wav", "quillet-2026-03-07-0916.wav",
                                 "quillet-2026-03-07-0916.txt", "quillet-2026-03-07-0917.wav",
                                 "quillet-2026-03-07-0917.txt"}));
}

TEST_F(HistoryExport, MendsTheHeaderOfARecordingThatNeverStopped) {
  const std::string id = std::to_string(AT_MS);
  seed({entry_of(id, HistoryStatus::interrupted, "")});
  const fs::path wav = record(id + ".wav");
  std::string bytes = testkit::read_file(wav);
  // In a plain 44-byte WAV header the RIFF size is at offset 4 and the data size at offset 40.
  // Zeroing both gives the header of a recording whose sizes were not filled in at the end.
  bytes.replace(4, 4, std::string(4, '\0'));
  bytes.replace(40, 4, std::string(4, '\0'));
  testkit::write_file(wav, bytes);

  ASSERT_TRUE(export_entry(id));
  const testkit::WavFile copy = testkit::read_wav(downloads / (std::string(STEM) + ".wav"));
  EXPECT_EQ(copy.samples.size(), 8u);
  // The source equals the copy, so the recording in the audio folder is mended as well; the next
  // line confirms that its data size is no longer zero.
  EXPECT_EQ(testkit::read_file(downloads / (std::string(STEM) + ".wav")), testkit::read_file(wav));
  EXPECT_NE(testkit::read_file(wav).substr(40, 4), std::string(4, '\0'));
}

// Each refusal must come before anything is written. A pruned entry and one whose name leads out
// of the folder get the same answer, while an entry whose file is missing gets another, even with
// a .raw file beside it.
TEST_F(HistoryExport, RefusalsWriteNothing) {
  Entry pruned = entry_of("1000", HistoryStatus::done, "has text");
  pruned.audio.reset();
  Entry hostile = entry_of("2000", HistoryStatus::done, "text");
  hostile.audio = "../../victim.wav";
  Entry gone = entry_of("3000", HistoryStatus::done, "text");
  seed({pruned, hostile, gone});
  testkit::write_file(rig->audio_dir() / "3000.raw", "raw only");
  // The file exists, so the refusal cannot come from its absence, and its content is compared
  // again at the end.
  testkit::write_file(rig->dirs.root() / "victim.wav", "RIFF");

  struct Case {
    std::string id, error;
  };
  for (const Case& c : std::vector<Case>{
           {"1000", "this entry's audio has been cleaned up"},
           {"2000", "this entry's audio has been cleaned up"},
           {"3000", "the audio for this entry is no longer on disk"},
           {"4000", "no such history entry: 4000"},
           {"../x", "no such history entry: ../x"},
       }) {
    const Result<json> answer = export_entry(c.id);
    ASSERT_FALSE(answer) << c.id;
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(names_in(downloads).empty());
  EXPECT_EQ(testkit::read_file(rig->dirs.root() / "victim.wav"), "RIFF");
}

TEST_F(HistoryExport, AMissingDownloadsFolderIsMadeAndSomethingElseInItsPlaceRefuses) {
  const std::string id = std::to_string(AT_MS);
  seed({entry_of(id, HistoryStatus::done, "text")});
  record(id + ".wav");
  // Removes the folder the fixture made, so the export has to create it.
  fs::remove_all(downloads);
  const Result<json> made = export_entry(id);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, json(saved(STEM, " + .txt")));
  EXPECT_TRUE(fs::is_regular_file(downloads / (std::string(STEM) + ".wav")));

  fs::remove_all(downloads);
  testkit::write_file(downloads, "a file where the folder should be");
  const Result<json> refused = export_entry(id);
  ASSERT_FALSE(refused);
  // rfind with position 0 looks only at the start, so 0 means that the message begins with this
  // text. The system's own reason in the parentheses is left open.
  EXPECT_EQ(refused.error().rfind(
                "the Downloads folder " + downloads.string() + " could not be made (", 0),
            0u)
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with(") — nothing was exported")) << refused.error();
  EXPECT_TRUE(fs::is_regular_file(downloads));
}

TEST_F(HistoryExport, TheNameFollowsTheLocalTimeOfTheStart) {
  const std::string id = std::to_string(AT_MS);
  // The empty text also means that no .txt is due, so the answer ends at the .wav.
  seed({entry_of(id, HistoryStatus::done, "")});
  record(id + ".wav");
  // In a POSIX time zone string a minus sign means east of Greenwich, so 09:15 UTC becomes 14:45.
  tz.set("TZ", "IST-5:30");  // five and a half hours east
  EXPECT_EQ(*export_entry(id), json(saved("quillet-2026-03-07-1445")));
}

// ---- reveal -----------------------------------------------------------------------------------

class HistoryReveal : public HistoryCommands {
 protected:
  HistoryReveal() {
    fs::create_directories(tools);
    // Stands in for the desktop's handler: notes each argument on a line of its own.
    const fs::path opener = tools / "xdg-open";
    testkit::write_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>" +
                                    (tools / "opened").string() + "\n");
    // A freshly written file is normally not executable, and the script has to be in order to run
    // as a program.
    fs::permissions(opener, fs::perms::owner_all);
    // Leaves the tools folder as the only place to look, so the script is found instead of an
    // installed xdg-open, and removing it leaves none. The script itself names its shell by full
    // path.
    path.set("PATH", tools.string());
  }
  // The handler may still be running when reveal returns, so this waits for a complete line. If
  // none comes in time it gives an empty string, and the comparison fails.
  std::string opened() const {
    const fs::path log = tools / "opened";
    // The shell creates the file for its redirection before the handler writes a line to it.
    const auto written = [&] { return fs::exists(log) && testkit::read_file(log).ends_with('\n'); };
    return testkit::wait_until(written, PATIENCE) ? testkit::read_file(log) : "";
  }

  fs::path tools = rig->dirs.root() / "tools";
  testkit::ScopedEnv path;
};

TEST_F(HistoryReveal, OpensTheRecordingsFolder) {
  seed({entry_of("1000", HistoryStatus::done, "a")});
  record("1000.wav");
  const Result<json> shown = reveal("1000");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, json(nullptr));
  // A single line means a single argument: the folder is opened, not the recording in it.
  EXPECT_EQ(opened(), rig->audio_dir().string() + "\n");
}

TEST_F(HistoryReveal, Refusals) {
  Entry pruned = entry_of("1000", HistoryStatus::done, "a");
  pruned.audio.reset();
  seed({pruned, entry_of("2000", HistoryStatus::done, "b"),
        entry_of("3000", HistoryStatus::done, "c")});
  // Only this entry has a file, so it passes each check on the entry and reaches the missing
  // opener below.
  record("3000.wav");
  EXPECT_EQ(reveal("1000").error(), "this entry's audio has been cleaned up");
  EXPECT_EQ(reveal("2000").error(), "the audio for this entry is no longer on disk");
  EXPECT_EQ(reveal("1/../../etc").error(), "no such history entry: 1/../../etc");

  // With the script gone the PATH has no opener left. The failure must be reported to the caller
  // instead of passing for a success.
  fs::remove(tools / "xdg-open");
  const Result<json> shown = reveal("3000");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "could not open Explorer: xdg-open was not found — install xdg-utils");
}

}  // namespace
}  // namespace quillet::coretest
