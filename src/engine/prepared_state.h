#pragma once
// The decoding state of the next transcription, made while the user still speaks.
//
// A fresh state is a few hundred megabytes that the engine allocates and the kernel faults in
// at its first write; made at stop, that is a good part of the wait before the text arrives.
// When a recording starts, the dictation asks for its state: it is made on the compute thread
// and its large blocks are faulted in at once (engine/tensor_memory.h), so the transcription at
// stop finds it ready. It is still one state per job: the transcription takes it and frees it
// with the job, and a recording that ends without a transcription drops it. Between dictations
// no state is held.
//
// Nothing is computed while the user speaks: only memory is made ready. At most one state is
// prepared at a time; asking again drops the previous one.

#include <string>
#include <string_view>

#include "engine/whisper_context_cache.h"

struct whisper_state;

namespace quillet {

// Queues the making of a state for `model_id` on the compute thread and returns at once. Makes
// nothing unless that model is the one in memory (engine/whisper_context_cache.h): the
// transcription then loads it, or says why it cannot. Either way the recording's start marks
// the start of the window the transcription's thread count is chosen over (engine/job_threads.h).
void prepare_decoding_state(std::string model_id);

// The prepared state if it was made for `model_id` on this very context, and nullptr otherwise
// (a state made for another model or context is freed). The caller owns the state from here.
whisper_state* take_prepared_state(std::string_view model_id, const WhisperContextHandle& context);

// Frees the prepared state, and stops one that is still being made from being kept.
void drop_prepared_state();

// For tests: whether a state is held now, and waiting until every preparation asked for so far
// has ended (the jobs queued before on the compute thread have run).
bool prepared_state_held();
void wait_for_preparations();

}  // namespace quillet
