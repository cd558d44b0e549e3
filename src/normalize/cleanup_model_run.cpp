#include "normalize/cleanup_model_run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/job_threads.h"
#include "normalize/cleanup_model_load.h"
#include "runtime/compute_thread.h"
#include "text/unicode_text.h"

namespace quillet {

namespace {

constexpr std::string_view SYSTEM_TEXT =
    "You are a text normalizer for speech-to-text transcripts. The input begins with a control "
    "line specifying the styling, structure, and context settings; clean the transcript to match "
    "those settings and output only the cleaned text.";

double seconds_between(platform::Instant from, platform::Instant to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double rate(std::uint64_t count, double seconds) {
  return static_cast<double>(count) / std::max(seconds, 1e-9);
}

}  // namespace

std::uint64_t cleanup_answer_cap(std::uint64_t n) {
  const double scaled = std::ceil(static_cast<double>(n) * 1.3);
  const double max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t base = scaled >= max ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(scaled);
  return base > std::numeric_limits<std::uint64_t>::max() - 32
             ? std::numeric_limits<std::uint64_t>::max()
             : base + 32;
}

std::string cleanup_control_line(CleanupStyling styling) {
  return fmt::format("[Styling: {}] [Structure: prose] [Context: general]", to_word(styling));
}

std::string cleanup_prompt(std::string_view transcript, CleanupStyling styling) {
  return fmt::format(
      "<|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n{}\n{}<|im_end|>\n"
      "<|im_start|>assistant\n<think>\n\n</think>\n\n",
      SYSTEM_TEXT, cleanup_control_line(styling), transcript);
}

Result<CleanupRun> run_loaded_cleanup(CleanupForward& model, const Tokenizer& tokenizer,
                                      CleanupStopIds stops, std::string_view transcript,
                                      CleanupStyling styling, platform::Instant deadline,
                                      const std::function<platform::Instant()>& now,
                                      const std::function<bool()>& others_waiting) {
  if (auto s = model.clear_caches(); !s) {
    return make_error(fmt::format("clearing the caches: {}", s.error()));
  }
  auto transcript_ids = tokenizer.encode(transcript, false);
  if (!transcript_ids) {
    return make_error(fmt::format("tokenizing the transcript: {}", transcript_ids.error()));
  }
  const std::uint64_t n = transcript_ids->size();
  if (n > CLEANUP_TOKEN_CEILING) {
    return make_error(
        fmt::format("{} tokens, past the {}-token ceiling", n, CLEANUP_TOKEN_CEILING));
  }
  const std::uint64_t cap = cleanup_answer_cap(n);
  auto prompt = tokenizer.encode(cleanup_prompt(transcript, styling), true);
  if (!prompt) {
    return make_error(fmt::format("tokenizing the prompt: {}", prompt.error()));
  }
  const std::vector<std::int32_t>& ids = *prompt;
  const std::uint64_t p = ids.size();

  // Past the deadline the run's answer is thrown away, so a pass then ends part-way when other
  // computations wait for the compute thread: the next transcription waits for one step of the
  // library, not for the rest of a prompt chunk. With nobody waiting the pass is finished and the
  // deadline checks between passes decide, as before.
  PassStop stop;
  if (others_waiting) {
    stop = [&] { return others_waiting() && now() >= deadline; };
  }

  const platform::Instant prefill_start = now();
  if (p == 0) {
    return make_error("the prompt tokenized to nothing");
  }
  // The rate is over the chunks done, up to the check that ends the phase: a chunk given up
  // part-way counts neither its tokens nor its time.
  const auto prefill_out_of_time = [&](std::uint64_t done, platform::Instant at) {
    CleanupRun run;
    run.prefill_tps = rate(done, seconds_between(prefill_start, at));
    run.out_of_time = true;
    return run;
  };
  std::span<const float> logits;
  std::uint64_t fed = 0;
  while (fed < p) {
    const platform::Instant t = now();
    if (t >= deadline) {
      return prefill_out_of_time(fed, t);
    }
    const std::uint64_t chunk = std::min<std::uint64_t>(CLEANUP_MAX_CHUNK, p - fed);
    auto out =
        model.forward(std::span(ids).subspan(fed, chunk), static_cast<std::uint32_t>(fed), stop);
    if (!out) {
      return make_error(fmt::format("prefill: {}", out.error()));
    }
    if (out->empty()) {
      return prefill_out_of_time(fed, t);
    }
    logits = *out;
    fed += chunk;
  }

  CleanupRun run;
  auto first = greedy_token(logits);
  if (!first) {
    return make_error(fmt::format("sampling: {}", first.error()));
  }
  const platform::Instant answer_start = now();
  const double prefill_seconds = seconds_between(prefill_start, answer_start);
  auto is_stop = [&](std::int32_t id) { return id == stops.im_end || id == stops.endoftext; };

  std::vector<std::int32_t> answer;
  std::optional<platform::Instant> answer_end;  // set when a step was given up part-way
  if (is_stop(*first)) {
    run.finished = true;
    run.tokens = 0;
  } else {
    answer.push_back(*first);
    run.tokens = 1;
    for (std::uint64_t k = 0;; ++k) {
      const platform::Instant t = now();
      if (t >= deadline) {
        run.out_of_time = true;
        run.tokens = k + 1;
        break;
      }
      auto out =
          model.forward(std::span(&answer.back(), 1), static_cast<std::uint32_t>(p + k), stop);
      if (!out) {
        return make_error(fmt::format("decode: {}", out.error()));
      }
      if (out->empty()) {
        run.out_of_time = true;
        run.tokens = k + 1;
        answer_end = t;
        break;
      }
      auto next = greedy_token(*out);
      if (!next) {
        return make_error(fmt::format("sampling: {}", next.error()));
      }
      if (is_stop(*next)) {
        run.finished = true;
        run.tokens = k + 2;
        break;
      }
      answer.push_back(*next);
      if (k + 1 == cap - 1) {
        run.tokens = cap;
        break;
      }
    }
  }
  const double answer_seconds = seconds_between(answer_start, answer_end.value_or(now()));
  run.answer = std::string(trim_white_space(tokenizer.decode(answer, true)));
  run.prefill_tps = rate(p, prefill_seconds);
  run.decode_tps = rate(run.tokens > 0 ? run.tokens - 1 : 0, answer_seconds);
  return run;
}

namespace {}  // namespace

Result<CleanupRun> run_cleanup_model(const CleanupModelHandle& slot, std::string_view transcript,
                                     CleanupStyling styling, platform::Instant deadline) {
  // The wait for the lock and the load happen here, on the caller's thread: on the compute thread
  // they would hold up every transcription queued behind them, and a run queued behind a
  // transcription would find its deadline passed when it came to the lock and say that a
  // clean-up was still running when none was. The load computes nothing, so it starts no OpenMP
  // team on this thread.
  auto guard = slot->mutex.lock();
  if (!guard) {
    return make_error("the cleanup model lock is poisoned");
  }
  if (slot->now() >= deadline) {
    return make_error("the previous cleanup was still running");
  }
  if (!slot->content) {
    if (auto s = load_cleanup_model(slot); !s) {
      return make_error(s.error());
    }
  }
  LoadedCleanupModel& loaded = *slot->content;
  loaded.last_used = slot->now();
  // The tensor library computes on OpenMP, which gives every thread that starts parallel work a
  // team of its own: run from the blocking pool, each worker that ever ran a clean-up would keep
  // one beside the speech engine's. The compute thread holds the process's only team. The lock
  // stays held meanwhile, so runs, loads and unloads still take turns.
  return runtime::run_on_compute_thread([&] {
    // For the machine as it is when the run starts, as a transcription's (engine/job_threads.h).
    loaded.weights->set_threads(job_threads());
    return run_loaded_cleanup(
        *loaded.weights, *loaded.tokenizer,
        CleanupStopIds{static_cast<std::int32_t>(loaded.im_end_id),
                       static_cast<std::int32_t>(loaded.endoftext_id)},
        transcript, styling, deadline, [&] { return slot->now(); },
        [] { return runtime::compute_jobs_waiting(); });
  });
}

}  // namespace quillet
