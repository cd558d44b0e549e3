#pragma once
// The pages, scripts and style sheets built into the executable: one brotli stream per file,
// keyed by its absolute path ("/widget.html", "/assets/event-HASH.js"). The table is generated
// from the page build when the program is built (tools/make_asset_table.py) and is read-only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet::platform::qt {

struct AssetEntry {
  std::string_view key;  // "/" and the file's path inside the page build's output folder
  const unsigned char* data = nullptr;  // the file compressed as one brotli stream
  std::size_t size = 0;
};

// A view of entries sorted by key; the generated table and the tests' own tables both are.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> sorted_entries) : entries_(sorted_entries) {}

  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::span<const AssetEntry> entries_;
};

// The table generated from pages/ (defined in the generated source of the quillet_assets target).
AssetTable embedded_assets();

// The content type a path's extension gives; "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view path);

struct ResolvedAsset {
  const AssetEntry* entry = nullptr;
  std::string_view content_type;
};

// Finds the entry that answers a request for `request_path` (the URL's path, with or without its
// leading "/"): the path itself, then the path with ".html", then with "/index.html", then
// "/index.html". An empty path stands for "index.html". Nothing when none of them exists.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

// The entry's original bytes. Decompressed on every call: only the page being loaded is ever
// held uncompressed, and only while it is served.
Result<std::string> decompress_asset(const AssetEntry& entry);

}  // namespace quillet::platform::qt
