#include "core_live_env.h"

#include <unistd.h>
#include <whisper.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "engine/models_dir.h"
#include "engine/tensor_library.h"
#include "testkit.h"

namespace quillet::corelive {

namespace {

struct Folders {
  Folders() {
    // As the app does at its start: the tensor library's first use adds a variable to the
    // environment, which must not happen while the tests' threads (the recorder's, the cues', the
    // sound server's) read it. No test has started one yet.
    (void)init_tensor_library();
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
