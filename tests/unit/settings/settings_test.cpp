/*
 * Checks how a Settings record is turned into JSON and back, and how it is loaded from and saved
 * to settings.json. The first tests work on text and parsed values alone: exact output, accepted
 * input and refused input. The fixture tests then use real files, where a save goes through
 * settings.json.tmp and an unreadable file is kept as settings.json.bad before it is replaced.
 * They also provoke failures such as a full file, a folder in the way or no free file handles, and
 * check that the user's file survives. The case tables and the sample record are shared, so a new
 * field has to be added to them as well.
 */
#include "settings/settings.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "platform/atomic_file.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::read_file;
using testkit::write_file;

// The exact file form: two-space indent, 27 keys in field order and no line break after the
// closing brace. Tests compare it byte for byte, so moving a key breaks them.
const std::string DEFAULT_FILE =
    "{\n"
    "  \"shortcut\": \"<Control>space\",\n"
    "  \"autoPaste\": true,\n"
    "  \"pasteCombo\": \"ctrl-v\",\n"
    "  \"restoreClipboard\": true,\n"
    "  \"widgetCorner\": \"bottom-right\",\n"
    "  \"widgetMargin\": 24,\n"
    "  \"widgetStyle\": \"circle\",\n"
    "  \"widgetX\": null,\n"
    "  \"widgetY\": null,\n"
    "  \"widgetHidden\": false,\n"
    "  \"widgetShortcut\": \"\",\n"
    "  \"model\": \"small.en\",\n"
    "  \"language\": \"auto\",\n"
    "  \"vocabulary\": \"\",\n"
    "  \"port\": 7423,\n"
    "  \"soundCues\": true,\n"
    "  \"vad\": true,\n"
    "  \"inputDeviceId\": null,\n"
    "  \"inputDeviceLabel\": null,\n"
    "  \"cleanup\": \"raw\",\n"
    "  \"cleanupStyling\": \"semi-formal\",\n"
    "  \"keepAudioCount\": 25,\n"
    "  \"previewEnabled\": true,\n"
    "  \"previewSeconds\": 4,\n"
    "  \"previewMaxLines\": 3,\n"
    "  \"previewFontPx\": 13,\n"
    "  \"settingsVersion\": 1\n"
    "}";

// Every field differs from its default, so a field that is dropped or read into the wrong place
// shows up.
Settings sample_settings() {
  Settings s;
  s.shortcut = "<Control><Shift>d";
  s.autoPaste = false;
  s.pasteCombo = "ctrl-shift-v";
  s.restoreClipboard = false;
  s.widgetCorner = WidgetCorner::top_left;
  s.widgetMargin = -40;
  s.widgetStyle = WidgetStyle::pill;
  s.widgetX = -1200;
  s.widgetY = 300;
  s.widgetHidden = true;
  s.widgetShortcut = "<Alt>w";
  s.model = "tiny.en";
  s.language = "de";
  // The non-ASCII letter, the quotes and the line break make each round trip of this record go
  // through the escaping as well.
  s.vocabulary = "Zoë, \"Quillet\"\n";
  s.port = 8000;
  s.soundCues = false;
  s.vad = false;
  s.inputDeviceId = "";
  s.inputDeviceLabel = "USB Mic (2)";
  s.cleanup = CleanupTier::pro;
  s.cleanupStyling = CleanupStyling::casual;
  s.keepAudioCount = 0;
  s.previewEnabled = false;
  s.previewSeconds = 500;
  s.previewMaxLines = 9;
  s.previewFontPx = 22;
  // A version above 1 is not migrated, so this record loads back from a file with its 7 unchanged.
  s.settingsVersion = 7;
  return s;
}

// The record's values in field order, the reader's array form.
nlohmann::ordered_json as_array(const Settings& s, std::size_t count) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Kept in a variable because items() only refers to the object it walks, which must outlive the
  // loop.
  const auto record = settings_to_json(s);
  for (const auto& [key, value] : record.items()) {
    // Fields are dropped from the end: a count of 26 leaves out settingsVersion, the 27th, and a
    // count of 1 keeps only the shortcut.
    if (out.size() == count) {
      break;
    }
    out.push_back(value);
  }
  return out;
}

