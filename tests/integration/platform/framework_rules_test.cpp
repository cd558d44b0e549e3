// The framework's rules that need no display: how a request finds its page in the asset table,
// the table built from the pages, the application context from config/, the permission table,
// and the hotkey texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/accelerator.h"
#include "platform/qt/app_context.h"
#include "platform/qt/asset_table.h"
#include "platform/qt/permissions.h"
#include "testkit.h"

namespace quillet::platform::qt {
namespace {

namespace fs = std::filesystem;

// A table of keys only: resolution never looks at the bytes.
constexpr unsigned char NO_BYTES[] = {0};
// The order matters: the fall-back test takes the first three entries as a table without a root
// index, so a new entry ahead of "/index.html" would change what that slice holds.
constexpr AssetEntry HAND_ENTRIES[] = {
    {"/assets/app-1.js", NO_BYTES, 1}, {"/docs/index.html", NO_BYTES, 1},
    {"/font.woff2", NO_BYTES, 1},      {"/index.html", NO_BYTES, 1},
    {"/widget.html", NO_BYTES, 1},
};

// Every quoted text that follows `marker` (as in src="…").
std::vector<std::string> quoted_after(const std::string& text, const std::string& marker) {
  std::vector<std::string> out;
  // The search resumes one character after the start of the last match, so it always moves forward
  // and also finds a marker that lies inside an earlier quoted text.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    // The marker has to include the opening quote. In src="/a.js" the marker src=" is five
    // characters long, so the text runs from 5 up to the closing quote at 10 and "/a.js" is kept.
    // A quote that is never closed adds nothing.
    const auto start = at + marker.size();
    const auto end = text.find('"', start);
    if (end != std::string::npos) {
      out.push_back(text.substr(start, end - start));
    }
  }
  return out;
}

// Changes the first occurrence only. A `from` that is absent fails the test here, so a reworded
// configuration cannot leave a caller checking text that was never altered.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Keys begin with a slash, so "(none)" cannot be mistaken for one.
std::string resolved_key(const AssetTable& table, std::string_view path) {
  const auto r = resolve_asset(table, path);
  return r ? std::string(r->entry->key) : std::string("(none)");
}

TEST(AssetLookup, FallsBackThroughHtmlThenIndexThenTheRootIndex) {
  const AssetTable table{HAND_ENTRIES};
  EXPECT_EQ(resolved_key(table, "/widget.html"), "/widget.html");
  // The leading slash is optional: the same entry is found with or without it.
  EXPECT_EQ(resolved_key(table, "widget.html"), "/widget.html");
  EXPECT_EQ(resolved_key(table, "/widget"), "/widget.html");
  // There is no "/docs" and no "/docs.html" in the table, so the index inside the directory is
  // what is left.
  EXPECT_EQ(resolved_key(table, "/docs"), "/docs/index.html");
  EXPECT_EQ(resolved_key(table, "/"), "/index.html");
  EXPECT_EQ(resolved_key(table, ""), "/index.html");
  // With a root index every unknown path lands there; without one it fails.
  EXPECT_EQ(resolved_key(table, "/assets/missing.js"), "/index.html");
  // The first three entries stop short of "/index.html", which takes the last fall-back away.
  const AssetTable no_index{std::span(HAND_ENTRIES).first(3)};
  EXPECT_EQ(resolved_key(no_index, "/assets/missing.js"), "(none)");
  EXPECT_EQ(resolved_key(no_index, "/"), "(none)");
}

TEST(AssetLookup, ContentTypeFollowsTheExtensionOfTheEntryFound) {
  const AssetTable table{HAND_ENTRIES};
  // The path asked for has no extension; the type comes from "/widget.html", the key it resolved
  // to.
  EXPECT_EQ(resolve_asset(table, "/widget")->content_type, "text/html");
  EXPECT_EQ(resolve_asset(table, "/assets/app-1.js")->content_type, "text/javascript");
  EXPECT_EQ(resolve_asset(table, "/font.woff2")->content_type, "font/woff2");
  EXPECT_EQ(content_type_for("/a.css"), "text/css");
  // The dot belongs to the directory's name. Only the last part of the path may supply an
  // extension, and without one the type is plain bytes.
  EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(AssetLookup, DamagedDataIsAFailureNotAPage) {
  constexpr unsigned char GARBAGE[] = {0xff, 0xff, 0xff, 0xff};
  const AssetEntry entry{"/x.js", GARBAGE, sizeof GARBAGE};
  const auto r = decompress_asset(entry);
  ASSERT_FALSE(r);
  // The error has to carry the key, so that a damaged entry can be told from the others.
  EXPECT_NE(r.error().find("/x.js"), std::string::npos);
}

TEST(EmbeddedPages, EveryFileOfThePageBuildIsInTheTableAndDecompressesToItsBytes) {
  const AssetTable table = embedded_assets();
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(QUILLET_PAGES_DIST)) {
    if (e.is_regular_file()) {
      // Builds the key a file must have: its path below the build directory, with forward slashes
      // and one in front.
      files.insert("/" + fs::relative(e.path(), QUILLET_PAGES_DIST).generic_string());
    }
  }
  std::set<std::string> keys;
  for (const auto& entry : table.entries()) {
    keys.insert(std::string(entry.key));
    auto bytes = decompress_asset(entry);
    ASSERT_TRUE(bytes) << bytes.error();
    // The key's leading slash is dropped before joining, because fs::path would take "/x" as
    // absolute and discard the directory on its left.
    EXPECT_EQ(*bytes, testkit::read_file(fs::path(QUILLET_PAGES_DIST) / entry.key.substr(1)))
        << entry.key;
    // The stored form may exceed the original by at most 15 bytes, which leaves room for a tiny
    // file that does not shrink: 100 bytes may be stored as 115, not as 116.
    EXPECT_LT(entry.size, bytes->size() + 16) << entry.key;
  }
  // Comparing whole sets catches both a file that was not embedded and an entry whose file is
  // gone.
  EXPECT_EQ(keys, files);
  // The build has no root index, so an unknown path fails instead of landing on some page; the
  // next test depends on this.
  EXPECT_EQ(table.find("/index.html"), nullptr);
}

TEST(EmbeddedPages, EveryReferenceOfThePagesAndScriptsResolvesInTheTable) {
  const AssetTable table = embedded_assets();
  for (const char* page : {"/widget.html", "/settings.html", "/history.html"}) {
    const auto* entry = table.find(page);
    ASSERT_NE(entry, nullptr) << page;
    const std::string html = *decompress_asset(*entry);
    EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos) << page;
    int scripts = 0;
    auto refs = quoted_after(html, "src=\"");
    const auto links = quoted_after(html, "href=\"");
    refs.insert(refs.end(), links.begin(), links.end());
    for (const auto& ref : refs) {
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      ASSERT_EQ(ref.rfind("/assets/", 0), 0U) << page << " refers to " << ref;
      const auto found = resolve_asset(table, ref);
      ASSERT_TRUE(found) << page << " refers to " << ref;
      // Resolving alone would also pass when a fall-back supplied another page, so the key found
      // must equal the reference itself.
      EXPECT_EQ(found->entry->key, ref) << "reached only by a fall-back";
      scripts += ref.ends_with(".js");
    }
    EXPECT_GE(scripts, 2) << page << ": its script and the shared module";
  }
  for (const auto& entry : table.entries()) {
    if (!entry.key.ends_with(".js")) {
      continue;
    }
    const std::string js = *decompress_asset(entry);
    // Relative module imports, as the bundler writes them ("./event-HASH.js").
    for (const auto& ref : quoted_after(js, "\"./")) {
      // The marker has consumed the "./", so "./event-1.js" arrives as "event-1.js" and is looked
      // up as "/assets/event-1.js". Any quoted text starting with "./" is held to this, not just
      // imports.
      EXPECT_NE(table.find("/assets/" + ref), nullptr) << entry.key << " imports ./" << ref;
    }
  }
  // The fall-backs a window relies on, and the ones it must not get.
  EXPECT_EQ(resolved_key(table, "/widget"), "/widget.html");
  EXPECT_EQ(resolved_key(table, "/"), "(none)");
  EXPECT_EQ(resolved_key(table, "/assets/widget-00000000.js"), "(none)");
}

