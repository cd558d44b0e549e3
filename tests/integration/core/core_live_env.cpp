#include "core_live_env.h"

#include <unistd.h>
#include <whisper.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/models_dir.h"
#include "testkit.h"

namespace quillet::corelive {

namespace {

struct Folders {
  Folders() {
    // Keeps the library's model-loading chatter out of the test log.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    // The first models_dir() of the process: it must see the isolated LOCALAPPDATA.
    fs::create_directories(models_dir());
    fs::copy_file(QUILLET_TEST_MODEL_TINY_PATH,
                  models_dir() / (std::string("ggml-") + MODEL_ID + ".bin"),
                  fs::copy_options::overwrite_existing);
  }
  testkit::IsolatedUserDirs dirs;
};

}  // namespace

void prepare_user_folders() {
  static Folders folders;
}

LiveRecorder::LiveRecorder() {
  auto [sender, receiver] = runtime::channel<RecorderCommand>();
  sender_.emplace(std::move(sender));
  thread_ = std::thread(
      [receiver = std::move(receiver)]() mutable { recorder_thread_main(std::move(receiver)); });
}

LiveRecorder::~LiveRecorder() {
  sender_.reset();
  thread_.join();
}

PasteTarget::PasteTarget(const testkit::X11Rig& rig) {
  fs::create_directories(dir_ / "state");
  fs::create_directories(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  program_ = std::make_unique<testkit::BackgroundProgram>(
      QUILLET_PASTE_TARGET, std::vector<std::string>{(dir_ / "state").string()},
      std::vector<std::pair<std::string, std::string>>{
          {"DISPLAY", rig.display()},
          {"QT_QPA_PLATFORM", "xcb"},
          {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
          {"ASAN_OPTIONS", "detect_leaks=0"}},
      "/dev/null", dir_ / "target.log");
  if (!testkit::wait_until([&] { return fs::exists(dir_ / "state" / "focused"); }, PATIENCE)) {
    throw std::runtime_error("the paste target never got the focus: " +
                             testkit::read_file(dir_ / "target.log"));
  }
}

std::string PasteTarget::text() const {
  std::error_code ec;
  const fs::path file = dir_ / "state" / "text";
  return fs::exists(file, ec) ? testkit::read_file(file) : "";
}

bool PasteTarget::shows(const std::string& expected) const {
  return testkit::wait_until([&] { return text() == expected; }, PATIENCE);
}

StderrToFile::StderrToFile() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  std::FILE* f = std::fopen((dir_ / "stderr").c_str(), "w");
  ::dup2(::fileno(f), STDERR_FILENO);
  std::fclose(f);
}

StderrToFile::~StderrToFile() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  const std::string captured = text();
  std::fwrite(captured.data(), 1, captured.size(), stderr);
}

std::string StderrToFile::text() const {
  std::fflush(stderr);
  return testkit::read_file(dir_ / "stderr");
}

}  // namespace quillet::corelive