// Gives the file tests the paths that loading and saving use. GoogleTest builds a new fixture
// object for each test, so each one gets its own dirs_. The folder from dir() does not exist at
// first; a test that needs it before any save has to create it.
class SettingsFileTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dirs_.roaming() / "quillet"; }
  fs::path file() const { return dir() / "settings.json"; }
  fs::path tmp() const { return dir() / "settings.json.tmp"; }
  fs::path bad() const { return dir() / "settings.json.bad"; }
  fs::path root() const { return dirs_.root(); }

 private:
  testkit::IsolatedUserDirs dirs_;
};

TEST(SettingsFormTest, DefaultsWriteExactlyTheseBytes) {
  EXPECT_EQ(settings_file_text(default_settings()), DEFAULT_FILE);
  // The compact form has the same keys in the same order, without blanks or line breaks. The
  // adjacent raw literals join into one string.
  EXPECT_EQ(serialize_settings(default_settings()),
            R"({"shortcut":"<Control>space","autoPaste":true,"pasteCombo":"ctrl-v",)"
            R"("restoreClipboard":true,"widgetCorner":"bottom-right","widgetMargin":24,)"
            R"("widgetStyle":"circle","widgetX":null,"widgetY":null,"widgetHidden":false,)"
            R"("widgetShortcut":"","model":"small.en","language":"auto","vocabulary":"",)"
            R"("port":7423,"soundCues":true,"vad":true,"inputDeviceId":null,)"
            R"("inputDeviceLabel":null,"cleanup":"raw","cleanupStyling":"semi-formal",)"
            R"("keepAudioCount":25,"previewEnabled":true,"previewSeconds":4,)"
            R"("previewMaxLines":3,"previewFontPx":13,"settingsVersion":1})");
}

