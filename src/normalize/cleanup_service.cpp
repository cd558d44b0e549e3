// The clean-up in its first form: every mode delivers the raw transcript. The rules of "lite"
// and the language model of "pro" take this file's place when they exist.

#include "normalize/cleanup_service.h"

namespace quillet {

asio::awaitable<std::optional<std::string>> clean_up_transcript(Settings, std::string,
                                                                CleanupTier) {
  co_return std::nullopt;
}

void spawn_cleanup_unload(std::string_view) {
  // No model is ever loaded, so there is nothing to let go of.
}

}  // namespace quillet
