#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace quillet::platform {

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 characters; a longer name is cut rather than refused.
  std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace quillet::platform
