#include "platform/compute_wait.h"

#include <stdlib.h>

// OpenMP is linked into the executable, and its set-up is one of the executable's own
// initialisers, which run in the order of their priority and those without one last, OpenMP's
// among them. By then the C library has its environment in place, so a variable set here stays.
// The linker keeps this object because every executable that links the platform layer asks for
// the symbol below (see CMakeLists.txt), although nothing calls it.
extern "C" __attribute__((constructor(101), used)) void quillet_compute_wait_at_start() {
  using namespace quillet::platform;
  if (::getenv(COMPUTE_SPIN_VAR) == nullptr && ::getenv(COMPUTE_WAIT_POLICY_VAR) == nullptr) {
    ::setenv(COMPUTE_SPIN_VAR, COMPUTE_SPIN_ROUNDS, 0);
  }
}