TEST(SettingsFormTest, TextsEscapeOnlyQuoteBackslashAndControlCharacters) {
  Settings s;
  s.vocabulary = "q\"b\\s/\x01\x1f\b\f\n\r\t\xC3\xA9\x7F";
  const std::string expected = R"("vocabulary":"q\"b\\s/\u0001\u001f\b\f\n\r\t)"
                               "\xC3\xA9\x7F\"";
  EXPECT_THAT(serialize_settings(s), HasSubstr(expected));
  auto back = deserialize_settings(serialize_settings(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->vocabulary, s.vocabulary);
}

TEST(SettingsFormTest, BothFormsReadBackAsTheSameRecord) {
  const Settings s = sample_settings();
  for (const auto& text : {serialize_settings(s), settings_file_text(s)}) {
    auto back = deserialize_settings(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
  }
  // This overload takes an already parsed value, so the record must survive without the text
  // reader too.
  auto from_value = deserialize_settings(nlohmann::json::parse(serialize_settings(s)));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, s);
}

TEST(SettingsReaderTest, EveryWordReadsAsItsValue) {
  // Builds an object with a single key, such as {"cleanup": "lite"}; the keys left out do not make
  // the read fail.
  auto read = [](const std::string& key, const std::string& word) {
    return deserialize_settings("{\"" + key + "\": \"" + word + "\"}");
  };
  const std::vector<std::pair<std::string, WidgetCorner>> corners = {
      {"top-left", WidgetCorner::top_left},
      {"top-right", WidgetCorner::top_right},
      {"bottom-left", WidgetCorner::bottom_left},
      {"bottom-right", WidgetCorner::bottom_right}};
  for (const auto& [word, value] : corners) {
    EXPECT_EQ(read("widgetCorner", word)->widgetCorner, value);
  }
  EXPECT_EQ(read("widgetStyle", "circle")->widgetStyle, WidgetStyle::circle);
  EXPECT_EQ(read("widgetStyle", "pill")->widgetStyle, WidgetStyle::pill);
  EXPECT_EQ(read("cleanup", "raw")->cleanup, CleanupTier::raw);
  EXPECT_EQ(read("cleanup", "lite")->cleanup, CleanupTier::lite);
  EXPECT_EQ(read("cleanup", "pro")->cleanup, CleanupTier::pro);
  const std::vector<std::pair<std::string, CleanupStyling>> stylings = {
      {"casual", CleanupStyling::casual},
      {"semi-casual", CleanupStyling::semi_casual},
      {"semi-formal", CleanupStyling::semi_formal},
      {"formal", CleanupStyling::formal}};
  for (const auto& [word, value] : stylings) {
    EXPECT_EQ(read("cleanupStyling", word)->cleanupStyling, value);
    // The styling words are also checked in the other direction, from value to word.
    EXPECT_EQ(to_word(value), word);
  }
}

// An accepted text together with the change it makes to the defaults. The whole record is
// compared, so a case also proves that no other field moved.
struct ReadableCase {
  const char* name;
  std::string text;
  std::function<void(Settings&)> expect;  // applied to the defaults with version 0
};

TEST(SettingsReaderTest, ReadsWhatTheRulesAllow) {
  // Key names are case-sensitive: "Port" counts as unknown and leaves port at 7423. Unknown keys
  // may repeat, whereas a known key given twice is refused in unreadable_cases.
  const std::vector<ReadableCase> cases = {
      {"line breaks and blanks around the object", " \r\n\t{\"port\": 8000}\n\r\n \t",
       [](Settings& s) { s.port = 8000; }},
      {"values no reader of this record clamps",
       R"({"keepAudioCount": 0, "previewSeconds": 500, "widgetMargin": -40})",
       [](Settings& s) {
         s.keepAudioCount = 0;
         s.previewSeconds = 500;
         s.widgetMargin = -40;
       }},
      {"null position and an empty device id", R"({"widgetX": null, "inputDeviceId": ""})",
       [](Settings& s) {
         s.widgetX.reset();
         s.inputDeviceId = "";
       }},
      {"the ends of every integer range",
       R"({"port": 0, "widgetX": -2147483648, "widgetY": 2147483647, "previewFontPx": 4294967295,
           "settingsVersion": 4294967295})",
       [](Settings& s) {
         s.port = 0;
         // The limits themselves are accepted. One step further, 2147483648 for widgetX or
         // 4294967296 for an unsigned field, is among the unreadable cases.
         s.widgetX = INT32_MIN;
         s.widgetY = INT32_MAX;
         s.previewFontPx = UINT32_MAX;
         s.settingsVersion = UINT32_MAX;
       }},
      {"highest port", R"({"port": 65535})", [](Settings& s) { s.port = 65535; }},
      {"unknown keys, even repeated and holding anything",
       R"({"theme": {"a": [1, 2.5, null], "a": "x"}, "theme": 3e9, "Port": 1, "model": "base"})",
       [](Settings& s) { s.model = "base"; }},
      {"escapes are decoded", R"({"vocabulary": "caf\u00e9\n\ud83d\ude00"})",
       [](Settings& s) { s.vocabulary = "caf\xC3\xA9\n\xF0\x9F\x98\x80"; }},
      {"a shortcut that no hotkey check would accept", R"({"shortcut": "  <Nope>"})",
       [](Settings& s) { s.shortcut = "  <Nope>"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings expected = default_settings();
    // A text without settingsVersion reads as version 0, not as the default 1. That is how loading
    // recognises an old file, so the reader must not fill in the current version.
    expected.settingsVersion = 0;
    c.expect(expected);
    auto read = deserialize_settings(c.text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, expected);
  }
}

TEST(SettingsReaderTest, ArrayFormFollowsFieldOrder) {
  const Settings s = sample_settings();
  // The array carries no keys, so a value's position alone decides its field. All 27 values must
  // give back the sample record, including its version 7.
  auto full = deserialize_settings(as_array(s, 27).dump());
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, s);

  // One short: the version is missing, which marks the old layout.
  Settings without_version = s;
  without_version.settingsVersion = 0;
  auto shorter = deserialize_settings(as_array(s, 26).dump());
  ASSERT_TRUE(shorter.ok()) << shorter.error();
  EXPECT_EQ(*shorter, without_version);

  // Fields past the end of the array take their defaults, except the version, which becomes 0.
  Settings first_only = default_settings();
  first_only.settingsVersion = 0;
  first_only.shortcut = s.shortcut;
  auto one = deserialize_settings(as_array(s, 1).dump());
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, first_only);
}

