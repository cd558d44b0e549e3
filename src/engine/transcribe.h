#pragma once
// Turning one recorded WAV file into text: the speech engine's single entry for a dictation and
// for transcribing a kept recording again.
//
// The job reads and prepares the audio, takes the cached context of the model, runs the
// engine on a decoding state of its own and joins the segments. It holds no lock while the
// engine computes; the asynchronous entry runs the jobs one after the other on the compute thread.

#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/result.h"
#include "text/unicode_text.h"

namespace quillet {

// The whole job, on the calling thread. The text may be empty; a failure carries the sentence
// the user is shown.
Result<std::string> transcribe_blocking(const std::filesystem::path& wav, std::string_view model_id,
                                        std::string_view language, std::string_view vocabulary,
                                        bool vad);

// The job on the compute thread, awaited from the runtime's blocking pool without holding a
// worker. A job that does not finish normally answers "transcriber task: {}" with what went
// wrong.
asio::awaitable<Result<std::string>> transcribe(std::filesystem::path wav, std::string model_id,
                                                std::string language, std::string vocabulary,
                                                bool vad);

// The engine parameters of one run, with the texts and the ticket they point to. They must stay
// where they are for as long as the run uses them, so the object neither copies nor moves.
class FullParams {
 public:
  FullParams(std::string_view model_id, std::string_view language, std::string_view vocabulary,
             std::uint64_t ticket);
  FullParams(const FullParams&) = delete;
  FullParams& operator=(const FullParams&) = delete;

  const whisper_full_params& get() const { return params_; }

 private:
  std::uint64_t ticket_;
  std::string language_;
  std::string prompt_;
  whisper_full_params params_;
};

// The most characters (code points) of the vocabulary that reach the engine as its prompt: what
// the settings page's field holds.
inline constexpr std::size_t VOCABULARY_LIMIT = 800;

// Greedy with one candidate on every physical core; the language forced to English for ".en"
// models, else the setting's (nothing, i.e. detection, for "auto", empty or unknown codes); the
// vocabulary as the initial prompt (trimmed, its first VOCABULARY_LIMIT characters, NUL as space);
// progress and abort wired to the engine counters.
FullParams full_params(std::string_view model_id, std::string_view language,
                       std::string_view vocabulary, std::uint64_t ticket);

// Every "[BLANK_AUDIO]" removed, nothing else changed.
std::string strip_blank_audio(std::string_view text);

// What a non-zero result of the engine's full run means, in words.
std::string describe_whisper_error(int code);

}  // namespace quillet
