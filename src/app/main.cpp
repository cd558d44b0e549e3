// The desktop shell is not wired up yet: every invocation prints the usage text.
#include <cstdio>

#include "app/usage.h"

int main() {
  std::fputs(quillet::usage_text().c_str(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
