#pragma once
// Names the calling thread, so that debuggers and crash reports can tell the threads apart.

#include <string_view>

namespace quillet::platform {

void set_current_thread_name(std::string_view name);

}  // namespace quillet::platform
