#pragma once
// The engine parameters of one full run: how a transcription decodes, which language it hears,
// the vocabulary it is primed with, and the callbacks that report progress and stop a run that a
// recovery gave up on. Only the engine and its tests see the library's own parameter record.

#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

// The parameters, with the texts and the ticket they point to. They must stay where they are for
// as long as the run uses them, so the object neither copies nor moves.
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

// Greedy with one candidate on every physical core (the most a job uses: each run gets the count
// that engine/job_threads.h chooses as it starts); the language forced to English for ".en"
// models, else the setting's (nothing, i.e. detection, for "auto", empty or unknown codes); the
// vocabulary as the initial prompt (trimmed, its first VOCABULARY_LIMIT characters, NUL as space);
// progress and abort wired to the engine counters.
FullParams full_params(std::string_view model_id, std::string_view language,
                       std::string_view vocabulary, std::uint64_t ticket);

}  // namespace quillet
