#pragma once
// The fixed description of the application that the framework needs before any window exists:
// identity, window definitions, icons, build and security settings, the embedded pages and the
// permission table. Its content comes from config/ and icons/, compiled into the executable; it
// is built once per launch and only read afterwards.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/qt/asset_table.h"
#include "platform/qt/permissions.h"
#include "platform/result.h"

namespace quillet::platform::qt {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty for none
  std::string build;        // empty for none
  // Precedence: the numbers, then a release above its pre-releases; build data is ignored.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

// One window as config/windows.json defines it; sizes are logical pixels.
struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url;  // a page name in the embedded table
  bool drag_drop_enabled = true;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

// 8-bit RGBA pixels, rows top to bottom.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct BuildSettings {
  std::string frontend_dist;
  std::string dev_url;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  bool asset_protocol = false;
};

struct AppContext {
  Identity identity;
  std::vector<WindowDefinition> windows;  // in creation order
  std::vector<std::string> icons;
  std::optional<IconImage> default_window_icon;
  BuildSettings build;
  SecuritySettings security;
  AssetTable assets;
  PermissionTable permissions;

  const WindowDefinition* window(std::string_view label) const;
};

// The texts of config/ and the default window icon as PNG bytes.
struct AppConfigSources {
  std::string app_json;
  std::string windows_json;
  std::string permissions_json;
  std::string default_icon_png;
};

// The configuration compiled into this executable.
AppConfigSources embedded_config();

// Builds the context from configuration texts. Fails when a text does not parse, the version is
// not a semantic version, the development address is no URL, a window-label pattern does not
// compile, or the icon cannot be decoded.
Result<AppContext> build_app_context(const AppConfigSources& sources, AssetTable assets);

// The context of this executable: embedded_config() with the given asset table.
Result<AppContext> app_context(AssetTable assets);

}  // namespace quillet::platform::qt
