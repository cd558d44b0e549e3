/*
 * Answers questions about the clean-up model's files from their metadata alone, and deletes them;
 * the contents are not opened. models_file_path turns a bare name into a path for the other
 * functions, which look at the disk afresh on every call, so an answer holds only for that moment.
 */
#include "engine/cleanup_model_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/models_dir.h"
#include "platform/atomic_file.h"

namespace quillet {

namespace {

std::filesystem::path part_sibling(std::filesystem::path path) {
  return path.replace_extension("part");
}

}  // namespace

std::filesystem::path models_file_path(std::string_view file_name) {
  // When models_dir() is empty the bare name is returned, which the system resolves against the
  // working directory.
  const std::filesystem::path dir = models_dir();
  return dir.empty() ? std::filesystem::path(file_name) : dir / file_name;
}

bool models_file_complete(const CleanupModelFile& file) {
  std::error_code ec;
  const auto path = models_file_path(file.file_name);
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    return false;
  }
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size == file.size;
}

bool models_file_nonempty(std::string_view file_name) {
  std::error_code ec;
  const auto path = models_file_path(file_name);
  if (!std::filesystem::is_regular_file(path, ec)) {
    return false;
  }
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

std::optional<std::string> models_file_unreadable(std::string_view file_name) {
  struct stat st {};
  if (::stat(models_file_path(file_name).c_str(), &st) != 0) {
    // stat follows links, so a dangling link ends up here too and counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    return fmt::format("{}: {}", file_name,
                       platform::plain_error_text({errno, std::generic_category()}));
  }
  if (S_ISDIR(st.st_mode)) {
    return fmt::format("{} is a folder, not a file", file_name);
  }
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("{} is a FIFO or a device, not a file", file_name);
  }
  return std::nullopt;
}

bool remove_models_file(std::string_view file_name) {
  std::error_code ec;
  const auto path = models_file_path(file_name);
  // symlink_status looks at the link itself, so a dangling link counts as existing; it has to be
  // asked before the removal.
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  std::filesystem::remove(path, ec);
  std::filesystem::remove(part_sibling(path), ec);
  return existed;
}

}  // namespace quillet
