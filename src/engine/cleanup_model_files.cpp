#include "engine/cleanup_model_files.h"

#include <system_error>

#include "engine/models_dir.h"

namespace quillet {

namespace {

std::filesystem::path part_sibling(std::filesystem::path path) {
  return path.replace_extension("part");
}

}  // namespace

std::filesystem::path models_file_path(std::string_view file_name) {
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

bool remove_models_file(std::string_view file_name) {
  std::error_code ec;
  const auto path = models_file_path(file_name);
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  std::filesystem::remove(path, ec);
  std::filesystem::remove(part_sibling(path), ec);
  return existed;
}

}  // namespace quillet