// A text the reader must refuse, with a part of the expected message. The message is checked only
// when the text is read directly; the file test uses the same texts but looks at the loaded record
// and the file.
struct UnreadableCase {
  const char* name;
  std::string text;
  std::string named;  // what the message must name
};

// Each text also holds a valid port and model: an unreadable file must not keep them.
std::vector<UnreadableCase> unreadable_cases() {
  // Cases about the value of port leave this out and give only the model, because a second port
  // key would be refused as a repeat before its value mattered.
  const std::string good = R"("port": 8000, "model": "tiny.en")";
  auto too_long = as_array(sample_settings(), 27);
  // The sample fills all 27 places, so this makes 28 values, the number the message must give.
  too_long.push_back(true);
  auto wrong_in_array = as_array(sample_settings(), 27);
  // Index 14 is the fifteenth field, port. The message must name it although the array form holds
  // no keys.
  wrong_in_array[14] = "8000";
  // For integers the written form counts, not only the value: 24.0 and 2e1 are refused although
  // they equal 24 and 20. Ranges are tested one step outside, as with 4294967296, which is 2 to
  // the power of 32. Words must match exactly, including case and hyphens.
  return {
      {"word with a capital", "{" + good + R"(, "widgetStyle": "Circle"})", "Circle"},
      {"word with an underscore", "{" + good + R"(, "widgetCorner": "bottom_right"})",
       "widgetCorner"},
      {"port above its range", R"({"model": "tiny.en", "port": 70000})", "70000"},
      {"negative port", R"({"model": "tiny.en", "port": -1})", "port"},
      {"negative unsigned", "{" + good + R"(, "keepAudioCount": -1})", "keepAudioCount"},
      {"unsigned above 32 bits", "{" + good + R"(, "previewSeconds": 4294967296})",
       "previewSeconds"},
      {"position above 32 bits", "{" + good + R"(, "widgetX": 2147483648})", "widgetX"},
      {"fraction in an integer", "{" + good + R"(, "widgetMargin": 24.5})", "widgetMargin"},
      {"whole number written as a fraction", "{" + good + R"(, "widgetMargin": 24.0})",
       "widgetMargin"},
      {"exponent in an integer", "{" + good + R"(, "keepAudioCount": 2e1})", "keepAudioCount"},
      {"string for a boolean", "{" + good + R"(, "autoPaste": "true"})", "autoPaste"},
      {"null for a text", "{" + good + R"(, "shortcut": null})", "shortcut"},
      {"number for an optional text", "{" + good + R"(, "inputDeviceLabel": 3})",
       "inputDeviceLabel"},
      {"key given twice", "{" + good + R"(, "port": 8001})", "port"},
      {"byte-order mark", "\xEF\xBB\xBF{" + good + "}", "byte-order mark"},
      {"text after the object", "{" + good + "} x", "x"},
      {"second value after the object", "{" + good + "}{}", "{"},
      {"trailing comma", "{" + good + ",}", "}"},
      {"comment", "{" + good + "} // mine", "/"},
      {"not UTF-8 inside a string", "{" + good + ", \"language\": \"\xFF\"}", "UTF-8"},
      {"neither object nor array", R"("port")", "string"},
      {"empty input", "", "end of input"},
      {"28 values", too_long.dump(), "28"},
      {"wrong type inside the array form", wrong_in_array.dump(), "port"},
  };
}

