// The model path before the model road exists: only its first gate, so that "pro" without the
// model's files is skipped with the reason the user can act on, and answers nothing otherwise.

#include "normalize/cleanup_with_model.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "engine/models_dir.h"
#include "normalize/cleanup_log.h"

namespace quillet {

namespace {

constexpr const char* WEIGHTS_FILE = "s1-mini-q4_k_m.gguf";
constexpr std::uintmax_t WEIGHTS_BYTES = 484'219'808;

bool weights_file_complete() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(models_dir() / WEIGHTS_FILE, ec);
  return !ec && size == WEIGHTS_BYTES;
}

}  // namespace

asio::awaitable<std::optional<std::string>> clean_up_with_model(Settings, std::string,
                                                                CleanupTier) {
  if (!weights_file_complete()) {
    log_cleanup_skip("the S1-mini model is not downloaded");
  }
  co_return std::nullopt;
}

}  // namespace quillet
