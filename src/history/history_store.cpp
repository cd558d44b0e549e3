#include "history/history_store.h"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "history/app_handle.h"
#include "history/history_format.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_services.h"
#include "platform/local_data_dir.h"
#include "platform/log.h"

namespace quillet {

namespace fs = std::filesystem;

std::mutex HISTORY_LOCK;

namespace {

// A hundred entries of ten-minute dictations, each text twice and every character escaped, stay
// far below this; past it, whatever is in the file's place is no history of ours.
constexpr std::uint64_t HISTORY_FILE_CAP = 64ull << 20;

// Missing, or a folder in the file's place: no entries there to lose (a save reports the folder).
bool holds_no_entries(const platform::FileRead& read) {
  return read.state == platform::FileRead::State::missing ||
         (read.state == platform::FileRead::State::failed &&
          read.error == std::errc::is_a_directory);
}

std::string read_failure(const std::error_code& error) {
  return fmt::format("history.json could not be read: {} — nothing was changed; try again",
                     platform::error_text(error));
}

// An unparsable file reads as an empty history, and the next save would replace it: one broken
// entry (a hand edit, a disk fault) would cost every past dictation for good. Moving it aside
// keeps it for the user; readers see the same empty history as before, and a save that then
// fails finds no unreadable file to move a second time. Only a file read whole counts: one that
// could not be read (no file handles left, an I/O error) may be perfectly good, and is neither
// moved nor replaced.
Status keep_unreadable_file(const fs::path& file) {
  const platform::FileRead read = platform::read_file(file, HISTORY_FILE_CAP);
  if (holds_no_entries(read)) {
    return {};
  }
  if (read.state == platform::FileRead::State::failed) {
    return make_error(read_failure(read.error));
  }
  if (parse_history(read.bytes)) {
    return {};
  }
  std::error_code ec;
  fs::path aside = file;
  aside += fmt::format(".bad-{}", platform::now_unix_ms());
  fs::rename(file, aside, ec);
  platform::log_line(
      ec ? fmt::format("history.json could not be read — moving it to {} failed ({}), so it "
                       "is replaced without a copy",
                       aside.string(), platform::error_text(ec))
         : fmt::format("history.json could not be read — kept it as {} before replacing it",
                       aside.string()));
  return {};
}

}  // namespace

fs::path history_file_path() {
  return local_data_dir() / "history.json";
}

Result<std::vector<Entry>> read_history() {
  const platform::FileRead read = platform::read_file(history_file_path(), HISTORY_FILE_CAP);
  if (holds_no_entries(read)) {
    return std::vector<Entry>{};
  }
  if (read.state == platform::FileRead::State::failed) {
    return make_error(read_failure(read.error));
  }
  auto entries = parse_history(read.bytes);
  if (!entries) {
    return std::vector<Entry>{};
  }
  return std::move(entries).value();
}

std::vector<Entry> load_history() {
  return read_history().value_or({});
}

Status save_history(const std::vector<Entry>& entries) {
  const fs::path file = history_file_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return make_error(platform::error_text(ec));
  }

  if (Status kept = keep_unreadable_file(file); !kept) {
    return kept;
  }

  fs::path tmp = file;
  tmp += ".tmp";
  if (auto failed = platform::write_file_atomic(file, tmp, history_file_text(entries))) {
    const char* form = failed.stage == platform::AtomicWriteError::Stage::write
                           ? "write history: {}"
                           : "commit history: {}";
    return make_error(fmt::format(fmt::runtime(form), platform::error_text(failed.code)));
  }

  if (auto app = APP_HANDLE.get()) {
    app->emit_all("ql-history", nlohmann::json::object());
  }
  return {};
}

}  // namespace quillet