TEST(SettingsReaderTest, RejectsBreachesWithAMessageNamingThem) {
  for (const auto& c : unreadable_cases()) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_settings(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error(), HasSubstr(c.named));
  }
}

TEST(SettingsReaderTest, ParsedValuesFollowTheSameRules) {
  EXPECT_FALSE(deserialize_settings(nlohmann::json::parse(R"({"port": 70000})")).ok());
  // The parser turns 2e1 into a floating-point 20, so the integer check has to look at the type of
  // the value and not just at whether it is whole.
  EXPECT_FALSE(deserialize_settings(nlohmann::json::parse(R"({"widgetMargin": 2e1})")).ok());
  EXPECT_FALSE(deserialize_settings(nlohmann::json(42)).ok());
}

TEST_F(SettingsFileTest, UnreadableFileGivesTheDefaultsAndIsLeftAlone) {
  auto cases = unreadable_cases();
  // Here the bad byte follows a complete object, while the shared case has it inside a string.
  cases.push_back({"file not UTF-8", "{\"model\": \"tiny.en\", \"port\": 8000}\xFF", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.text);
    // Reading is all or nothing: the valid port 8000 or model tiny.en in the text must not leak
    // into the result.
    EXPECT_EQ(load_settings(), default_settings());
    EXPECT_EQ(read_file(file()), c.text);
    // Loading never sets a file aside; that happens only when a save is about to replace it.
    EXPECT_FALSE(fs::exists(bad()));
  }
}

TEST_F(SettingsFileTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_settings(), default_settings());
  // Not even the folder may appear, since loading a missing file writes nothing.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsFileTest, SavedRecordLoadsBack) {
  ASSERT_TRUE(save_settings(default_settings()).ok());
  EXPECT_EQ(read_file(file()), DEFAULT_FILE);
  // The temporary file must be gone after a successful save, having taken the place of
  // settings.json.
  EXPECT_FALSE(fs::exists(tmp()));

  // The second save replaces an existing readable file rather than creating one.
  ASSERT_TRUE(save_settings(sample_settings()).ok());
  EXPECT_EQ(load_settings(), sample_settings());
}

TEST_F(SettingsFileTest, RecordWithoutVersionIsMigratedAndSavedAtOnce) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"{}", 7423},
      {R"({"port": 8000, "theme": "dark"})", 8000},
      {R"({"port": 8000, "settingsVersion": 0})", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file(), c.text);
    // The defaults already carry version 1, which is what the migration sets, so only the port
    // differs between cases.
    Settings expected = default_settings();
    expected.port = c.port;
    EXPECT_EQ(load_settings(), expected);
    // The migration rewrites the whole file: every key present, unknown ones gone.
    EXPECT_EQ(read_file(file()), settings_file_text(expected));
  }

  Settings from_array = sample_settings();
  write_file(file(), as_array(from_array, 26).dump());
  // The sample's 7 was cut off with the last array value, so the file reads as version 0 and is
  // migrated to 1. The rewrite also turns the array into the object form.
  from_array.settingsVersion = 1;
  EXPECT_EQ(load_settings(), from_array);
  EXPECT_EQ(read_file(file()), settings_file_text(from_array));
}

