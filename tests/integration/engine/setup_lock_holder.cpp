// A process that takes "setup.lock" on request, for the tests of the lock across processes.
// Commands on standard input, one per line: "try" (answers "won" or "lost", keeping a lock it
// won), "drop" (releases it, answers "dropped"). At the end of input it releases and exits.

#include <iostream>
#include <optional>
#include <string>

#include "engine/setup_lock.h"

int main() {
  std::optional<quillet::SetupLock> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "try") {
      if (!held) {
        held = quillet::acquire_setup_lock();
      }
      std::cout << (held ? "won" : "lost") << std::endl;
    } else if (line == "drop") {
      held.reset();
      std::cout << "dropped" << std::endl;
    }
  }
  return 0;
}
