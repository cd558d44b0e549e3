/*
 * Makes a short recording and turns its loudness into a verdict. mic_test claims the phase,
 * creates a private temporary file, starts the recorder, sleeps, stops it and builds the reply. A
 * step that fails answers with a refusal instead, and a guard object gives the phase back on the
 * way out.
 */
#include "core/mic_test.h"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/dictation.h"
#include "core/recorder_jobs.h"
#include "core/replies.h"
#include "platform/private_temp_file.h"
#include "platform/system_info.h"
#include "recorder/microphone_notes.h"
#include "runtime/runtime.h"

namespace quillet {

namespace {

using nlohmann::json;

// JSON has no NaN or infinity, so a figure that is not finite is sent as null.
json level_figure(float value) {
  return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr);
}

// Gives the phase back when the test ends however it ends, unless something else took it over
// meanwhile.
class BorrowedPhase {
 public:
  explicit BorrowedPhase(Core& core) : core_(core) {}
  ~BorrowedPhase() { core_.set_phase_if(Phase::transcribing, Phase::idle); }
  // A copy would give the phase back a second time, perhaps during somebody else's transcription.
  BorrowedPhase(const BorrowedPhase&) = delete;
  BorrowedPhase& operator=(const BorrowedPhase&) = delete;

 private:
  Core& core_;
};

}  // namespace

std::string_view mic_test_level(const Recording& recording) {
  // The order decides: peak 0.99 with rms 0.005 is "clipping", not "low", and a recording with an
  // error is "silent" whatever its figures say.
  if (recording.error || recording.rms < 0.001f) {
    return "silent";
  }
  if (recording.peak >= 0.985f) {
    return "clipping";
  }
  return recording.rms < 0.01f ? "low" : "good";
}

asio::awaitable<json> mic_test(CoreHandle core) {
  if (!core->set_phase_if(Phase::idle, Phase::transcribing)) {
    co_return refusal(MIC_TEST_BUSY);
  }
  // Built only after the claim above succeeded, so a refused test cannot release a phase that
  // belongs to a dictation.
  BorrowedPhase borrowed(*core);

  // Not a fixed name in the shared temporary folder: anyone could have put a link there.
  Result<platform::PrivateTempFile> file = platform::PrivateTempFile::create(
      "quillet-mictest", fmt::format("quillet-mictest-{}.wav", platform::process_id()));
  if (!file) {
    // What the recorder itself says when it cannot make the file.
    co_return refusal(fmt::format("create wav: {}", file.error()));
  }

  auto starting = start_recorder(core->recorder, file->path(), microphone_choice(*core));
  const Status started = co_await std::move(starting);
  if (!started) {
    co_return refusal(started.error());
  }
  co_await runtime::sleep(core->timings.mic_test_length);
  auto stopping = stop_recorder(core->recorder);
  const Result<Recording> stopped = co_await std::move(stopping);
  // The removal comes before the result is looked at, so it is also tried after a failed stop; its
  // own failure is ignored.
  std::error_code ec;
  std::filesystem::remove(file->path(), ec);
  if (!stopped) {
    co_return refusal(stopped.error());
  }

  const Recording& recording = *stopped;
  const std::optional<std::string> note = microphone_fallback_note();
  json reply = {{"ok", true},
                {"level", mic_test_level(recording)},
                {"rms", level_figure(recording.rms)},
                {"peak", level_figure(recording.peak)},
                {"problem", nullptr},
                {"note", nullptr}};
  if (recording.error) {
    reply["problem"] = *recording.error;
  }
  if (note) {
    reply["note"] = *note;
  }
  co_return reply;
}

}  // namespace quillet
