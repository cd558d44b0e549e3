#pragma once
// One run of the clean-up model: the blocking job of a "pro" clean-up.
//
// `run_cleanup_model` holds the model slot's lock from entry to return, the load included. It
// refuses on a poisoned lock and when the lock came at or after the deadline (a previous run
// outlived its wait), loads the model into an empty slot, then rewrites the transcript: the
// ChatML prompt with the styling line is fed in chunks of at most 128 tokens, and the answer is
// taken greedily one token at a time until a stop token, the answer cap or the deadline. The
// deadline is checked before every chunk and every answer token; running out of time is a flag
// of the result, never a failure. Failures are the run's own texts with the library's text after
// a short context ("prefill: …", "decode: …"). An exception from a library passes out while the
// lock is held, which marks the slot poisoned. The wait for the lock and the load happen on the
// caller's thread, so "the previous cleanup was still running" means just that; the passes of the
// model happen on the compute thread (runtime/compute_thread.h), the lock held meanwhile. Once the
// deadline has passed and another computation waits for that thread, the pass under way ends
// part-way and the run returns out of time, as at a deadline check.
//
// `run_loaded_cleanup` is the part after the entry, on a model given to it; the time it reads
// comes from `now`, and whether other computations wait from `others_waiting` (none when empty),
// so tests can drive the deadline checks.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "normalize/cleanup_model_slot.h"
#include "normalize/cleanup_weights.h"
#include "normalize/tokenizer.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "settings/settings.h"

namespace quillet {

struct CleanupRun {
  std::string answer;        // decoded with special tokens skipped, white space trimmed
  std::uint64_t tokens = 0;  // answer-phase steps, the one that took a stop token included
  double prefill_tps = 0;
  double decode_tps = 0;
  bool finished = false;     // a stop token ended the answer
  bool out_of_time = false;  // a deadline check found the deadline reached
};

inline constexpr std::uint64_t CLEANUP_TOKEN_CEILING = 1000;

// ⌈1.3 × n⌉ + 32, in double precision and saturated.
std::uint64_t cleanup_answer_cap(std::uint64_t transcript_tokens);

// "[Styling: {}] [Structure: prose] [Context: general]".
std::string cleanup_control_line(CleanupStyling styling);

// The whole ChatML prompt, ending behind the empty think block of the assistant turn.
std::string cleanup_prompt(std::string_view transcript, CleanupStyling styling);

struct CleanupStopIds {
  std::int32_t im_end = 0;
  std::int32_t endoftext = 0;
};

Result<CleanupRun> run_loaded_cleanup(CleanupForward& model, const Tokenizer& tokenizer,
                                      CleanupStopIds stops, std::string_view transcript,
                                      CleanupStyling styling, platform::Instant deadline,
                                      const std::function<platform::Instant()>& now,
                                      const std::function<bool()>& others_waiting = {});

Result<CleanupRun> run_cleanup_model(const CleanupModelHandle& slot, std::string_view transcript,
                                     CleanupStyling styling, platform::Instant deadline);

}  // namespace quillet
