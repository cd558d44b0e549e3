#pragma once
// The curated speech models the program offers: a fixed table compiled into the program. Every
// part of the speech engine asks it about a model id; an id it does not know is a custom model.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillet {

// The pages see the lower-case name (`tier_name`). Custom models have no tier.
enum class ModelTier : std::uint8_t { instant = 0, fast = 1, balanced = 2, quality = 3, max = 4 };

std::string_view tier_name(ModelTier tier);

// One row. The texts are static and live as long as the program.
struct CatalogModel {
  std::string_view id;
  std::string_view family;        // "tiny", "base", "small", "medium" or "large"
  std::string_view quant;         // "q5_0", "q5_1", "q8_0" or "f16"
  std::string_view file;          // the name in the models folder: "ggml-{id}.bin"
  std::string_view repo;          // owner/name on the model hub
  std::string_view revision;      // pinned revision, 40 lower-case hex digits
  std::string_view path_in_repo;  // the file's path inside the repository at that revision
  // 64 lower-case hex digits. Empty for the one row whose digest was never published; its
  // download has to be judged by exact size and the GGML magic instead.
  std::string_view sha256;
  std::string_view title;     // page key "label"
  std::string_view blurb;     // page key "good"
  std::string_view tradeoff;  // page key "tradeoff"
  std::string_view best_for;  // page key "bestFor"
  std::string_view docs_url;  // page key "docsUrl"
  std::uint64_t size_bytes;   // a file of any other size is not the model
  std::uint32_t ram_mb;       // shown only
  ModelTier tier;
  bool multilingual;
};

// Where model files come from: the hub serves "/{repo}/resolve/{revision}/{path}" under this
// address. Custom ids are fetched from the whisper.cpp repository's current "main".
inline constexpr std::string_view HUB_BASE_URL = "https://huggingface.co";
inline constexpr std::string_view WHISPER_CPP_REPO = "ggerganov/whisper.cpp";

// The 27 rows in the order the models overview lists them.
std::span<const CatalogModel> catalog();

// Exact, case-sensitive match of the whole id; nullptr for anything else, the empty id included.
const CatalogModel* find_catalog_model(std::string_view id);

// The row's file for a catalogue id, else "ggml-{id}.bin" with the id as it is. This only names
// the file: ids that are not safe as a file name are refused where paths are built.
std::string model_file_name(std::string_view id);

}  // namespace quillet
