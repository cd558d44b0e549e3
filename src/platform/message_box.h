#pragma once
// The modal error box, also before the app exists. The form on the app framework lives in
// qt/message_box.cpp.

#include <string>

namespace quillet::platform {

// A modal error box with a title and a message; returns when it is dismissed.
void show_error_box(const std::string& title, const std::string& message);

}  // namespace quillet::platform
