// Fifty dictations through the real app, each ended by a SIGKILL at a moment picked from what the
// app itself reports (its status phase, and its history file as each step of the road saves it),
// plus a random extra delay inside that moment; then a relaunch. Whatever was on disk at the
// kill must survive it: the files stay readable, no entry disappears, every recording stays
// referenced, and what was cut short can be transcribed again or says why not.
//
// The seed is printed; QUILLET_SOAK_SEED replays a run, QUILLET_SOAK_ROUNDS shortens one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <poll.h>

#include "e2e_rig.h"
#include "history/history_store.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto PATIENCE = 60s;
constexpr const char* RECOVERED =
    "interrupted — the recording was recovered, press Transcribe again";
constexpr const char* STOPPED_EARLY = "interrupted — the app stopped before this finished";

// Where in the road the kill is aimed.
enum class Moment { recording, transcribing, delivering, saving };
constexpr std::array<const char*, 4> MOMENT_NAMES{"recording", "transcribing", "delivering",
                                                  "saving"};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return fallback;
  }
  return std::stoull(value);
}

// Wakes on every change the app makes to its local data folder: each history save is a
// "history.json.tmp" written and renamed over "history.json".
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    fs::create_directories(dir);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
    }
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until `done` holds, checking it at once and after every change in the folder.
  // `on_event` sees each change's file name and whether it was a creation.
  template <class Done, class OnEvent>
  bool wait(Done done, OnEvent on_event, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          on_event(std::string(event->name), (event->mask & IN_CREATE) != 0);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }
  template <class Done>
  bool wait(Done done, std::chrono::milliseconds limit) {
    return wait(
        done, [](const std::string&, bool) {}, limit);
  }
  // Forgets the changes that came before.
  void drain() {
    char buffer[4096];
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fd_;
};

// "history.json" as it is on disk: must always be one JSON array that the app's own strict reader
// takes whole (it reads a faulty file as an empty history).
std::vector<Entry> history_on_disk(std::string& fault) {
  const fs::path file = history_file_path();
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return {};
  }
  const json parsed = json::parse(read_file(file), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    fault = "history.json is not a JSON array: " + read_file(file);
    return {};
  }
  auto read = read_history();
  if (!read) {
    fault = read.error();
    return {};
  }
  if (read->size() != parsed.size()) {
    fault = "the app reads " + std::to_string(read->size()) + " of the " +
            std::to_string(parsed.size()) + " entries in history.json";
  }
  return *read;
}

std::optional<Entry> entry_with_id(const std::vector<Entry>& entries, const std::string& id) {
  for (const Entry& e : entries) {
    if (e.id == id) {
      return e;
    }
  }
  return std::nullopt;
}

// The entry of the dictation under way, as the last save left it.
std::optional<Entry> newest_entry() {
  const auto entries = load_history();
  if (entries.empty()) {
    return std::nullopt;
  }
  return entries.back();
}

// A recording's two size fields agree with its length (the recorder's stop or the launch
// repair wrote them).
bool header_matches_length(const fs::path& wav) {
  const std::string bytes = read_file(wav);
  if (bytes.size() < 44) {
    return false;
  }
  const auto field = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
  };
  return field(4) == bytes.size() - 8 && field(40) == bytes.size() - 44;
}

// Where the kill landed, told by the entry the history file kept.
std::string landing(const std::optional<Entry>& e) {
  if (!e) {
    return "no entry";
  }
  if (e->status == HistoryStatus::recording) {
    return "recording";
  }
  if (e->status == HistoryStatus::transcribing) {
    return "transcribing";
  }
  if (e->status == HistoryStatus::done) {
    return e->delivered ? "delivered" : "transcribed, not delivered";
  }
  return e->status == HistoryStatus::failed ? "failed" : "interrupted";
}

