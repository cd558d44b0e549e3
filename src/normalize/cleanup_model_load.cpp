/*
 * Builds a complete model record from the weights and tokenizer files and puts it into the slot as
 * the last step before the watchdog starts. Every check comes before that, so an early return
 * leaves the slot's content untouched. The caller's lock must be held throughout, because the slot
 * is written here without taking it.
 */
#include "normalize/cleanup_model_load.h"

#include <utility>

#include <fmt/format.h>

#include "engine/cleanup_model_files.h"
#include "normalize/cleanup_log.h"
#include "normalize/gguf_reader.h"
#include "platform/clock.h"
#include "platform/random_access_file.h"
#include "platform/system_info.h"

namespace quillet {

namespace {

constexpr std::string_view PUBLISHER = "Brannoc";

// Whole seconds and the remainder are converted apart, so a long span doesn't cost the fraction
// its precision: 2,500,000,000 ns gives 2 + 0.5.
double seconds_since(platform::Instant start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(platform::monotonic_now() - start)
          .count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

Status load_cleanup_model(const CleanupModelHandle& slot) {
  const auto weights_path = models_file_path(CLEANUP_WEIGHTS_FILE);
  const auto tokenizer_path = models_file_path(CLEANUP_TOKENIZER_FILE);
  // Taken before the weights file is opened, so the logged time covers both files and the checks.
  const platform::Instant start = platform::monotonic_now();

  auto file = platform::RandomAccessFile::open(weights_path);
  if (!file) {
    return make_error(fmt::format("open {}: {}", weights_path.string(), file.error()));
  }
  std::unique_ptr<CleanupWeights> weights;
  {
    // The content is used up whatever the build's outcome: the directory of the real model is
    // some tens of megabytes.
    GgufFileInput input(**file);
    auto content = read_gguf(input);
    if (!content) {
      return make_error(fmt::format("read GGUF: {}", content.error()));
    }
    // The thread count given here is only a starting value: each run sets it again before its
    // first pass.
    auto built = CleanupWeights::build(*content, **file, platform::physical_cores());
    if (!built) {
      return make_error(fmt::format("load {}: {}", CLEANUP_MODEL_NAME, built.error()));
    }
    weights = std::move(*built);
  }

  auto tokenizer = load_tokenizer(tokenizer_path);
  if (!tokenizer) {
    return make_error(fmt::format("load the tokenizer: {}", tokenizer.error()));
  }
  // The stop tokens are looked up by their text, so a tokenizer file that parses but belongs to
  // another model is refused here instead of giving answers that run on to their cap.
  const auto im_end = tokenizer->token_to_id("<|im_end|>");
  if (!im_end) {
    return make_error("the tokenizer has no <|im_end|> — wrong file for this model");
  }
  const auto endoftext = tokenizer->token_to_id("<|endoftext|>");
  if (!endoftext) {
    return make_error("the tokenizer has no <|endoftext|> — wrong file for this model");
  }
  // The stop ids must be rows of the model, or an answer could never end on them.
  for (TokenId id : {*im_end, *endoftext}) {
    // Ids count from 0, so one equal to the row count is already outside: with 100 rows, 99 passes
    // and 100 fails.
    if (id < 0 || static_cast<std::uint32_t>(id) >= weights->vocabulary_rows()) {
      return make_error(fmt::format(
          "the tokenizer's stop token {} is outside the model's {} rows — wrong file for this "
          "model",
          id, weights->vocabulary_rows()));
    }
  }

  log_cleanup_line(fmt::format("loaded {} by {} in {:.2f}s", CLEANUP_MODEL_NAME, PUBLISHER,
                               seconds_since(start)));

  LoadedCleanupModel record;
  record.weights = std::move(weights);
  record.tokenizer = std::make_unique<CleanupTokenizer>(std::move(*tokenizer));
  // Stamped with the slot's own clock, the one the watchdog compares against; left at its default,
  // the model could look idle for far too long at the first tick.
  record.last_used = slot->now();
  // The range check above has ruled out negative ids, so these casts keep the values.
  record.im_end_id = static_cast<std::uint32_t>(*im_end);
  record.endoftext_id = static_cast<std::uint32_t>(*endoftext);
  slot->content = std::move(record);
  file->reset();  // the weights file is closed once the slot holds the model
  // The result is ignored because the model is usable either way: false means that a watchdog
  // already runs or that no thread could be started.
  start_cleanup_watchdog(slot);
  return {};
}

}  // namespace quillet
