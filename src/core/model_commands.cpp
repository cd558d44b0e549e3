/*
 * Downloads and deletes model files; both download paths take the same setup lock. model_download
 * makes the quick checks, takes the lock and hands it to a detached thread, which downloads,
 * records the outcome, may preload, emits the event and releases the lock. prefetch_model does its
 * download inside one blocking job and answers with the result. model_delete first checks the
 * settings and the download state, then removes the files.
 */
#include "core/model_commands.h"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/status.h"
#include "diag/setup_log.h"
#include "engine/download.h"
#include "engine/download_failure.h"
#include "engine/download_model.h"
#include "engine/download_registry.h"
#include "engine/models_dir.h"
#include "platform/atomic_file.h"
#include "runtime/detached_thread.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace quillet {

namespace fs = std::filesystem;
using nlohmann::json;

Result<std::string> model_download(platform::AppHandle app, std::string_view id,
                                   PreloadFn preload) {
  if (auto valid = validate_model_id(id); !valid) {
    return make_error(valid.error());
  }
  if (model_installed(id)) {
    return fmt::format("'{}' is already downloaded", id);
  }
  if (is_downloading(id)) {
    return fmt::format("'{}' is already downloading", id);
  }
  auto lock = acquire_setup_lock();
  if (!lock) {
    return make_error(DOWNLOAD_BUSY);
  }
  // Marked before the thread starts: a quick thread could otherwise record its result first, and
  // this mark would then put the id back to downloading.
  mark_download_started(id);
  // The lambda is mutable so that it can move its captures on, which makes the thread body the
  // owner of the lock.
  Status started = runtime::start_detached_thread([app = std::move(app), lock = std::move(*lock),
                                                   id = std::string(id),
                                                   preload = std::move(preload)]() mutable {
    model_download_thread(std::move(app), std::move(lock), std::move(id), std::move(preload));
  });
  if (!started) {
    // The lock went with the refused thread; the id must not stay "downloading" for good.
    forget_download(id);
    return make_error(started.error());
  }
  return std::string("download started");
}

void model_download_thread(platform::AppHandle app, SetupLock lock, std::string id,
                           PreloadFn preload) {
  Result<std::string> r = download_model(id);
  // The model list shows what a person can act on; the downloaders' own report is in the log
  // (download_model wrote it there).
  std::optional<std::string> shown;
  if (!r) {
    shown = download_failure_sentence(r.error(), models_dir());
  }
  const Status outcome = shown ? Status(make_error(*shown)) : Status();
  record_download_result(id, outcome);
  // The settings are read here, after the download, because the configured model may have changed
  // while it ran.
  if (r && load_settings().model == id) {
    preload(id);
  }
  // A failed emit must not keep the release below from running; the outcome is already recorded by
  // now.
  try {
    app->emit_all(
        "ql-models",
        json{{"error", shown ? json(*shown) : json(nullptr)}, {"id", id}, {"ok", r.ok()}});
  } catch (...) {
  }
  release_setup_lock(std::move(lock));
}

Status model_delete(const Core& core, std::string_view id) {
  const bool active = core.read_settings([&](const Settings& s) { return s.model == id; });
  if (active) {
    return make_error(fmt::format("'{}' is the active model — switch to another model first", id));
  }
  // The model of a running background setup counts as busy too, even when is_downloading does not
  // report it.
  const SetupState setup = setup_snapshot(core);
  if (is_downloading(id) || (setup.running && setup.model == id)) {
    return make_error(fmt::format("'{}' is still downloading — let it finish first", id));
  }
  auto p = model_path(id);
  if (!p) {
    return make_error(p.error());
  }
  const fs::path q = partial_path(*p);
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts and can
  // be deleted.
  const bool has_model = fs::exists(fs::symlink_status(*p, ec));
  const bool has_part = fs::exists(fs::symlink_status(q, ec));
  if (!has_model && !has_part) {
    return make_error(fmt::format("'{}' is not downloaded — nothing to delete", id));
  }
  if (has_model && !fs::remove(*p, ec)) {
    return make_error(fmt::format("deleting {}: {}", p->string(), platform::error_text(ec)));
  }
  if (has_part) {
    fs::remove(q, ec);
  }
  forget_download(id);
  append_setup_log(fmt::format("deleted model '{}'", id));
  return {};
}

asio::awaitable<Result<std::string>> prefetch_model(std::string model) {
  // The whole sequence runs inside one job, so the lock is taken and released on the same thread.
  auto job = [model]() -> Result<std::string> {
    if (auto valid = validate_model_id(model); !valid) {
      return make_error(valid.error());
    }
    if (model_installed(model)) {
      return fmt::format("model '{}' already cached", model);
    }
    auto lock = acquire_setup_lock();
    if (!lock) {
      return make_error(DOWNLOAD_BUSY);
    }
    mark_download_started(model);
    Result<std::string> r = download_model(model);
    // Here the downloader's own error is recorded, not the sentence for people that
    // model_download_thread records.
    record_download_result(model, r ? Status() : Status(make_error(r.error())));
    release_setup_lock(std::move(*lock));
    return r;
  };
  co_return co_await runtime::blocking(std::move(job));
}

}  // namespace quillet
