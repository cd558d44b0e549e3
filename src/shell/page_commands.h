#pragma once
// The forty commands the pages call, in one table: name, arguments, where each runs, how each
// fails, and the body. Every window may call every one of them.

#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/app_bridge.h"
#include "platform/qt/command.h"
#include "shell/command_table.h"

namespace quillet {

const CommandTable& page_command_table();

// What the app installs as the framework's command handler: the page command table over the
// managed Core and the process-wide runtime, with `app` as the app handle. A name that is not in
// the table is rejected with "unknown command: <name>".
platform::qt::CommandHandler make_page_command_handler(platform::AppHandle app);

// The same over any table and environment (tests).
platform::qt::CommandHandler make_command_handler(const CommandTable& table,
                                                  CommandEnvironment env);

// ---- bodies that belong to the table itself --------------------------------------------------

// The live settings record, its keys in field order.
nlohmann::ordered_json get_settings(const Core& core);

// The status object, unchanged.
nlohmann::json get_status(const Core& core);

// No development bridge is ever offered.
inline bool dev_mcp_enabled() {
  return false;
}

}  // namespace quillet
