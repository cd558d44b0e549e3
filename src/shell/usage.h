#pragma once

#include <string>

namespace quillet {

// The command-line usage text, without a final line break (printing adds one).
const std::string& usage_text();

}  // namespace quillet
