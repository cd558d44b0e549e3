/*
 * Turns the configuration texts into one AppContext and checks them on the way. app_context feeds
 * the compiled-in texts to build_app_context, which parses all three JSON texts first and then
 * fills identity, windows, permissions and icon in that order. A failing step returns an error
 * text, and the first failure ends the build, so no half-filled context gets out. Semantic
 * versions are parsed and ordered here too, and both jobs split pre-release texts at their dots.
 */
#include "platform/qt/app_context.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUrl>

#include <cctype>
#include <charconv>
#include <cstring>

namespace quillet::platform::qt {

namespace {

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Checks a dot-separated list such as "rc.1" part by part; empty parts fail, so "", "a..b" and
// "a." are all refused. The flag is set for pre-releases only: there "01" is refused while "0" and
// "0a" pass, whereas build data may hold "01".
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  if (s.empty()) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) {
      return false;
    }
    for (const char c : part) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') {
        return false;
      }
    }
    if (numeric_without_leading_zero && is_number(part) && part.size() > 1 && part[0] == '0') {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

// The digit check comes first because from_chars stops at the first other character and would read
// "3x" as 3. A value past 64 bits, such as 18446744073709551616, is refused too. `whole` is wanted
// only for the message.
Result<std::uint64_t> version_number(std::string_view s, std::string_view whole) {
  std::uint64_t n = 0;
  if (!is_number(s) || (s.size() > 1 && s[0] == '0') ||
      std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) {
    return make_error("\"" + std::string(whole) + "\" is not a semantic version");
  }
  return n;
}

// Walks both lists part by part until one differs: "rc.2" against "rc.10" ties on "rc", then 2
// ranks below 10. Both texts must have passed valid_identifiers.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    // A release ranks above every pre-release of the same numbers.
    return a.empty() <=> b.empty();
  }
  std::size_t ia = 0;
  std::size_t ib = 0;
  while (true) {
    const auto da = a.find('.', ia);
    const auto db = b.find('.', ib);
    const auto pa = a.substr(ia, da == std::string_view::npos ? da : da - ia);
    const auto pb = b.substr(ib, db == std::string_view::npos ? db : db - ib);
    std::strong_ordering order = std::strong_ordering::equal;
    if (is_number(pa) && is_number(pb)) {
      // Without leading zeros the longer number is the larger, and equal lengths compare like
      // text, so no digits are converted and none can overflow.
      order = pa.size() != pb.size() ? pa.size() <=> pb.size() : pa.compare(pb) <=> 0;
    } else if (is_number(pa) != is_number(pb)) {
      // Numbers rank below words: "1" comes before "alpha".
      order = is_number(pa) ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = pa.compare(pb) <=> 0;
    }
    if (order != 0) {
      return order;
    }
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // All shared parts tie, so the list that goes on ranks higher: "alpha" against "alpha.1"
      // gives 0 <=> 1, which is less; two lists ending together are equal.
      return (da == std::string_view::npos ? 0 : 1) <=> (db == std::string_view::npos ? 0 : 1);
    }
    ia = da + 1;
    ib = db + 1;
  }
}

// An absent key leaves `out` at the default its struct gave it. A key that is present must
// convert, so null is an error and not a way to ask for the default.
template <class T>
Status read_field(const nlohmann::json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return {};
  }
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return make_error(std::string("\"") + key + "\" has the wrong type");
  }
  return {};
}

Result<WindowDefinition> read_window(const nlohmann::json& w) {
  if (!w.is_object()) {
    return make_error("a window definition must be an object");
  }
  // Must name the same keys as the reads below: a key missing here is refused as unknown, and one
  // missing there is accepted but ignored.
  static const std::vector<std::string> KEYS{
      "label",           "create",      "url",
      "dragDropEnabled", "width",       "height",
      "resizable",       "maximizable", "minimizable",
      "closable",        "title",       "focus",
      "focusable",       "transparent", "visible",
      "decorations",     "alwaysOnTop", "visibleOnAllWorkspaces",
      "skipTaskbar",     "shadow"};
  for (const auto& [key, value] : w.items()) {
    if (std::find(KEYS.begin(), KEYS.end(), key) == KEYS.end()) {
      return make_error("unknown window option \"" + key + "\"");
    }
  }
  WindowDefinition d;
  // The list is evaluated in full before the loop looks at it, so the message can name the label
  // whichever other field failed; the first failure in this order is the one reported.
  for (const auto& status : {
           read_field(w, "label", d.label),
           read_field(w, "create", d.create),
           read_field(w, "url", d.url),
           read_field(w, "dragDropEnabled", d.drag_drop_enabled),
           read_field(w, "width", d.width),
           read_field(w, "height", d.height),
           read_field(w, "resizable", d.resizable),
           read_field(w, "maximizable", d.maximizable),
           read_field(w, "minimizable", d.minimizable),
           read_field(w, "closable", d.closable),
           read_field(w, "title", d.title),
           read_field(w, "focus", d.focus),
           read_field(w, "focusable", d.focusable),
           read_field(w, "transparent", d.transparent),
           read_field(w, "visible", d.visible),
           read_field(w, "decorations", d.decorations),
           read_field(w, "alwaysOnTop", d.always_on_top),
           read_field(w, "visibleOnAllWorkspaces", d.visible_on_all_workspaces),
           read_field(w, "skipTaskbar", d.skip_taskbar),
           read_field(w, "shadow", d.shadow),
       }) {
    if (!status) {
      return make_error("window \"" + d.label + "\": " + status.error());
    }
  }
  if (d.label.empty() || d.url.empty()) {
    return make_error("a window definition needs a \"label\" and a \"url\"");
  }
  return d;
}

