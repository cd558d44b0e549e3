#include "shell/thread_defaults.h"

#include <cstdlib>
#include <string>

#include "engine/cpu_gate.h"
#include "platform/system_info.h"

namespace quillet {

unsigned default_thread_count(unsigned logical, unsigned physical) {
  const unsigned cores = physical == 0 ? 1 : physical;
  if (logical == 0) {
    return cores;
  }
  return logical < cores ? logical : cores;
}

bool apply_thread_count_defaults() {
  const std::string value =
      std::to_string(default_thread_count(platform::logical_cores(), physical_core_count()));
  for (const auto name : {TENSOR_THREADS_VAR, PARALLEL_WORK_THREADS_VAR}) {
    const std::string key(name);
    // Not overwriting: a variable the user set, even to nothing, is theirs.
    if (::setenv(key.c_str(), value.c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace quillet
