/*
 * Turns a model id into a source and a destination path, passes both to the downloader, and wraps
 * that in log lines for callers who want a finished message. Both lookups come first, so an id
 * that either one rejects fails before a transfer begins.
 */
#include "engine/download_model.h"

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/download.h"
#include "engine/models_dir.h"

namespace quillet {

Status fetch_model(std::string_view id) {
  auto source = model_source(id);
  if (!source) {
    return make_error(source.error());
  }
  auto dest = model_path(id);
  if (!dest) {
    return make_error(dest.error());
  }
  return download_file(source->url, *dest, source->check);
}

Result<std::string> download_model(std::string_view id) {
  log_note(fmt::format("downloading the '{}' model", id));
  // A check that itself fails counts as not installed, so it leads to a fetch.
  if (model_installed(id)) {
    std::string done = fmt::format("model '{}' already cached", id);
    append_setup_log(done);
    return done;
  }
  Status fetched = fetch_model(id);
  if (!fetched) {
    append_setup_log(fmt::format("FAILED downloading '{}': {}", id, fetched.error()));
    return make_error(fetched.error());
  }
  std::string done = fmt::format("model '{}' cached", id);
  append_setup_log(done);
  return done;
}

}  // namespace quillet
