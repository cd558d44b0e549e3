/*
 * Keeps one process-wide map from id to an optional error text: no entry means nothing to report,
 * an empty optional a download in flight, a text a failure. Starting a download overwrites what
 * was there, and its result then erases the entry or stores the text.
 */
#include "engine/download_registry.h"

#include <map>
#include <mutex>

namespace quillet {

namespace {

struct Registry {
  std::mutex mutex;
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::optional<std::string>, std::less<>> entries;
};

Registry& downloads() {
  static Registry registry;
  return registry;
}

}  // namespace

bool is_downloading(std::string_view id) {
  auto& r = downloads();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(id);
  return it != r.entries.end() && !it->second;
}

std::optional<std::string> download_error(std::string_view id) {
  auto& r = downloads();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(id);
  // Nothing for an unknown id and for one in flight alike; is_downloading tells them apart.
  return it == r.entries.end() ? std::nullopt : it->second;
}

void mark_download_started(std::string_view id) {
  auto& r = downloads();
  std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(std::string(id), std::nullopt);
}

void record_download_result(std::string_view id, const Status& result) {
  auto& r = downloads();
  std::lock_guard lock(r.mutex);
  if (result) {
    if (auto it = r.entries.find(id); it != r.entries.end()) {
      r.entries.erase(it);
    }
  } else {
    r.entries.insert_or_assign(std::string(id), result.error());
  }
}

void forget_download(std::string_view id) {
  auto& r = downloads();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(id); it != r.entries.end()) {
    r.entries.erase(it);
  }
}

void forget_download_error(std::string_view id) {
  auto& r = downloads();
  std::lock_guard lock(r.mutex);
  // A download in flight holds no text, so its entry stays.
  if (auto it = r.entries.find(id); it != r.entries.end() && it->second) {
    r.entries.erase(it);
  }
}

}  // namespace quillet
