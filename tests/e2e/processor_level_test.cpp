// The lowest processor level the program admits runs the whole of it: under an emulated Haswell
// (AVX2, no AVX-512) the app starts on the AVX2 processor code and transcribes a kept recording
// again to the text the host's processor gave it, with the same model and recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_rig.h"
#include "platform/process.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

std::string retried_text(E2eDesktop& desk, const std::string& id) {
  const auto reply = desk.rig().request_json("POST", "/history/" + id + "/retry");
  EXPECT_TRUE(reply && reply->value("ok", false)) << dump(reply) << "\n" << desk.app_log();
  return reply && reply->is_object() ? reply->value("text", "") : "";
}

TEST(ProcessorLevel, AnEmulatedHaswellTranscribesAKeptRecordingAsTheHostDoes) {
  const auto qemu = platform::find_tool("qemu-x86_64");
  ASSERT_TRUE(qemu) << "qemu-x86_64 (Debian's qemu-user) is not installed";
  const auto sox = platform::find_tool("sox");
  ASSERT_TRUE(sox);

  E2eDesktop desk({.model = fs::path(QUILLET_TEST_MODEL_MICRO_PATH)});
  // Two seconds of speech keep the emulated transcription short.
  const fs::path speech = desk.rig().dirs().root() / "speech.wav";
  const auto cut = platform::run_process(
      {.program = *sox, .args = {jfk_wav().string(), speech.string(), "trim", "0", "2"}});
  ASSERT_TRUE(cut && cut->exit_code == 0);

  // On the host: a dictation kept in the history, and its recording transcribed again.
  desk.start_app();
  const auto started = desk.rig().run({"--toggle"});
  ASSERT_EQ(started.code, 0) << started.err << "\n" << desk.app_log();
  desk.pulse().play(speech);
  const auto stopped = desk.rig().run({"--toggle"});
  ASSERT_EQ(parse_output(stopped.out).value("ok", false), true) << stopped.out << "\n"
                                                                << desk.app_log();
  const auto history = desk.rig().request_json("GET", "/history");
  ASSERT_TRUE(history && history->contains("entries") && (*history)["entries"].size() == 1)
      << dump(history);
  const std::string id = (*history)["entries"][0].value("id", "");
  const std::string on_host = retried_text(desk, id);
  ASSERT_FALSE(on_host.empty()) << desk.app_log();
  desk.stop_app();

  // The same program, folders and recording on an emulated Haswell.
  const fs::path launcher = desk.rig().dirs().root() / "as-haswell";
  write_file(launcher, "#!/bin/sh\nexec '" + qemu->string() + "' -cpu Haswell '" +
                           std::string(QUILLET_BINARY) + "' \"$@\"\n");
  ::chmod(launcher.c_str(), 0755);
  desk.rig().use_binary(launcher);
  desk.start_app();
  EXPECT_THAT(desk.app_log(), HasSubstr("[quillet] speech engine: processor code for haswell\n"));
  EXPECT_EQ(retried_text(desk, id), on_host);
}

}  // namespace
}  // namespace quillet::testkit