TEST_F(SettingsFileTest, LaterVersionIsKeptAndNotSaved) {
  // Only two keys are given, so any rewrite would show: it would write out all 27.
  const std::string text = R"({"settingsVersion": 7, "port": 8000})";
  write_file(file(), text);
  Settings expected = default_settings();
  expected.port = 8000;
  expected.settingsVersion = 7;
  EXPECT_EQ(load_settings(), expected);
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(SettingsFileTest, FailedMigrationSaveStillAnswersVersionOne) {
  write_file(file(), "{}");
  // A folder under the temporary file's name makes the rewrite fail while the read still succeeds.
  fs::create_directories(tmp());
  // The loaded record has version 1 even so, but the file keeps its old text and still has no
  // version.
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(SettingsFileTest, SaveThatCannotWriteLeavesTheFileUnchanged) {
  const std::string before = settings_file_text(sample_settings());
  write_file(file(), before);
  // The entry inside keeps the folder from being empty, so a plain remove cannot clear it out of
  // the way.
  fs::create_directories(tmp() / "in-the-way");

  auto saved = save_settings(default_settings());
  ASSERT_FALSE(saved.ok());
  // The message is the failed step followed by the system's text for the error code, here the one
  // for writing to a directory.
  EXPECT_EQ(saved.error(), "write settings.json: " + platform::error_text(std::make_error_code(
                                                         std::errc::is_a_directory)));
  EXPECT_EQ(read_file(file()), before);
}

// A write that fails halfway (here the file-size limit, as a full disk would) and a record the
// reader would refuse: the file stays, and no temporary file is left behind.
TEST_F(SettingsFileTest, AFailedOrRefusedSaveLeavesTheFileAndNoTemporaryFile) {
  const std::string before = settings_file_text(sample_settings());
  write_file(file(), before);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error instead, so
  // this must come before the limit is lowered, and the old handler returns only after the limit
  // is lifted.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = limit;
  // Only the soft limit changes, since an unprivileged process could not raise a lowered hard
  // limit again. The default record is longer than 100 bytes, so the write stops partway.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status cut = save_settings(default_settings());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::signal(SIGXFSZ, old_handler);
  // The result is checked only now because the limit applies to the whole process, and a failed
  // ASSERT returns at once and would leave it in force.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "write settings.json: File too large");

  Settings huge = sample_settings();
  // 4u << 20 is 4194304, so the vocabulary alone fills the reader's limit and the other keys push
  // the text over it. Saving must refuse what a later load could not read.
  huge.vocabulary.assign(4u << 20, 'w');
  const Status refused = save_settings(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(),
              ::testing::StartsWith("vocabulary: too long — the settings would take "));
  EXPECT_THAT(refused.error(), HasSubstr("settings.json is read only up to 4194304 bytes"));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(tmp()));
}

// A folder in the file's place: the load says so in the log and answers the defaults, the save
// fails without leaving a temporary file behind, and the folder stays.
TEST_F(SettingsFileTest, AFolderInTheFilesPlaceIsLoggedAndLeavesNoTemporaryFile) {
  fs::create_directories(file() / "in-the-way");

  testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings(), default_settings());
  // Compared as a whole, so the load must log this one line and nothing else.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quillet] " + file().string() +
                " is a folder, not a file — it was left as it is and not read\n");
  auto saved = save_settings(sample_settings());
  ASSERT_FALSE(saved.ok());
  // Unlike the blocked temporary file above, the write succeeds here and the replace step fails,
  // which leaves a temporary file that the save has to remove.
  EXPECT_EQ(saved.error(), "replace settings.json: Is a directory");
  EXPECT_TRUE(fs::is_directory(file() / "in-the-way"));
  EXPECT_FALSE(fs::exists(tmp()));
}

// A FIFO (no writer will ever come) or a link to an endless device in the file's place: the read
// neither waits nor grows, the file is left as it is, and the app holds its saves back as for
// any file it could not read.
TEST_F(SettingsFileTest, AFifoOrADeviceInTheFilesPlaceIsRefusedAtOnce) {
  // Neither mkfifo nor create_symlink creates missing parent folders.
  fs::create_directories(dir());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
    if (fifo) {
      // Opening a FIFO for reading normally waits for a writer, so a reader that opened it that
      // way would hang this test rather than fail it.
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file());
    }
    testing::internal::CaptureStderr();
    auto read = read_settings();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error(), ::testing::StartsWith(
                                  "settings.json could not be read: it is not a regular file — "));
    EXPECT_THAT(logged, ::testing::HasSubstr(" is a device or a pipe, not a file"));
    EXPECT_EQ(load_settings(), default_settings());
    // symlink_status looks at the link itself; plain exists would follow it and answer for
    // /dev/zero.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file())));
    // Frees the name for the next round, where create_symlink would fail on an existing entry. For
    // a link this removes the link, not the device.
    fs::remove(file());
  }
}

