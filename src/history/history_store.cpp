#include "history/history_store.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/local_data_dir.h"
#include "history/app_handle.h"
#include "history/history_format.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_services.h"

namespace quillet {

namespace fs = std::filesystem;

std::mutex HISTORY_LOCK;

namespace {

// An unreadable file reads as an empty history, and the next save would replace it: one broken
// entry (a hand edit, a disk fault) would cost every past dictation for good. Moving it aside
// keeps it for the user; readers see the same empty history as before, and a save that then
// fails finds no unreadable file to move a second time.
void keep_unreadable_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return;
  auto text = platform::read_whole_file(file);
  if (text && parse_history(*text))
    return;
  fs::path aside = file;
  aside += fmt::format(".bad-{}", platform::now_unix_ms());
  fs::rename(file, aside, ec);
  std::string line =
      ec ? fmt::format(
               "[quillet] history.json could not be read — moving it to {} failed ({}), so it "
               "is replaced without a copy\n",
               aside.string(), platform::error_text(ec))
         : fmt::format(
               "[quillet] history.json could not be read — kept it as {} before "
               "replacing it\n",
               aside.string());
  std::fputs(line.c_str(), stderr);
}

}  // namespace

fs::path history_file_path() {
  return local_data_dir() / "history.json";
}

std::vector<Entry> load_history() {
  auto text = platform::read_whole_file(history_file_path());
  if (!text)
    return {};
  auto entries = parse_history(*text);
  if (!entries)
    return {};
  return std::move(entries).value();
}

Status save_history(const std::vector<Entry>& entries) {
  const fs::path file = history_file_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return make_error(platform::error_text(ec));

  keep_unreadable_file(file);

  fs::path tmp = file;
  tmp += ".tmp";
  if (auto failed = platform::write_file_atomic(file, tmp, history_file_text(entries))) {
    const char* form = failed.stage == platform::AtomicWriteError::Stage::write
                           ? "write history: {}"
                           : "commit history: {}";
    return make_error(fmt::format(fmt::runtime(form), platform::error_text(failed.code)));
  }

  if (auto app = APP_HANDLE.get())
    app->emit_all("ql-history", nlohmann::json::object());
  return {};
}

}  // namespace quillet
