#pragma once
// Turning one recorded WAV file into text: the speech engine's single entry for a dictation and
// for transcribing a kept recording again.
//
// The job reads and prepares the audio, takes the cached context of the model, runs the
// engine on a decoding state of its own and joins the segments. It holds no lock while the
// engine computes; the asynchronous entry runs the jobs one after the other on the compute thread.
//
// The text that comes back is final: every "[BLANK_AUDIO]" the engine wrote is removed and the
// white space at both ends trimmed, so a recording in which nothing was said yields the empty
// text, and callers test for that alone.

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/result.h"

namespace quillet {

// What one transcription hears and how: the recording, the model, the language code ("auto" or
// empty to detect it), the terms to prime the engine with, and whether only the stretches with
// speech reach the engine.
struct TranscribeRequest {
  std::filesystem::path wav;
  std::string model_id;
  std::string language;
  std::string vocabulary;
  bool vad = false;
  // Whether the job runs on the state prepared while the user spoke, if one was made for this
  // model (engine/prepared_state.h): only a dictation's own transcription does.
  bool prepared_state = false;
};

// The whole job, on the calling thread. The text may be empty; a failure carries the sentence
// the user is shown.
Result<std::string> transcribe_blocking(const TranscribeRequest& request);

// The job on the compute thread, awaited from the runtime's blocking pool without holding a
// worker. A job that does not finish normally answers "transcriber task: {}" with what went
// wrong.
asio::awaitable<Result<std::string>> transcribe(TranscribeRequest request);

// Every "[BLANK_AUDIO]" removed, nothing else changed.
std::string strip_blank_audio(std::string_view text);

// What a non-zero result of the engine's full run means, in words.
std::string describe_whisper_error(int code);

}  // namespace quillet
