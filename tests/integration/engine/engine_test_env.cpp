/*
 * Builds one shared state per process, on first use, and lets the helpers work inside its isolated
 * folders. A global test environment forces that state into being before the first test, so the
 * models folder is settled and the library's log is hooked before any model is loaded. From then
 * on the log callback counts loads by path, and model_loads reads the counts under the same mutex.
 * The other helpers make fixtures or capture standard error at the descriptor level.
 */
#include "engine_test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <whisper.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/models_dir.h"
#include "engine/processor_code.h"
#include "platform/local_data_dir.h"
#include "platform/process.h"
#include "testkit.h"

namespace quillet::enginetest {

namespace fs = std::filesystem;

namespace {

struct LoadLog {
  std::mutex mutex;
  std::map<std::string, int> loads;  // path -> count
};

// Kept apart from State, so the log callback can use it without entering state(), whose
// constructor installs that callback.
LoadLog& load_log() {
  static LoadLog log;
  return log;
}

// Keeps the library quiet and notes every model load it reports.
void on_whisper_log(ggml_log_level, const char* text, void*) {
  constexpr std::string_view marker = "loading model from '";
  const std::string_view line(text);
  const auto at = line.find(marker);
  if (at == std::string_view::npos) {
    return;
  }
  const auto from = at + marker.size();
  // In "loading model from '/m/a.bin'" the path runs from just after the first quote up to the
  // next one. Without a closing quote the rest of the line is taken.
  const auto to = line.find('\'', from);
  std::lock_guard lock(load_log().mutex);
  ++load_log().loads[std::string(line.substr(from, to - from))];
}

struct State {
  State() {
    // As the program's start-up does: the tests call the speech engine's library directly too.
    (void)load_processor_code();
    whisper_log_set(on_whisper_log, nullptr);
    // The first models_dir() of the process: it must see the isolated LOCALAPPDATA.
    models = models_dir();
    fs::create_directories(models);
    fs::create_directories(scratch);
  }
  // Declared first because members are built in this order: the user folders are redirected before
  // the constructor body calls models_dir(), and scratch needs dirs.root().
  testkit::IsolatedUserDirs dirs;
  fs::path models;
  fs::path scratch = dirs.root() / "scratch";
};

State& state() {
  static State s;
  return s;
}

// Sets the folders up before the first test, whichever it is.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { state(); }
};
// The initialiser runs before main, in time for the test run. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new Environment);

void put_u16(std::ofstream& out, std::uint16_t v) {
  const char bytes[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(bytes, 2);
}
// Low half first, which gives little-endian order on any host: 48000 is 0x0000BB80 and is written
// as 80 BB 00 00.
void put_u32(std::ofstream& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

fs::path models() {
  return state().models;
}

fs::path scratch() {
  return state().scratch;
}

fs::path install_model(std::string_view id, const fs::path& source) {
  const fs::path target = models() / ("ggml-" + std::string(id) + ".bin");
  // Overwriting lets a test put a sound copy back after damage_model has cut the file.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  return target;
}

void damage_model(std::string_view id) {
  fs::resize_file(models() / ("ggml-" + std::string(id) + ".bin"), 2'000'000);
}

const fs::path& tiny_model() {
  static const fs::path p = QUILLET_TEST_MODEL_TINY_PATH;
  return p;
}
const fs::path& micro_model() {
  static const fs::path p = QUILLET_TEST_MODEL_MICRO_PATH;
  return p;
}
const fs::path& vad_model() {
  static const fs::path p = QUILLET_VAD_MODEL_PATH;
  return p;
}
const fs::path& jfk_wav() {
  static const fs::path p = QUILLET_JFK_WAV_PATH;
  return p;
}

const fs::path& jfk_48k_stereo_wav() {
  // Runs once, at the first call. If it throws, the static stays unset and the next call tries
  // again.
  static const fs::path made = [] {
    const fs::path out = scratch() / "jfk-48k-stereo.wav";
    const auto sox = platform::find_tool("sox");
    if (!sox) {
      throw std::runtime_error("sox is not installed");
    }
    auto run = platform::run_process(
        {.program = *sox,
         .args = {jfk_wav().string(), "-r", "48000", "-c", "2", "-b", "16", out.string()}});
    if (!run || run->exit_code != 0) {
      throw std::runtime_error("sox failed: " + (run ? run->err : run.error()));
    }
    return out;
  }();
  return made;
}

// Writes a 44-byte header and then the samples. One second of 16 kHz mono has 32,000 data bytes
// and a RIFF size of 32,036, which is the file's length less 8.
void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate,
               std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put_u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * 2);
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  out.write("data", 4);
  put_u32(out, data_bytes);
  for (float s : samples) {
    // Samples must lie within -1 to 1, as nothing clamps them. For example, -0.5 gives -16383.5,
    // rounds to -16384 and is stored as 0xC000.
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767))));
  }
}

std::string setup_log() {
  // If the log does not exist yet, the stream fails to open and the result is an empty string.
  std::ifstream in(local_data_dir() / "setup.log", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty, or
// the search never moves on.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

int model_loads(const fs::path& path) {
  std::lock_guard lock(load_log().mutex);
  const auto it = load_log().loads.find(path.string());
  return it == load_log().loads.end() ? 0 : it->second;
}

// The file name differs by process only, so two captures must not overlap in time.
StderrCapture::StderrCapture() : file_(scratch() / ("stderr-" + std::to_string(::getpid()))) {
  std::fflush(stderr);
  saved_fd_ = ::dup(STDERR_FILENO);
  std::FILE* f = std::fopen(file_.c_str(), "w");
  ::dup2(::fileno(f), STDERR_FILENO);
  // Closes only the extra descriptor; standard error keeps its own duplicate of the open file.
  std::fclose(f);
}

StderrCapture::~StderrCapture() {
  // Flushed before the switch back, so that pending text still lands in the file.
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  std::error_code ec;
  fs::remove(file_, ec);
}

std::string StderrCapture::text() const {
  std::ifstream in(file_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool StderrCapture::wait_for(std::string_view needle, double seconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The text is read before the clock, so even a limit of 0 gets one look.
  while (text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quillet::enginetest