TEST(AppContext, IdentityWindowsAndIconsAreThoseOfConfig) {
  auto context = app_context(embedded_assets());
  ASSERT_TRUE(context) << context.error();
  const auto& id = context->identity;
  EXPECT_EQ(id.product_name, "Quillet");
  EXPECT_EQ(id.version, "0.3.2");
  // The two empty texts are the pre-release and build parts, which "0.3.2" does not have.
  EXPECT_EQ(id.semantic_version, (SemanticVersion{0, 3, 2, "", ""}));
  EXPECT_EQ(id.identifier, "dev.brannoc.quillet");
  EXPECT_EQ(id.description,
            "Offline system-wide dictation: hotkey, speak, stop — text lands in whatever is "
            "focused.");
  EXPECT_EQ(id.package_name, "quillet");
  EXPECT_EQ(context->icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/512x512.png"}));
  ASSERT_TRUE(context->default_window_icon);
  EXPECT_EQ(context->default_window_icon->width, 32);
  // Four bytes for each pixel: 32 × 32 × 4 = 4096, which also fixes the height at 32.
  EXPECT_EQ(context->default_window_icon->rgba.size(), 4096U);
  EXPECT_EQ(context->build.frontend_dist, "../dist");
  EXPECT_FALSE(context->security.content_security_policy);

  // Must stop the test on a mismatch, since the windows are then read by index; their order in the
  // configuration is part of what is checked.
  ASSERT_EQ(context->windows.size(), 3U);
  const auto& widget = context->windows[0];
  EXPECT_EQ(widget.label, "widget");
  EXPECT_EQ(widget.url, "widget.html");
  EXPECT_EQ(widget.width, 64);
  EXPECT_EQ(widget.height, 64);
  // Joined with "or", so all six must be off for this to pass; a failure does not say which one
  // was on.
  EXPECT_FALSE(widget.focus || widget.focusable || widget.decorations || widget.shadow ||
               widget.visible || widget.resizable);
  EXPECT_TRUE(widget.transparent && widget.always_on_top && widget.visible_on_all_workspaces &&
              widget.skip_taskbar);
  EXPECT_EQ(context->windows[1].label, "settings");
  EXPECT_EQ(context->windows[1].title, "Quillet Settings");
  EXPECT_FALSE(context->windows[1].resizable);
  EXPECT_EQ(context->windows[2].label, "history");
  EXPECT_EQ(context->windows[2].width, 680);
  EXPECT_TRUE(context->windows[2].resizable);
  for (const auto& w : context->windows) {
    // Window URLs are written without the leading slash that table keys have: "widget.html" is
    // looked up as "/widget.html".
    EXPECT_NE(context->assets.find("/" + w.url), nullptr) << w.url;
  }
}

TEST(AppContext, SemanticVersionsParseAndOrder) {
  // Parts compare as numbers: 2 comes before 10, although as text "10" would sort first.
  EXPECT_LT(*parse_semantic_version("0.3.2"), *parse_semantic_version("0.3.10"));
  EXPECT_LT(*parse_semantic_version("1.0.0-rc.1"), *parse_semantic_version("1.0.0"));
  // When all earlier identifiers are equal, the longer pre-release is the later one.
  EXPECT_LT(*parse_semantic_version("1.0.0-alpha"), *parse_semantic_version("1.0.0-alpha.1"));
  EXPECT_LT(*parse_semantic_version("1.0.0-2"), *parse_semantic_version("1.0.0-10"));
  // Equality ignores the build part too, so two versions can be equal and still be written
  // differently.
  EXPECT_EQ(*parse_semantic_version("1.0.0+build.5"), *parse_semantic_version("1.0.0"));
  // In turn: a part missing, a leading zero, an empty pre-release, a leading zero in a numeric
  // pre-release, a prefix letter, a part that is no number, and nothing at all.
  for (const char* bad : {"0.3", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", ""}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(AppContext, ABrokenConfigurationStopsTheBuild) {
  // Each case below copies these sources and spoils one value, so a failure can be put down to
  // that value.
  auto sources = embedded_config();
  auto bad_version = sources;
  bad_version.app_json = replaced(sources.app_json, "\"0.3.2\"", "\"0.3\"");
  EXPECT_FALSE(build_app_context(bad_version, {}));
  auto bad_url = sources;
  bad_url.app_json = replaced(sources.app_json, "http://localhost:1423/", "not a url");
  EXPECT_FALSE(build_app_context(bad_url, {}));
  auto bad_pattern = sources;
  bad_pattern.permissions_json =
      replaced(sources.permissions_json, "[\"widget\"]", "[\"wid get\"]");
  const auto r = build_app_context(bad_pattern, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("wid get"), std::string::npos) << r.error();
  auto unknown_option = sources;
  // A misspelt option has to be an error; if it were skipped, the window would quietly lose its
  // setting.
  unknown_option.windows_json = replaced(sources.windows_json, "\"shadow\"", "\"shadw\"");
  EXPECT_FALSE(build_app_context(unknown_option, {}));
}

TEST(Permissions, TheGrantsAllowReadingForEveryPageAndMovingOnlyForTheWidget) {
  // An empty asset table is enough here, as the permissions do not depend on the pages.
  const auto context = app_context({});
  ASSERT_TRUE(context) << context.error();
  const auto& p = context->permissions;
  for (const char* label : {"widget", "settings", "history"}) {
    EXPECT_TRUE(p.allows("event:listen", label));
    EXPECT_TRUE(p.allows("window:inner_position", label));
    EXPECT_TRUE(p.allows("window:toggle_maximize", label));
    // Comparing the two booleans checks both directions: the widget is allowed, the other two are
    // refused.
    EXPECT_EQ(p.allows("window:set_position", label), std::string(label) == "widget") << label;
    // Only the settings page copies its reports to the clipboard itself.
    EXPECT_EQ(p.allows("clipboard:write_text", label), std::string(label) == "settings") << label;
    for (const char* refused : {"window:set_size", "window:hide", "window:show",
                                "webview:create_window", "shortcut:register"}) {
      EXPECT_FALSE(p.allows(refused, label)) << refused << " for " << label;
    }
  }
  // A window the grants do not name gets no built-in command at all.
  for (const auto& c : builtin_commands()) {
    EXPECT_FALSE(p.allows(c.name, "main")) << c.name;
  }
  // Every default-set command is granted to the three windows, plus the widget's and the
  // settings page's one extra each.
  std::size_t defaults = 0;
  for (const auto& c : builtin_commands()) {
    // Adds 1 for each default command whose name does not start with "shortcut:"; those are left
    // out because the pages are not granted them.
    defaults += c.in_default_set && c.name.rfind("shortcut:", 0) != 0;
  }
  // The table has one row for each granted command, however many windows share it. The two extra
  // rows are window:set_position and clipboard:write_text.
  EXPECT_EQ(p.table().size(), defaults + 2);
}

TEST(Permissions, DenialsWinAndPatternsMatchLabels) {
  // "pop-2" matches both grants, so it is allowed and denied the same command, while "pop-1"
  // matches only the first.
  const auto table = PermissionTable::resolve(nlohmann::json::parse(R"({"grants": [
      {"windows": ["pop-*"], "permissions": ["window:default", "window:allow-hide"]},
      {"windows": ["pop-2"], "permissions": ["window:deny-hide"]}]})"));
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(table->allows("window:hide", "pop-1"));
  EXPECT_FALSE(table->allows("window:hide", "pop-2"));
  // The denial removes the one command it names; the rest of the default set stays with the
  // window.
  EXPECT_TRUE(table->allows("window:is_visible", "pop-2"));
  // The pattern's hyphen is literal, so "popup" does not match "pop-*".
  EXPECT_FALSE(table->allows("window:hide", "popup"));
  // An unknown command in a known group, and below it an unknown group, fail the whole table
  // instead of being passed over.
  EXPECT_FALSE(PermissionTable::resolve(nlohmann::json::parse(
      R"({"grants": [{"windows": ["w"], "permissions": ["window:allow-fly"]}]})")));
  EXPECT_FALSE(PermissionTable::resolve(nlohmann::json::parse(
      R"({"grants": [{"windows": ["w"], "permissions": ["shell:default"]}]})")));
}

TEST(Accelerators, ModifiersAndKeysParseWithoutRegardToCase) {
  const auto a = parse_accelerator("Control+Space");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (Accelerator{MOD_CONTROL, 0x20}));
  EXPECT_EQ(*parse_accelerator("ctrl+SPACE"), *a);
  EXPECT_EQ(*parse_accelerator("Control+Shift+Space"),
            (Accelerator{MOD_CONTROL | MOD_SHIFT, 0x20}));
  EXPECT_EQ(*parse_accelerator("Alt+Page_up"), (Accelerator{MOD_ALT, 0xff55}));
  EXPECT_EQ(*parse_accelerator("Alt+PageUp"), (Accelerator{MOD_ALT, 0xff55}));
  // The letter's case is dropped and does not imply Shift: "K" and "k" give the same key with the
  // same modifiers.
  EXPECT_EQ(*parse_accelerator("Super+K"), (Accelerator{MOD_SUPER, 'k'}));
  EXPECT_EQ(*parse_accelerator("Meta+k"), (Accelerator{MOD_SUPER, 'k'}));
  EXPECT_EQ(*parse_accelerator("Control+F12"), (Accelerator{MOD_CONTROL, 0xffc9}));
  // A plus sign after the separator is the key itself; a single trailing plus, as in "Control+",
  // is an error.
  EXPECT_EQ(*parse_accelerator("Control++"), (Accelerator{MOD_CONTROL, '+'}));
  // A key may stand alone, with no modifier bits set. Function keys are numbered in sequence: F12
  // above is three more than F9, 0xffc6 + 3 = 0xffc9.
  EXPECT_EQ(*parse_accelerator("F9"), (Accelerator{0, 0xffc6}));
}

TEST(Accelerators, FailuresNameWhatCouldNotBeRead) {
  // A failed ASSERT leaves only this lambda, so the remaining texts are still tried.
  const auto expect_error = [](const char* text, const char* needle) {
    const auto r = parse_accelerator(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(needle), std::string::npos) << r.error();
  };
  expect_error("", "empty");
  expect_error("Control+", "empty part");
  // Every part is a modifier here, which is reported differently from the empty part that a
  // trailing plus leaves.
  expect_error("Control+Shift", "no key");
  expect_error("Control+Spacebar", "unknown key \"Spacebar\"");
  expect_error("Hyper+K", "\"Hyper\" is not a modifier");
  expect_error("Control+F25", "unknown key");
}

}  // namespace
}  // namespace quillet::platform::qt
