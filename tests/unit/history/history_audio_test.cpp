/*
 * Checks which files count as an entry's recording and which may be deleted. Every test works in
 * its own user directories and puts real files there, then looks at the disk after the calls,
 * because remove_entry_audio reports nothing back. A recording is always asked for by its .wav
 * name, even when only a .raw file is present.
 */
#include "history/history_audio.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "history_test_support.h"
#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using history_test::audio_dir;
using history_test::put_recording;

TEST(Recordings, ARawSiblingCountsAndGoesWithTheRecording) {
  testkit::IsolatedUserDirs dirs;
  // The path is given although no such recording exists, and the audio folder is there afterwards.
  EXPECT_EQ(history_audio_path("17.wav"), audio_dir(dirs) / "17.wav");
  EXPECT_TRUE(fs::is_directory(audio_dir(dirs)));

  put_recording(dirs, "1.wav");
  put_recording(dirs, "1.raw");
  // There is no 2.wav, so the raw file alone must make "2.wav" count as present.
  put_recording(dirs, "2.raw");
  EXPECT_TRUE(entry_audio_exists("1.wav"));
  EXPECT_TRUE(entry_audio_exists("2.wav"));
  EXPECT_FALSE(entry_audio_exists("3.wav"));

  remove_entry_audio("1.wav");
  remove_entry_audio("2.wav");
  remove_entry_audio("3.wav");  // nothing there: nothing happens
  // An empty folder proves that 1.raw went together with 1.wav.
  EXPECT_TRUE(fs::is_empty(audio_dir(dirs)));
}

TEST(Recordings, TheRecordingInUseIsNeverDeleted) {
  testkit::IsolatedUserDirs dirs;
  put_recording(dirs, "5.wav");
  put_recording(dirs, "6.wav");
  // The second argument names the recording in use; it shields that file only, so 6.wav below
  // still goes.
  remove_entry_audio("5.wav", std::string("5.wav"));
  remove_entry_audio("6.wav", std::string("5.wav"));
  EXPECT_TRUE(fs::exists(audio_dir(dirs) / "5.wav"));
  EXPECT_FALSE(fs::exists(audio_dir(dirs) / "6.wav"));
}

// Names come from a file anyone can edit. Each of these, joined to the "audio" folder, would
// reach a real file; none may be reported, handed out or deleted.
TEST(Recordings, NamesThatAreNotRecordingNamesAreNoRecording) {
  testkit::IsolatedUserDirs dirs;
  fs::create_directories(audio_dir(dirs));
  const fs::path outside = dirs.root() / "outside.wav";
  testkit::write_file(outside, "keep");
  const std::string names[] = {
      "../../outside.wav", outside.string(), "x.wav", "1.WAV", "1.wav.wav", ".wav",
      "12/34.wav",         "1.raw",          "",      "1 .wav"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Joining an absolute path replaces the folder, so outside.string() leads to the outside file
    // itself.
    const fs::path target = (audio_dir(dirs) / name).lexically_normal();
    // The target must exist, or a refusal could simply mean that no file was found. The empty name
    // is left out because it leads to the folder itself.
    if (!name.empty() && !fs::exists(target)) {
      fs::create_directories(target.parent_path());
      testkit::write_file(target, "keep");
    }
    EXPECT_FALSE(is_recording_name(name));
    EXPECT_EQ(history_audio_path(name), std::nullopt);
    EXPECT_FALSE(entry_audio_exists(name));
    remove_entry_audio(name);
    if (!name.empty()) {
      EXPECT_TRUE(fs::exists(target));
    }
  }
  // Leading zeros are allowed.
  EXPECT_TRUE(is_recording_name("0012.wav"));
}

}  // namespace
}  // namespace quillet
