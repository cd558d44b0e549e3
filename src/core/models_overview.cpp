/*
 * Builds the JSON the model picker is drawn from, and opens a model's documentation.
 * models_overview reads the settings, the hardware probe and the setup state once, then calls
 * model_entry_json for the catalogue rows and after them for the custom ids. An entry combines
 * what is on disk with what the download registry knows. File sizes that cannot be read become
 * zero or a missing field rather than a failure.
 */
#include "core/models_overview.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/status.h"
#include "engine/catalog.h"
#include "engine/download.h"
#include "engine/download_registry.h"
#include "engine/model_recommendation.h"
#include "engine/models_dir.h"
#include "platform/desktop_shell.h"
#include "runtime/runtime.h"

namespace quillet {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";

// The names of the folder's readable entries; nothing when it cannot be listed.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Adds up the folder's own regular files; what lies inside subfolders is not counted.
std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The entry has an error code of its own: an unreadable file is left out of the sum, while
    // sharing ec would end the loop.
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      const auto n = it->file_size(entry_ec);
      if (!entry_ec) {
        total += n;
      }
    }
  }
  return total;
}

}  // namespace

std::vector<std::string> scan_custom_models(const std::vector<std::string>& file_names) {
  std::vector<std::string> ids;
  for (const std::string& name : file_names) {
    // This file fits the name pattern too and would otherwise be listed as the model
    // "silero-v6.2.0".
    if (name == VAD_MODEL_FILE) {
      continue;
    }
    // 9 is the length of "ggml-" (5) plus ".bin" (4), so "ggml-my-model.bin", 17 long, gives
    // substr(5, 8), which is "my-model". Shorter names are turned away first, before size - 4 or
    // size - 9 could wrap below zero.
    if (name.size() < 9 || name.rfind("ggml-", 0) != 0 ||
        name.compare(name.size() - 4, 4, ".bin") != 0) {
      continue;
    }
    std::string id = name.substr(5, name.size() - 9);
    if (find_catalog_model(id)) {
      continue;
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

json model_entry_json(std::string_view id, const std::optional<std::string>& setup_model) {
  const bool downloading = is_downloading(id) || (setup_model && *setup_model == id);
  // The size of the partial file, set also when no download runs but one was left behind; without
  // such a file the entry has no progress field.
  std::optional<std::uint64_t> progress;
  auto path = model_path(id);
  if (path) {
    std::error_code ec;
    const auto n = fs::file_size(partial_path(*path), ec);
    if (!ec) {
      progress = n;
    }
  }
  const bool installed = model_installed_in(models_dir(), id);
  json entry;
  if (const CatalogModel* row = find_catalog_model(id)) {
    entry = {{"id", row->id},
             {"tier", tier_name(row->tier)},
             {"label", row->title},
             {"sizeBytes", row->size_bytes},
             {"multilingual", row->multilingual},
             {"good", row->blurb},
             {"tradeoff", row->tradeoff},
             {"bestFor", row->best_for},
             {"ramMb", row->ram_mb},
             {"docsUrl", row->docs_url}};
  } else {
    std::uint64_t size = 0;
    if (path) {
      std::error_code ec;
      const auto n = fs::file_size(*path, ec);
      size = ec ? 0 : n;
    }
    // A custom row has no catalogue texts to draw on: the id is its label, and ".en" anywhere in
    // it, as in "base.en-q5", makes multilingual false.
    entry = {{"id", id},
             {"tier", "custom"},
             {"label", id},
             {"sizeBytes", size},
             {"multilingual", id.find(".en") == std::string_view::npos},
             {"good", "A model file you added yourself — Quillet uses it as-is."},
             {"tradeoff", "Not curated: no pinned size or checksum to verify it against."},
             {"bestFor", "Power users bringing their own quantization."},
             {"custom", true}};
  }
  // A complete file wins: an installed model is "ready" even while a download of it is marked.
  entry["state"] = installed ? "ready" : downloading ? "downloading" : "absent";
  if (progress) {
    entry["progressBytes"] = *progress;
  }
  if (!installed) {
    if (auto error = download_error(id)) {
      entry["error"] = *error;
    }
  } else {
    // A failure that a complete file has since made moot.
    forget_download_error(id);
  }
  return entry;
}

json models_overview(const Core& core) {
  const std::string active = core.read_settings([](const Settings& s) { return s.model; });
  const HardwareProbe probe = recommend_model();
  const SetupState setup = setup_snapshot(core);
  // The model of a setup that is not running must not show as downloading.
  const std::optional<std::string> s = setup.running ? setup.model : std::nullopt;
  const fs::path folder = models_dir();

  json entries = json::array();
  for (const CatalogModel& row : catalog()) {
    entries.push_back(model_entry_json(row.id, s));
  }
  std::vector<std::string> custom = scan_custom_models(folder_names(folder));
  std::sort(custom.begin(), custom.end());
  // Added after the sort, so a configured model with neither a file nor a catalogue row comes
  // last; without this the picker would have no entry for activeId.
  if (!find_catalog_model(active) &&
      std::find(custom.begin(), custom.end(), active) == custom.end()) {
    custom.push_back(active);
  }
  for (const std::string& id : custom) {
    entries.push_back(model_entry_json(id, s));
  }
  return {{"activeId", active},
          {"entries", std::move(entries)},
          {"modelsDir", folder.string()},
          {"modelsDiskBytes", folder_bytes(folder)},
          {"probe",
           {{"avx2", probe.avx2},
            {"cores", probe.cores},
            {"ramMb", probe.ram_mb},
            {"recommendedId", probe.recommended_id},
            {"why", probe.why}}}};
}

std::string model_docs_url(std::string_view id) {
  if (id != "guide") {
    if (const CatalogModel* row = find_catalog_model(id)) {
      return std::string(row->docs_url);
    }
  }
  return MODEL_GUIDE_URL;
}

asio::awaitable<Status> open_model_docs(std::string id) {
  auto job = [address = model_docs_url(id)]() -> Status {
    if (address.size() <= 7 || address.rfind("https://", 0) != 0) {
      return make_error(
          fmt::format("refusing to open '{}' — only https links are opened", address));
    }
    if (auto opened = platform::open_with_shell(address); !opened) {
      return make_error(fmt::format("could not open the link: {}", opened.error()));
    }
    return {};
  };
  co_return co_await runtime::blocking(std::move(job));
}

}  // namespace quillet