TEST(KillSoak, DictationsKilledAtRandomMomentsLoseNoRecordingNoEntryAndStayRetriable) {
  const std::uint64_t seed = env_number("QUILLET_SOAK_SEED", std::random_device{}());
  const std::uint64_t rounds = env_number("QUILLET_SOAK_ROUNDS", 50);
  std::cout << "[ soak ] seed " << seed << " (QUILLET_SOAK_SEED=" << seed << " replays it), "
            << rounds << " rounds" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto pick_ms = [&](int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
  };

  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  // A short stretch of speech keeps every round brief.
  const fs::path speech = desk.rig().dirs().root() / "speech.wav";
  const auto sox = platform::find_tool("sox");
  ASSERT_TRUE(sox) << "sox is not installed — run scripts/bootstrap";
  const auto cut = platform::run_process(
      {.program = *sox, .args = {jfk_wav().string(), speech.string(), "trim", "0", "2.5"}});
  ASSERT_TRUE(cut && cut->exit_code == 0) << (cut ? cut->err : cut.error());

  const fs::path data_dir = desk.rig().dirs().local() / "quillet";
  const fs::path audio_dir = data_dir / "audio";
  const fs::path settings_file = config_dir() / "settings.json";
  FolderWatch watch(data_dir);
  desk.start_app();
  FocusedField field(desk.x());

  std::map<std::string, Entry> known;  // every entry the history held after the last relaunch
  std::map<std::string, int> landed;
  int retried = 0, retry_texts = 0, retry_errors = 0;
  const auto began = Clock::now();

  for (std::uint64_t round = 1; round <= rounds && !HasFatalFailure(); ++round) {
    const auto moment = static_cast<Moment>(std::uniform_int_distribution<int>(0, 3)(random));
    const bool by_hotkey = std::bernoulli_distribution(0.5)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", aimed at " +
                 MOMENT_NAMES[static_cast<std::size_t>(moment)] +
                 (by_hotkey ? ", hotkey" : ", command line"));
    const auto log = [&] { return desk.app_log(); };

    // Start, and wait for the app to say it records.
    if (by_hotkey) {
      ASSERT_TRUE(desk.x().run_tool("xdotool", {"key", "ctrl+space"}));
    } else {
      const auto started = desk.rig().run({"--toggle"});
      ASSERT_EQ(started.code, 0) << started.err << "\n" << log();
      ASSERT_EQ(parse_output(started.out).value("phase", ""), "recording") << started.out;
    }
    const auto recording = desk.wait_status(
        [](const json& s) { return s.value("phase", "") == "recording"; }, PATIENCE);
    ASSERT_TRUE(recording && (*recording)["phase"] == "recording") << dump(recording) << log();
    auto player = desk.pulse().start_playing(speech);

    std::unique_ptr<BackgroundProgram> stopper;
    if (moment == Moment::recording) {
      std::this_thread::sleep_for(pick_ms(0, 1500));
    } else {
      std::this_thread::sleep_for(pick_ms(400, 1500));
      watch.drain();
      int saves = 0;
      const int kill_at_save = std::uniform_int_distribution<int>(1, 3)(random);
      if (by_hotkey) {
        ASSERT_TRUE(desk.x().run_tool("xdotool", {"key", "ctrl+space"}));
      } else {
        stopper = std::make_unique<BackgroundProgram>(
            QUILLET_BINARY, std::vector<std::string>{"--toggle"},
            std::vector<std::pair<std::string, std::string>>{}, "/dev/null",
            desk.rig().dirs().root() / "stop.log");
      }
      // Each wait ends early when the dictation is over: the kill then lands after it, which
      // the checks below must survive as well.
      const auto finished = [&] {
        const auto e = newest_entry();
        return e && (e->status == HistoryStatus::failed || e->delivered.has_value());
      };
      bool reached = false;
      switch (moment) {
        case Moment::transcribing:
          reached = watch.wait(
              [&] {
                const auto e = newest_entry();
                return finished() || (e && e->status == HistoryStatus::transcribing);
              },
              PATIENCE);
          std::this_thread::sleep_for(pick_ms(0, 150));
          break;
        case Moment::delivering:
          reached = watch.wait(
              [&] {
                const auto e = newest_entry();
                return finished() || (e && e->status == HistoryStatus::done);
              },
              PATIENCE);
          std::this_thread::sleep_for(pick_ms(0, 300));
          break;
        case Moment::saving:
          // The n-th save after the stop is under way once its temporary file exists.
          reached = watch.wait([&] { return saves >= kill_at_save || finished(); },
                               [&](const std::string& name, bool created) {
                                 if (created && name == "history.json.tmp") {
                                   ++saves;
                                 }
                               },
                               PATIENCE);
          break;
        case Moment::recording:
          break;
      }
      ASSERT_TRUE(reached) << "the dictation never got there:\n" << log();
    }

    // The kill; the app must still have been alive to receive it.
    EXPECT_EQ(desk.app().kill(), -SIGKILL) << "the app had ended by itself:\n" << log();
    desk.stop_app();
    stopper.reset();
    player.reset();

    // What the kill left on disk: both files whole and readable by the app's own readers.
    std::string fault;
    const std::vector<Entry> left = history_on_disk(fault);
    ASSERT_EQ(fault, "");
    const auto settings = deserialize_settings(read_file(settings_file));
    ASSERT_TRUE(settings) << settings.error() << "\n" << read_file(settings_file);
    EXPECT_EQ(settings->port, desk.rig().port());
    EXPECT_EQ(settings->model, E2E_MODEL_ID);
    for (const auto& [id, before] : known) {
      EXPECT_TRUE(entry_with_id(left, id)) << "entry " << id << " was lost at the kill";
    }
    ++landed[landing(left.empty() ? std::nullopt : std::optional<Entry>(left.back()))];

    // The relaunch reads both (its endpoint answers on the saved port) and repairs the history.
    desk.start_app();
    const auto listed = desk.rig().request_json("GET", "/history");
    ASSERT_TRUE(listed && listed->contains("entries")) << dump(listed) << log();
    const std::vector<Entry> after = load_history();
    EXPECT_EQ((*listed)["entries"].size(), left.size()) << listed->dump();
    ASSERT_EQ(after.size(), left.size());
    std::vector<std::string> to_retry;
    for (std::size_t i = 0; i < left.size(); ++i) {
      const Entry& was = left[i];
      const Entry& now = after[i];
      SCOPED_TRACE("entry " + was.id);
      ASSERT_EQ(now.id, was.id);
      if (was.status == HistoryStatus::recording || was.status == HistoryStatus::transcribing) {
        EXPECT_EQ(now.status, HistoryStatus::interrupted);
        const std::optional<fs::path> wav =
            now.audio ? std::optional(audio_dir / *now.audio) : std::nullopt;
        std::error_code size_ec;
        const auto size = wav ? fs::file_size(*wav, size_ec) : 0;
        const bool has_audio = wav && !size_ec && size > 44;
        EXPECT_EQ(now.error.value_or(""), has_audio ? RECOVERED : STOPPED_EARLY);
        if (has_audio) {
          EXPECT_TRUE(header_matches_length(*wav)) << *wav << " was not repaired";
        }
        to_retry.push_back(now.id);
      } else {
        EXPECT_EQ(now.status, was.status);
        EXPECT_EQ(now.text, was.text);
        EXPECT_EQ(now.error, was.error);
      }
    }
    // Every recording on disk belongs to an entry; the finished ones have their sizes written.
    std::set<std::string> referenced;
    for (const Entry& e : after) {
      if (e.audio) {
        referenced.insert(*e.audio);
      }
    }
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(audio_dir, ec)) {
      if (file.path().extension() != ".wav") {
        continue;
      }
      const std::string name = file.path().filename().string();
      EXPECT_TRUE(referenced.count(name)) << name << " is kept but no entry names it";
      if (const auto e = entry_with_id(after, file.path().stem().string());
          e && e->status == HistoryStatus::done) {
        EXPECT_TRUE(header_matches_length(file.path())) << name;
      }
    }

    // Every entry the kill interrupted can be transcribed again, or says why not.
    for (const std::string& id : to_retry) {
      const auto reply = desk.rig().request_json("POST", "/history/" + id + "/retry");
      ASSERT_TRUE(reply && reply->is_object()) << "retry of " << id << ": " << dump(reply) << log();
      ++retried;
      if (reply->value("ok", false)) {
        ++retry_texts;
        EXPECT_TRUE((*reply)["text"].is_string()) << reply->dump();
      } else {
        ++retry_errors;
        EXPECT_FALSE(reply->value("error", "").empty()) << reply->dump();
      }
      EXPECT_TRUE(desk.app().running()) << "the retry ended the app:\n" << log();
      const auto entry = entry_with_id(load_history(), id);
      ASSERT_TRUE(entry);
      if (reply->value("ok", false)) {
        EXPECT_EQ(entry->status, HistoryStatus::done);
      }
    }
    known.clear();
    for (const Entry& e : load_history()) {
      known.emplace(e.id, e);
    }
    const auto idle =
        desk.wait_status([](const json& s) { return s.value("phase", "") == "idle"; }, PATIENCE);
    ASSERT_TRUE(idle && (*idle)["phase"] == "idle") << dump(idle);
  }

  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  std::cout << "[ soak ] " << rounds << " kills in " << took.count() << " s; landed:";
  for (const auto& [where, count] : landed) {
    std::cout << " " << where << " " << count << ";";
  }
  std::cout << " retried " << retried << " (" << retry_texts << " transcribed, " << retry_errors
            << " with an error)" << std::endl;
}

}  // namespace
}  // namespace quillet::testkit
