#include "engine/vad_model_path.h"

#include <mutex>

#include "platform/folders.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

std::mutex slot_mutex;
bool slot_set = false;
std::optional<fs::path> slot;

bool readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> resolve_vad_model_resource(const fs::path& resource_root) {
  if (resource_root.empty()) {
    return std::nullopt;
  }
  return resource_root / "resources" / VAD_MODEL_FILE;
}

void set_vad_model_path(std::optional<fs::path> path) {
  std::lock_guard lock(slot_mutex);
  if (slot_set) {
    return;
  }
  slot = std::move(path);
  slot_set = true;
}

std::optional<fs::path> vad_model_path() {
  std::optional<fs::path> recorded;
  {
    std::lock_guard lock(slot_mutex);
    recorded = slot;
  }
  if (recorded && readable(*recorded)) {
    return recorded;
  }
  // Never a folder fixed when the program was built: a copy installed or moved elsewhere must
  // not quietly use a build tree's files, nor miss its own.
  if (auto beside = resolve_vad_model_resource(platform::executable_dir());
      beside && readable(*beside)) {
    return beside;
  }
  return std::nullopt;
}

}  // namespace quillet