TEST_F(SettingsFileTest, FolderThatCannotBeCreatedGivesTheSystemText) {
  const fs::path plain = root() / "plain-file";
  write_file(plain, "a file where the folder's parent should be");
  // The settings folder would now have to lie beneath a regular file, so creating it fails before
  // any file is written. That is why the message has no "write settings.json" prefix.
  testkit::ScopedEnv appdata("APPDATA", plain.string());

  auto saved = save_settings(default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), platform::error_text(std::make_error_code(std::errc::not_a_directory)));
}

TEST_F(SettingsFileTest, UnreadableFileIsKeptAsideWhenASaveReplacesIt) {
  const std::vector<std::string> unreadable = {"not json at all", "{\"model\": \"\xFF\"}",
                                               R"({"port": 70000})", ""};
  for (const auto& content : unreadable) {
    SCOPED_TRACE(content);
    // An older kept file is put there in each round to show that it is overwritten: only the
    // latest unreadable content is retained.
    write_file(bad(), "an older unreadable file");
    write_file(file(), content);

    ::testing::internal::CaptureStderr();
    const auto saved = save_settings(sample_settings());
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(file()), settings_file_text(sample_settings()));
    // The kept copy must match the old content byte for byte, including bytes that are not valid
    // UTF-8.
    EXPECT_EQ(read_file(bad()), content);
    EXPECT_EQ(log, "[quillet] settings.json could not be read — kept it as " + bad().string() +
                       " before replacing it\n");
  }
}

