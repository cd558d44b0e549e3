/*
 * Reports on, downloads and deletes the cleanup model, which counts as complete with two files,
 * the weights and the tokenizer; a licence and a notice text come along with them. The download
 * command takes the setup lock, marks the model as downloading and moves the lock into a thread,
 * which fetches what is missing, records the result, sends "ql-models" and gives the lock back.
 * The overview for the pages combines the files on disk, the download registry, the settings and
 * the saved calibration.
 */
#include "core/cleanup_model_commands.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/model_commands.h"
#include "diag/setup_log.h"
#include "engine/cleanup_model_files.h"
#include "engine/download.h"
#include "engine/download_registry.h"
#include "engine/models_dir.h"
#include "normalize/calibration.h"
#include "normalize/cleanup_driver.h"
#include "normalize/cleanup_model_slot.h"
#include "runtime/detached_thread.h"
#include "settings/settings.h"
#include "text/unicode_text.h"

namespace quillet {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The two texts are not counted, here or in "onDiskBytes", so the overview's two byte figures
// cover the same files.
constexpr std::uint64_t MODEL_BYTES = CLEANUP_MODEL_WEIGHTS.size + CLEANUP_MODEL_TOKENIZER.size;

// The file's length, or the partial file's when that is larger; 0 when neither can be read.
std::uint64_t bytes_on_disk(std::string_view name) {
  std::error_code ec;
  const fs::path path = models_file_path(name);
  // On an error this overload returns the largest possible value instead of throwing, so the size
  // must be set to 0 or the maximum below would keep that value. With no finished file and a
  // partial one of 300 bytes, the result is 300.
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) {
    size = 0;
  }
  const auto part = fs::file_size(partial_path(path), ec);
  if (!ec) {
    size = std::max<std::uint64_t>(size, part);
  }
  return size;
}

bool model_complete() {
  return models_file_complete(CLEANUP_MODEL_WEIGHTS) &&
         models_file_complete(CLEANUP_MODEL_TOKENIZER);
}

bool licences_present() {
  return models_file_nonempty(CLEANUP_MODEL_LICENSE_FILE) &&
         models_file_nonempty(CLEANUP_MODEL_NOTICE_FILE);
}

// A file that is already complete is skipped, so a retry after a failed tokenizer does not fetch
// the weights again. The file name goes in front of the error because the caller keeps one outcome
// for both files.
Status fetch(const CleanupModelFile& file, DownloadCheck check) {
  if (models_file_complete(file)) {
    return {};
  }
  auto r = download_file(hub_file_url(file.repository, file.revision, file.path),
                         models_file_path(file.file_name), check);
  if (!r) {
    return make_error(fmt::format("{}: {}", file.file_name, r.error()));
  }
  return {};
}

// Returns nothing on purpose: a text that cannot be fetched is only logged and does not fail the
// download. Asking for the download again makes up for it: with both model files complete and only
// the notice missing, the command still starts the thread, both model fetches return at once, and
// just the notice is requested.
void fetch_text(std::string_view name, std::string_view path) {
  if (models_file_nonempty(name)) {
    return;
  }
  auto r = download_file(
      hub_file_url(CLEANUP_MODEL_TOKENIZER.repository, CLEANUP_MODEL_TOKENIZER.revision, path),
      models_file_path(name), TextFileCheck{CLEANUP_MODEL_TEXT_MAX});
  if (!r) {
    append_setup_log(fmt::format("could not fetch {}: {}", name, r.error()));
  }
}

}  // namespace

// Rates are rounded to whole tokens: 412.6, 38.2 and 1 give "413 tokens/s reading, 38 tokens/s
// writing (from 1 run)".
std::string calibration_sentence(double prefill_tps, double decode_tps, std::uint32_t runs) {
  return fmt::format(
      "Measured on this machine: {:.0f} tokens/s reading, {:.0f} tokens/s writing (from {} run{}).",
      prefill_tps, decode_tps, runs, runs == 1 ? "" : "s");
}

json cleanup_overview(const Core& core) {
  const Settings settings = core.settings();
  const bool downloading = is_downloading(CLEANUP_MODEL_ID);
  // Complete files win over the download mark, so the state is already "ready" while the thread
  // still fetches the texts. After a failed download it is "absent", and "error" carries the
  // reason.
  const char* state = model_complete() ? "ready" : downloading ? "downloading" : "absent";
  const auto calibration = load_calibration();
  const auto error = download_error(CLEANUP_MODEL_ID);
  const fs::path folder = models_dir();
  return json{
      {"built", true},
      {"calibration",
       calibration ? json(calibration_sentence(calibration->rates.prefillTps,
                                               calibration->rates.decodeTps, calibration->runs))
                   : json(nullptr)},
      {"english", is_pinned_to_english(settings.model, settings.language)},
      {"error", error ? json(*error) : json(nullptr)},
      {"licences", licences_present()},
      {"modelsDir", utf8_lossy(folder.string())},
      {"name", CLEANUP_MODEL_DISPLAY_NAME},
      {"onDiskBytes", bytes_on_disk(CLEANUP_MODEL_WEIGHTS.file_name) +
                          bytes_on_disk(CLEANUP_MODEL_TOKENIZER.file_name)},
      {"sizeBytes", MODEL_BYTES},
      {"state", state},
      {"styling", to_word(settings.cleanupStyling)},
      {"tier", to_word(settings.cleanup)},
      {"vendor", "Brannoc"},
  };
}

