#pragma once
// What became of the tray icon, for the diagnostics: empty until the setup step builds (or
// skips) it, then one text that says why an icon may not be visible.

#include <optional>
#include <string>

namespace quillet {

inline constexpr const char* TRAY_NOT_BUILT = "not built (the app has no default window icon)";
inline constexpr const char* TRAY_CREATED =
    "created (a desktop with no tray host still shows nothing)";

// Replaces the text (the previous one is dropped).
void set_tray_status(std::string text);

// A copy of the text; none before the setup step reached the tray.
std::optional<std::string> tray_status();

}  // namespace quillet
