// A dictation with the "pro" clean-up through the real model road: the real app, speech into the
// virtual microphone, the random-weight speech model, and the random-weight Qwen3 test model with
// the real tokenizer installed as the S1-mini files. The model writes nonsense, so what matters
// is that the road is walked: the load line, one of the run's ways out with its own line, and a
// paste that is what that way out says (the raw transcript when the answer was refused).

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "audio_signal.h"
#include "e2e_rig.h"
#include "engine/cleanup_model_files.h"
#include "normalize/calibration.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(ProCleanup, ADictationGoesThroughTheModelAndPastesWhatItsWayOutSays) {
  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  const fs::path local = desk.rig().dirs().local() / "quillet";
  fs::create_directories(local / "models");
  fs::create_symlink(QUILLET_TEST_CLEANUP_MODEL_PATH,
                     local / "models" / std::string(CLEANUP_MODEL_WEIGHTS.file_name));
  fs::create_symlink(QUILLET_QWEN3_TOKENIZER,
                     local / "models" / std::string(CLEANUP_MODEL_TOKENIZER.file_name));
  // Speeds measured on a fast machine, so that the nonsense transcript of any length up to the
  // token ceiling passes the time gate (the defaults would skip anything past 160 tokens).
  Calibration fast;
  fast.rates = {3000, 1000};
  fast.runs = 1;
  write_file(local / "normalize-calibration.json", calibration_text(fast));
  desk.write_settings([](Settings& s) {
    s.cleanup = CleanupTier::pro;
    s.language = "en";
    s.soundCues = false;
  });
  desk.start_app();
  FocusedField field(desk.x());

  ASSERT_EQ(desk.rig().run({"--toggle"}).code, 0) << desk.app_log();
  desk.pulse().play(jfk_wav());
  const auto stopped = desk.rig().run({"--toggle"});
  ASSERT_EQ(stopped.code, 0) << stopped.err << "\n" << desk.app_log();

  const auto history = desk.rig().request_json("GET", "/history");
  ASSERT_TRUE(history && (*history)["entries"].size() == 1u) << dump(history);
  const json entry = (*history)["entries"][0];
  ASSERT_EQ(entry.value("status", ""), "done") << entry.dump() << "\n" << desk.app_log();
  const std::string raw = entry.value("text", "");
  ASSERT_FALSE(raw.empty()) << "the speech model heard nothing: " << entry.dump();

  const std::string log = desk.app_log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[quillet\] loaded S1-mini by Brannoc in [0-9]+\.[0-9]{2}s\n)")))
      << log;
  // Exactly one way out, with its own words.
  const std::regex refused(
      R"(\[quillet\] (cleanup ran out of its [0-9]+s budget after [0-9]+ tokens — delivering the raw transcript \(the measurement is kept, so the next one plans for it\))"
      R"(|cleanup ran to its [0-9]+-token ceiling without finishing a sentence — delivering the raw transcript)"
      R"(|cleanup produced [0-9]+ characters from [0-9]+ — outside the 0\.3–1\.6× range, so the raw transcript is what gets delivered)"
      R"(|cleanup failed \(.*\) — delivering the raw transcript)\n)");
  const auto refusals =
      std::distance(std::sregex_iterator(log.begin(), log.end(), refused), std::sregex_iterator());
  for (auto it = std::sregex_iterator(log.begin(), log.end(), refused);
       it != std::sregex_iterator(); ++it) {
    std::cout << "way out: " << it->str();
  }
  const bool cleaned = entry.contains("textNormalized") && entry["textNormalized"].is_string();
  if (cleaned) {
    EXPECT_EQ(refusals, 0) << log;
    EXPECT_TRUE(field.shows(entry["textNormalized"].get<std::string>(), 10s)) << field.text();
  } else {
    EXPECT_EQ(refusals, 1) << log;
    EXPECT_EQ(log.find("cleanup failed ("), std::string::npos) << "the run itself failed:\n" << log;
    EXPECT_TRUE(field.shows(raw, 10s))
        << "field: \"" << field.text() << "\"\nraw: \"" << raw << "\"";
  }
  EXPECT_EQ(log.find("cleanup skipped"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillet::testkit