TEST_F(SettingsFileTest, ReadableOrMissingFileIsNotKeptAside) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_settings(default_settings()).ok());  // no file yet
  ASSERT_TRUE(save_settings(sample_settings()).ok());   // replaces a readable one
  // Missing keys and a missing version do not make a file unreadable, so replacing it needs no
  // copy.
  write_file(file(), R"({"port": 8000})");              // readable, though old and partial
  ASSERT_TRUE(save_settings(default_settings()).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(SettingsFileTest, SavesFromManyThreadsAtOnceAllSucceed) {
  Settings initial = default_settings();
  // 999 lies outside the writers' ports, 1000 to 1007, so the check at the end proves that a
  // writer's record arrived. The file must also exist before the reader starts, since a missing
  // one would give 7423 and count as torn.
  initial.port = 999;
  ASSERT_TRUE(save_settings(initial).ok());

  constexpr int WRITERS = 8;
  constexpr int SAVES_EACH = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::atomic<int> torn_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    // w is captured by value because the loop changes it while the threads run. The other locals
    // are shared by reference, which holds because each thread is joined before they go out of
    // scope.
    threads.emplace_back([&, w] {
      Settings s = sample_settings();
      s.port = static_cast<std::uint16_t>(1000 + w);
      for (int i = 0; i < SAVES_EACH; ++i) {
        if (!save_settings(s).ok()) {
          ++failures;
        }
      }
    });
  }
  // A reader never sees a half-written file: it would read as the defaults (port 7423).
  std::thread reader([&] {
    while (writing) {
      if (load_settings().port == 7423) {
        ++torn_reads;
      }
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  // The flag is cleared after the writers are joined, so the reader overlaps all 200 saves, and
  // before the reader is joined, as its loop would otherwise never end.
  writing = false;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_FALSE(fs::exists(tmp()));
  // Whichever save came last must have left one complete record, and its port shows that it came
  // from a writer.
  auto last = deserialize_settings(read_file(file()));
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_GE(last->port, 1000);
  EXPECT_LT(last->port, 1000 + WRITERS);
}

TEST(ConfigDirTest, FollowsTheConfigurationBase) {
  testkit::TempDir root;
  {
    // APPDATA takes the first place; the second block removes it so that XDG_CONFIG_HOME decides.
    testkit::ScopedEnv env("APPDATA", (root / "roaming").string());
    EXPECT_EQ(config_dir(), root / "roaming" / "quillet");
  }
  {
    testkit::ScopedEnv env("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", (root / "xdg").string());
    EXPECT_EQ(config_dir(), root / "xdg" / "quillet");
  }
}

TEST(ConfigDirTest, WithoutAnyBaseTheFileLivesUnderTheWorkingDirectory) {
  testkit::TempDir root;
  // A value that is not valid text counts as no base at all. With the other two variables removed
  // as well, only the working directory is left.
  testkit::ScopedEnv env("APPDATA", "\xFF not text");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // Sends the relative path into the temporary folder. Declared after root, it is destroyed before
  // it.
  testkit::ScopedCwd cwd(root.path());

  EXPECT_EQ(config_dir(), fs::path(".") / "quillet");
  ASSERT_TRUE(save_settings(sample_settings()).ok());
  // Read through the full path, which proves where the relative save ended up.
  EXPECT_EQ(read_file(root / "quillet/settings.json"), settings_file_text(sample_settings()));
  EXPECT_EQ(load_settings(), sample_settings());
}

// With no file handles left a good file once read as "unreadable": the defaults were used and the
// start-up's rewrite replaced the user's settings.
TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNotTakenForTheDefaults) {
#if defined(__SANITIZE_ADDRESS__)
  // With every file handle taken, the sanitizer runtime cannot check the calls that report the
  // failure (its memory probe needs a pipe) and reports a false "invalid vptr"; the plain build
  // runs this test.
  GTEST_SKIP() << "runs in the build without sanitizers";
#endif
  // The file is saved and its text taken while handles are still free; neither would work inside
  // the block below.
  ASSERT_TRUE(save_settings(sample_settings()).ok());
  const std::string before = read_file(file());
  {
    testkit::NoFileHandlesLeft exhausted;
    const auto read = read_settings();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(),
              "settings.json could not be read: Too many open files — it was left as it is; try "
              "again, or restart Quillet");
    // A save first reads the existing file to decide whether to keep it aside. If that read fails
    // for lack of handles, the save must stop with the same error and not treat the content as
    // unreadable.
    EXPECT_EQ(save_settings(default_settings()).error(), read.error());
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(bad()));
  // With handles free again, the same process loads the user's record, so the failure left nothing
  // behind.
  EXPECT_EQ(load_settings(), sample_settings());
}

// The app's own copy came from a failed read: it is the defaults, and no later save of this
// process may write it over the file, even once the file can be read again. In a child process,
// since the refusal lasts for the rest of the process.
TEST_F(SettingsFileTest, AppSettingsThatCouldNotBeReadAreNeverSaved) {
#if defined(__SANITIZE_ADDRESS__)
  // With every file handle taken, the sanitizer runtime cannot check the calls that report the
  // failure (its memory probe needs a pipe) and reports a false "invalid vptr"; the plain build
  // runs this test.
  GTEST_SKIP() << "runs in the build without sanitizers";
#endif
  ASSERT_TRUE(save_settings(sample_settings()).ok());
  const std::string before = read_file(file());
  // The child loads while no handle is free, then saves once handles are available again, so only
  // the remembered failure can stop the save. The optional keeps the result alive beyond the inner
  // block. A failed load falls back to the defaults, the very record that must not reach the file.
  // The child exits with 0 only if both the load and the save failed and the save's message starts
  // as expected.
  EXPECT_EXIT(
      {
        std::optional<Result<Settings>> read;
        {
          testkit::NoFileHandlesLeft exhausted;
          read.emplace(load_settings_for_app());
        }
        const Status saved = save_settings(read->value_or(default_settings()));
        const bool ok = !read->ok() && !saved.ok() &&
                        saved.error().starts_with(
                            "settings.json could not be read when Quillet started — it was "
                            "left as it is and changes are not saved; restart Quillet to use it");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Parent and child work on the same file, so a save that slipped through in the child would show
  // here.
  EXPECT_EQ(read_file(file()), before);
}

}  // namespace
}  // namespace quillet
