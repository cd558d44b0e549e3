/*
 * Keeps the registered releases in one mutex-guarded registry, where an id moves from waiting to
 * running to gone, and a holder's destructor blocks while its id is running.
 */
#include "platform/before_relaunch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace quillet::platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable done;
  unsigned long next_id = 0;
  std::map<unsigned long, std::function<void()>> waiting;
  std::set<unsigned long> running;  // released: their holders wait for the end
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

BeforeRelaunch::BeforeRelaunch(std::function<void()> release) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.waiting.emplace(id_, std::move(release));
}

BeforeRelaunch::~BeforeRelaunch() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.waiting.erase(id_);
  // The release may use what its holder is about to destroy.
  r.done.wait(lock, [&] { return r.running.count(id_) == 0; });
}

void release_before_relaunch() {
  Registry& r = registry();
  std::vector<std::pair<unsigned long, std::function<void()>>> taken;
  {
    std::lock_guard lock(r.mutex);
    // Ids only grow, so walking the map backwards gives newest first: 0, 1, 2 run as 2, 1, 0.
    for (auto it = r.waiting.rbegin(); it != r.waiting.rend(); ++it) {
      taken.emplace_back(it->first, std::move(it->second));
      // Marked under the same lock that takes it, so a holder destroyed before its turn still
      // waits.
      r.running.insert(it->first);
    }
    r.waiting.clear();
  }
  for (auto& [id, release] : taken) {
    // Runs unlocked, so other threads can still register meanwhile.
    release();
    std::lock_guard lock(r.mutex);
    r.running.erase(id);
    r.done.notify_all();
  }
}

}  // namespace quillet::platform
