#include "engine/prepared_state.h"

#include <whisper.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/job_threads.h"
#include "engine/tensor_memory.h"
#include "platform/huge_pages.h"
#include "runtime/compute_thread.h"

namespace quillet {

namespace {

struct StateFree {
  void operator()(whisper_state* state) const {
    whisper_free_state(state);
    // Its large blocks are unmapped as they are freed; the small ones go back with the heap.
    platform::release_free_heap();
  }
};

struct Prepared {
  std::string model_id;
  WhisperContextHandle context;
  std::unique_ptr<whisper_state, StateFree> state;
};

struct PreparedSlot {
  std::mutex mutex;
  // The preparation whose state is wanted; 0 when none is. Each request gets a new number, so a
  // job that finds another number (or 0) frees what it made.
  std::uint64_t wanted = 0;      // guarded by mutex
  std::uint64_t last = 0;        // guarded by mutex
  std::optional<Prepared> held;  // guarded by mutex
};

// Never destroyed: a state still held at exit would be freed after the tensor library's own
// statics are gone.
PreparedSlot& prepared_slot() {
  static auto* the_slot = new PreparedSlot;
  return *the_slot;
}

// Empties the slot, and no preparation is wanted any more; what it held is the caller's.
std::optional<Prepared> empty_slot() {
  std::lock_guard lock(prepared_slot().mutex);
  prepared_slot().wanted = 0;
  return std::exchange(prepared_slot().held, std::nullopt);
}

// On the compute thread.
void make_state(std::uint64_t number, const std::string& model_id) {
  {
    std::lock_guard lock(prepared_slot().mutex);
    if (prepared_slot().wanted != number) {
      return;
    }
  }
  // Only for the model in memory: loading one is the preload's work, which the app does at start
  // and when the model changes, and a load here would hold the compute thread for seconds.
  auto context = loaded_whisper_context(model_id);
  if (!context) {
    return;
  }
  Prepared made{model_id, *context, nullptr};
  {
    const FaultedInBlocks faulted_in;
    made.state.reset(whisper_init_state(context->get()));
  }
  if (!made.state) {
    return;
  }
  std::lock_guard lock(prepared_slot().mutex);
  if (prepared_slot().wanted == number && !prepared_slot().held) {
    prepared_slot().held = std::move(made);
  }
  // Otherwise it is no longer wanted and goes with `made`: after the lock, which is declared
  // after it and so released first.
}

}  // namespace

void prepare_decoding_state(std::string model_id) {
  // The transcription at the stop then sees how busy the machine was over the recording.
  mark_cpu_times();
  std::optional<Prepared> previous;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(prepared_slot().mutex);
    previous = std::exchange(prepared_slot().held, std::nullopt);
    number = ++prepared_slot().last;
    prepared_slot().wanted = number;
  }
  previous.reset();
  runtime::post_to_compute_thread(
      [number, model_id = std::move(model_id)] { make_state(number, model_id); });
}

whisper_state* take_prepared_state(std::string_view model_id, const WhisperContextHandle& context) {
  std::optional<Prepared> held = empty_slot();
  if (held && held->model_id == model_id && held->context == context) {
    return held->state.release();
  }
  return nullptr;
}

void drop_prepared_state() {
  // Freed here, outside the lock.
  empty_slot();
}

bool prepared_state_held() {
  std::lock_guard lock(prepared_slot().mutex);
  return prepared_slot().held.has_value();
}

void wait_for_preparations() {
  runtime::run_on_compute_thread([] {});
}

}  // namespace quillet