Result<std::string> cleanup_model_download(platform::AppHandle app) {
  if (model_complete() && licences_present()) {
    return std::string("already downloaded");
  }
  // Asked before the lock, which the running download holds itself: a second request gets this
  // plain answer instead of the busy error. That error is left for other holders of the lock, such
  // as a speech engine setup.
  if (is_downloading(CLEANUP_MODEL_ID)) {
    return std::string("already downloading");
  }
  auto lock = acquire_setup_lock();
  if (!lock) {
    return make_error(DOWNLOAD_BUSY);
  }
  // Must come before the thread starts, or a quick thread could record its result first and this
  // mark would then cover it.
  mark_download_started(CLEANUP_MODEL_ID);
  Status started =
      runtime::start_detached_thread([lock = std::move(*lock), app = std::move(app)]() mutable {
        cleanup_model_download_thread(std::move(lock), std::move(app));
      });
  if (!started) {
    // The lock went with the refused thread; "s1-mini" must not stay "downloading" for good.
    forget_download(CLEANUP_MODEL_ID);
    return make_error(started.error());
  }
  return std::string("download started");
}

void cleanup_model_download_thread(SetupLock lock, platform::AppHandle app) {
  append_setup_log(fmt::format("downloading {}", CLEANUP_MODEL_DISPLAY_NAME));
  Status outcome = fetch(CLEANUP_MODEL_WEIGHTS, ExactCheck{CLEANUP_MODEL_WEIGHTS.size,
                                                           CLEANUP_MODEL_WEIGHTS.sha256, "GGUF"});
  if (outcome) {
    outcome = fetch(CLEANUP_MODEL_TOKENIZER,
                    ExactCheck{CLEANUP_MODEL_TOKENIZER.size, CLEANUP_MODEL_TOKENIZER.sha256});
  }
  if (outcome) {
    fetch_text(CLEANUP_MODEL_LICENSE_FILE, CLEANUP_MODEL_LICENSE_PATH);
    fetch_text(CLEANUP_MODEL_NOTICE_FILE, CLEANUP_MODEL_NOTICE_PATH);
    append_setup_log(fmt::format("{} downloaded", CLEANUP_MODEL_DISPLAY_NAME));
  } else {
    append_setup_log(
        fmt::format("FAILED downloading {}: {}", CLEANUP_MODEL_DISPLAY_NAME, outcome.error()));
  }
  // Recorded before the event, so that a page asking for the overview in answer to it finds the
  // result in place. An event that throws is swallowed, or the release of the lock below would be
  // skipped.
  record_download_result(CLEANUP_MODEL_ID, outcome);
  try {
    app->emit_all("ql-models", json{{"error", outcome ? json(nullptr) : json(outcome.error())},
                                    {"id", CLEANUP_MODEL_ID},
                                    {"ok", outcome.ok()}});
  } catch (...) {
  }
  release_setup_lock(std::move(lock));
}

Result<std::string> cleanup_model_delete(const Core& core) {
  const bool pro =
      core.read_settings([](const Settings& s) { return s.cleanup == CleanupTier::pro; });
  if (pro) {
    return make_error(
        "Pro cleanup is switched on — pick Raw or Lite first, or every dictation from now on "
        "would quietly skip it.");
  }
  if (is_downloading(CLEANUP_MODEL_ID)) {
    return make_error("it is still downloading — let it finish first");
  }
  // The unload is requested before the files are removed; the check further down reports a model
  // that is still complete afterwards.
  spawn_cleanup_unload(UNLOAD_DELETED);
  // Both removals run before their results are combined; joined in one `||`, a removed weights
  // file would leave the tokenizer behind. Either one is enough to count as a deletion, so a
  // half-downloaded model can be deleted too.
  const bool had_weights = remove_models_file(CLEANUP_MODEL_WEIGHTS.file_name);
  const bool had_tokenizer = remove_models_file(CLEANUP_MODEL_TOKENIZER.file_name);
  remove_models_file(CLEANUP_MODEL_LICENSE_FILE);
  remove_models_file(CLEANUP_MODEL_NOTICE_FILE);
  if (!had_weights && !had_tokenizer) {
    return make_error("it is not downloaded — nothing to delete");
  }
  if (model_complete()) {
    return make_error(
        "the model files are still on disk — something has them open. Try again in a moment, "
        "or restart Quillet.");
  }
  const std::string done = fmt::format("deleted {}", CLEANUP_MODEL_DISPLAY_NAME);
  append_setup_log(done);
  return done;
}

}  // namespace quillet
