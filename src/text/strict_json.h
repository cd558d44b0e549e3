#pragma once
// The one strict reader of the program's JSON files: exactly one value in strict JSON, no
// comments, no byte-order mark, nothing but white space around it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quillet {

// `watch` sees every parse event (depth, event, parsed value), e.g. to catch a repeated key:
// the parsed object itself keeps only one of two equal keys. Errors are the parser's messages
// without their internal tag.
Result<nlohmann::json> parse_strict_json(std::string_view text,
                                         const nlohmann::json::parser_callback_t& watch = nullptr);

}  // namespace quillet
