// Opening links and folders on a Linux desktop: the desktop's own handler, xdg-open, started
// from an argument vector so that nothing in the target is ever read by a shell.

#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/process.h"

namespace quillet::platform {

namespace {

Status start_xdg_open(const std::string& target) {
  const auto tool = find_tool("xdg-open");
  if (!tool) {
    return make_error("xdg-open was not found — install xdg-utils");
  }
  return spawn_detached(*tool, {target});
}

}  // namespace

Status open_with_shell(const std::string& target) {
  return start_xdg_open(target);
}

// xdg-open has no way to select a file inside the folder it opens, so the folder is opened.
Status reveal_in_folder(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty()) {
    return make_error("the file has no folder to show");
  }
  return start_xdg_open(folder.string());
}

}  // namespace quillet::platform
