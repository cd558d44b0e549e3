/*
 * Turns a request path into one of the embedded files and unpacks it. resolve_asset builds
 * candidate keys, asks AssetTable::find for each and pairs the first hit with its content type;
 * the entry it returns is what decompress_asset takes.
 */
#include "platform/qt/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quillet::platform::qt {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // The binary search relies on the entries being sorted by key. A missing key lands on its
  // successor or on the end, hence both checks below.
  const auto it =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) {
    return nullptr;
  }
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> TYPES{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot counts only after the last slash: "/v1.2/page" has no extension. The match is
  // case-sensitive.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto extension = path.substr(dot);
    for (const auto& [ext, type] : TYPES) {
      if (extension == ext) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  const std::string base = path.empty() ? std::string("index.html") : std::string(path);
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html", so an unknown path gets the index page.
  const std::array<std::string, 4> candidates{"/" + base, "/" + base + ".html",
                                              "/" + base + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (const auto* entry = table.find(key)) {
      // Typed by the key found, not the path asked for: "/settings" answered by "/settings.html"
      // is text/html.
      return ResolvedAsset{entry, content_type_for(entry->key)};
    }
  }
  return std::nullopt;
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    return make_error("brotli: out of memory");
  }
  std::string out;
  std::array<unsigned char, 16384> buffer{};
  const unsigned char* next_in = entry.data;
  std::size_t available_in = entry.size;
  // This starting value lets the loop run once. Each round refills the buffer from its start and
  // appends only the bytes written, so 40000 bytes take at least three rounds.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    unsigned char* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  // Bytes left over after the stream's end also count as damage.
  const bool done = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // Read before the state is destroyed, since the code lives in it.
  const auto code = BrotliDecoderGetErrorCode(state);
  BrotliDecoderDestroyInstance(state);
  if (!done) {
    return make_error(std::string(entry.key) + ": the embedded data is damaged (" +
                      (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                           ? std::string("truncated")
                           : std::string(BrotliDecoderErrorString(code))) +
                      ")");
  }
  return out;
}

}  // namespace quillet::platform::qt
