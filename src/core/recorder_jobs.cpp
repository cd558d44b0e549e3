/*
 * Runs the recorder's start and stop requests as blocking jobs. Each function moves its arguments
 * into the job, so the job owns them, awaits it, and turns an exception into an error result for
 * the caller.
 */
#include "core/recorder_jobs.h"

#include <exception>
#include <utility>

#include "runtime/runtime.h"

namespace quillet {

namespace {

constexpr const char* UNKNOWN_JOB_FAILURE = "the recorder job ended with an unknown exception";

}  // namespace

asio::awaitable<Status> start_recorder(RecorderSender recorder, std::filesystem::path wav,
                                       std::optional<MicrophoneChoice> mic) {
  auto job = [recorder = std::move(recorder), wav = std::move(wav), mic = std::move(mic)] {
    return request_recorder_start(recorder, wav, mic);
  };
  try {
    // The await has to stay inside the try: returning the awaitable unawaited would let its
    // exception pass these handlers.
    co_return co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return make_error(e.what());
  } catch (...) {
    co_return make_error(UNKNOWN_JOB_FAILURE);
  }
}

asio::awaitable<Result<Recording>> stop_recorder(RecorderSender recorder) {
  auto job = [recorder = std::move(recorder)] { return request_recorder_stop(recorder); };
  try {
    co_return co_await runtime::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return make_error(e.what());
  } catch (...) {
    co_return make_error(UNKNOWN_JOB_FAILURE);
  }
}

}  // namespace quillet
