#pragma once
// Process environment. Values that are not valid UTF-8 read as unset, the way the program
// treats a variable it cannot read as text.

#include <optional>
#include <string>

namespace quillet::platform {

std::optional<std::string> env_var(const std::string& name);
void set_env_var(const std::string& name, const std::string& value);
// Leaves a variable that is set, even to nothing or to text that is not UTF-8, as it is; false
// only when the environment could not be changed.
bool set_env_var_unless_set(const std::string& name, const std::string& value);
void unset_env_var(const std::string& name);

bool is_valid_utf8(std::string_view text);

}  // namespace quillet::platform
