#pragma once
// What the speech-engine tests share: an isolated user folder whose models folder holds copies
// of the random-weight models under ids of the tests' own, the fixtures, and ways to watch what
// the engine writes to "setup.log", standard error and the inference library's log.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::enginetest {

// The models folder of this test process (the isolated one).
std::filesystem::path models();
// A scratch folder that lives as long as the process.
std::filesystem::path scratch();

// Copies `source` into the models folder as the file of `id`; answers the file's path.
std::filesystem::path install_model(std::string_view id, const std::filesystem::path& source);
// Cuts the model file of `id` down to its first 2 MB: still "installed" (GGML magic, more than
// 1,000,000 bytes), but no longer loadable.
void damage_model(std::string_view id);

const std::filesystem::path& tiny_model();   // tiny.en shapes, random weights
const std::filesystem::path& micro_model();  // the smallest that loads; fast
const std::filesystem::path& vad_model();
const std::filesystem::path& jfk_wav();  // 16 kHz mono speech, 11 s
// jfk.wav as 48 kHz stereo, made with sox once per process.
const std::filesystem::path& jfk_48k_stereo_wav();

// Writes a 16-bit PCM WAV file of the given interleaved samples.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples,
               std::uint32_t rate, std::uint16_t channels);

// "setup.log" of the isolated user folder, as it is now.
std::string setup_log();
std::size_t count(std::string_view text, std::string_view needle);

// How often the inference library has loaded the model file at `path` in this process.
int model_loads(const std::filesystem::path& path);

// Sends this process's standard error into a file for the scope; text() reads what arrived.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;
  // Polls text() until it contains `needle` or `seconds` have passed.
  bool wait_for(std::string_view needle, double seconds) const;

 private:
  std::filesystem::path file_;
  int saved_fd_ = -1;
};

}  // namespace quillet::enginetest
