/*
 * Builds the app's data path on each call; creation errors go to an unread error_code instead of
 * throwing.
 */
#include "platform/local_data_dir.h"

#include "platform/folders.h"

namespace quillet {

std::filesystem::path local_data_dir() {
  auto base = platform::local_app_data_base().value_or(std::filesystem::path("."));
  auto dir = base / "quillet";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace quillet