Result<IconImage> decode_icon(const std::string& png) {
  QImage image =
      QImage::fromData(QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
  if (image.isNull()) {
    return make_error("the default window icon is not a readable PNG image");
  }
  image = image.convertToFormat(QImage::Format_RGBA8888);
  IconImage icon;
  icon.width = image.width();
  icon.height = image.height();
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) *
                   4);
  const auto row_bytes = static_cast<std::size_t>(icon.width) * 4;
  // Rows are copied one by one because QImage decides its own row stride, while `rgba` is packed:
  // in an icon 32 pixels wide, row 2 starts at byte 256.
  for (int y = 0; y < icon.height; ++y) {
    std::memcpy(icon.rgba.data() + static_cast<std::size_t>(y) * row_bytes, image.constScanLine(y),
                row_bytes);
  }
  return icon;
}

Result<nlohmann::json> parse_json(const std::string& text, const char* what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string(what) + ": " + e.what());
  }
}

}  // namespace

// std::tie compares major, then minor, then patch, and the pre-release decides only a tie.
// Equality is built on this, so 1.0.0+a equals 1.0.0+b.
std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (const auto c =
          std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0) {
    return c;
  }
  return compare_pre_release(pre_release, other.pre_release);
}

// Cuts the text from the back: "1.2.3-rc.1+b-5" loses "b-5" at the plus, then "rc.1" at the dash,
// leaving "1.2.3" for the numbers. The plus has to go first because build data may contain dashes.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto not_semver = [&] {
    return make_error("\"" + std::string(text) + "\" is not a semantic version");
  };
  SemanticVersion v;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) {
      return not_semver();
    }
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) {
      return not_semver();
    }
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) {
    return not_semver();
  }
  auto major = version_number(rest.substr(0, d1), text);
  auto minor = version_number(rest.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = version_number(rest.substr(d2 + 1), text);
  if (!major || !minor || !patch) {
    return not_semver();
  }
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// The pointer leads into `windows` and lasts only until that vector changes; null means no such
// label.
const WindowDefinition* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) {
      return &w;
    }
  }
  return nullptr;
}

Result<AppContext> build_app_context(const AppConfigSources& sources, AssetTable assets) {
  auto app = parse_json(sources.app_json, "config/app.json");
  auto windows = parse_json(sources.windows_json, "config/windows.json");
  auto grants = parse_json(sources.permissions_json, "config/permissions.json");
  for (const auto* r : {&app, &windows, &grants}) {
    if (!*r) {
      return make_error(r->error());
    }
  }
  AppContext context;
  // at() throws for a missing key, so every key read here is required and a single catch turns a
  // gap or a wrong type into an error text.
  try {
    const auto& a = *app;
    context.identity.product_name = a.at("productName").get<std::string>();
    context.identity.version = a.at("version").get<std::string>();
    context.identity.identifier = a.at("identifier").get<std::string>();
    context.identity.description = a.at("description").get<std::string>();
    context.identity.package_name = a.at("packageName").get<std::string>();
    context.icons = a.at("icons").get<std::vector<std::string>>();
    context.build.frontend_dist = a.at("build").at("frontendDist").get<std::string>();
    context.build.dev_url = a.at("build").at("devUrl").get<std::string>();
    const auto& security = a.at("security");
    // The key must be present; null is how the file says that there is no policy.
    if (!security.at("csp").is_null()) {
      context.security.content_security_policy = security.at("csp").get<std::string>();
    }
    context.security.asset_protocol = security.at("assetProtocol").get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("config/app.json: ") + e.what());
  }
  auto version = parse_semantic_version(context.identity.version);
  if (!version) {
    return make_error("config/app.json: " + version.error());
  }
  context.identity.semantic_version = *version;

  const QUrl dev_url(QString::fromStdString(context.build.dev_url), QUrl::StrictMode);
  if (!dev_url.isValid() || dev_url.scheme().isEmpty() || dev_url.host().isEmpty()) {
    return make_error("config/app.json: the development address \"" + context.build.dev_url +
                      "\" is not a URL");
  }

  if (!windows->is_array()) {
    return make_error("config/windows.json: a list of window definitions is expected");
  }
  for (const auto& w : *windows) {
    auto definition = read_window(w);
    if (!definition) {
      return make_error("config/windows.json: " + definition.error());
    }
    if (context.window(definition->label) != nullptr) {
      return make_error("config/windows.json: two windows are labelled \"" + definition->label +
                        "\"");
    }
    context.windows.push_back(std::move(*definition));
  }

  auto permissions = PermissionTable::resolve(*grants);
  if (!permissions) {
    return make_error("config/permissions.json: " + permissions.error());
  }
  context.permissions = std::move(*permissions);

  // Having no icon bytes is allowed and leaves the icon unset; bytes that do not decode fail the
  // whole build.
  if (!sources.default_icon_png.empty()) {
    auto icon = decode_icon(sources.default_icon_png);
    if (!icon) {
      return make_error(icon.error());
    }
    context.default_window_icon = std::move(*icon);
  }
  context.assets = assets;
  return context;
}

Result<AppContext> app_context(AssetTable assets) {
  return build_app_context(embedded_config(), assets);
}

}  // namespace quillet::platform::qt
