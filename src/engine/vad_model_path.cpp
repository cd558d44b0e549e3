#include "engine/vad_model_path.h"

#include <mutex>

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
#ifdef QUILLET_DEV_FOLDER
  // The folder the build generated the model into, fixed when the program was built.
  const fs::path dev = fs::path(QUILLET_DEV_FOLDER) / "resources" / VAD_MODEL_FILE;
  if (readable(dev)) {
    return dev;
  }
#endif
  return std::nullopt;
}

}  // namespace quillet
