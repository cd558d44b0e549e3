#include "engine/models_dir.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "diag/setup_log.h"
#include "engine/catalog.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/file_services.h"
#include "platform/folders.h"
#include "platform/local_data_dir.h"
#include "platform/random_access_file.h"
#include "text/unicode_text.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t GGML_MAGIC = 0x67676d6c;
// Files that are not in the catalogue must be larger than this to count as a model.
constexpr std::uintmax_t CUSTOM_MODEL_FLOOR = 1000000;

// Path text for the checks and the log. The local data folder is built from environment values
// that were read as valid UTF-8, so the bytes already are the text; any byte a lossy conversion
// would replace is >= 0x80 and fails the ASCII test either way.
std::string text_of(const fs::path& p) {
  return p.string();
}

std::optional<fs::path> usable_base(std::optional<fs::path> candidate) {
  if (!candidate || !is_ascii(text_of(*candidate))) {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(*candidate, ec)) {
    return std::nullopt;
  }
  return candidate;
}

std::optional<fs::path> absolute_ascii(std::optional<std::string> value, const char* rel = "") {
  if (!value || value->empty()) {
    return std::nullopt;
  }
  fs::path p = fs::path(*value) / rel;
  if (!p.is_absolute() || !is_ascii(text_of(p))) {
    return std::nullopt;
  }
  return p;
}

// The folder under which "quillet-models" is made; nothing when there is no plain-ASCII one.
std::optional<fs::path> relocation_base() {
  for (const char* variable : {"PROGRAMDATA", "ALLUSERSPROFILE"}) {
    if (auto base = usable_base(platform::program_data_base(variable))) {
      return base;
    }
  }
  // A per-user folder, so that nobody else can plant model files for us (see the header).
  if (auto base = absolute_ascii(platform::env_var("XDG_DATA_HOME"))) {
    return base;
  }
  return absolute_ascii(platform::env_var("HOME"), ".local/share");
}

// Moves the ggml-*.bin files of `from` into `to`; answers how many were moved, or the reason
// the move stopped. Nothing is deleted from `from` unless every copy succeeded.
Result<std::size_t> relocate(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    return make_error(fmt::format("create {}: {}", text_of(to), platform::error_text(ec)));
  }
  if (auto safe = platform::make_folder_owner_writable_only(to); !safe) {
    return make_error(fmt::format("create {}: {}", text_of(to), safe.error()));
  }

  auto list_error = [&](const std::error_code& e) {
    return make_error(fmt::format("list {}: {}", text_of(from), platform::error_text(e)));
  };
  fs::directory_iterator it(from, ec);
  if (ec) {
    return list_error(ec);
  }
  std::vector<fs::path> migrated;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = text_of(entry.path().filename());
    // Partial downloads and the clean-up model's files stay behind.
    if (!name.starts_with("ggml-") || !name.ends_with(".bin")) {
      continue;
    }
    const fs::path target = to / name;
    std::error_code size_ec, target_ec;
    const auto source_size = entry.file_size(size_ec);
    const auto target_size = fs::file_size(target, target_ec);
    if (size_ec || target_ec || source_size != target_size) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return make_error(fmt::format("copy {}: {}", name, platform::error_text(ec)));
      }
      if (auto sync_ec = platform::sync_file_to_disk(target)) {
        return make_error(fmt::format("sync {}: {}", name, platform::error_text(sync_ec)));
      }
    }
    migrated.push_back(entry.path());
  }
  if (ec) {
    return list_error(ec);
  }
  for (const auto& source : migrated) {
    std::error_code ignored;
    fs::remove(source, ignored);
  }
  return migrated.size();
}

}  // namespace

Status validate_model_id(std::string_view id) {
  const bool separator = id.find_first_of("/\\") != std::string_view::npos;
  const bool nul = id.find('\0') != std::string_view::npos;
  const bool parent = id.find("..") != std::string_view::npos;
  // "C:..." is how the Windows build would read an absolute or drive-relative path.
  const bool drive = id.size() >= 2 && id[1] == ':' &&
                     ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
  if (separator || nul || parent || drive) {
    return make_error(fmt::format(
        "invalid model id {:?}: a model id must not contain '/', '\\', '..' or NUL, nor "
        "start with a drive letter",
        id));
  }
  return {};
}

std::string relocated_folder_name(std::string_view default_path_text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(default_path_text.data(), default_path_text.size(), digest.data(), &length,
             EVP_sha256(), nullptr);
  std::string name;
  for (std::size_t i = 0; i < 8; ++i) {
    name += fmt::format("{:02x}", digest[i]);
  }
  return name;
}

fs::path choose_models_dir() {
  const fs::path fallback = local_data_dir() / "models";
  const std::string fallback_text = text_of(fallback);
  if (is_ascii(fallback_text)) {
    return fallback;
  }

  const std::string name = relocated_folder_name(fallback_text);
  const auto base = relocation_base();
  if (!base) {
    // Name the place a per-user relocation would have used, so the log line still reads whole.
    const fs::path would_be = fallback.parent_path().parent_path() / "quillet-models" / name;
    append_setup_log(fmt::format("relocating the models dir to {} failed ({}) — staying in {}",
                                 text_of(would_be), "no plain-ASCII folder to move it to",
                                 fallback_text));
    return fallback;
  }
  const fs::path target = *base / "quillet-models" / name;
  auto moved = relocate(fallback, target);
  if (!moved) {
    append_setup_log(fmt::format("relocating the models dir to {} failed ({}) — staying in {}",
                                 text_of(target), moved.error(), fallback_text));
    return fallback;
  }
  append_setup_log(
      fmt::format("models dir is not pure ASCII — relocated to {} ({} model file(s) migrated)",
                  text_of(target), *moved));
  return target;
}

fs::path models_dir() {
  // The choice is made once for the local data folder it was made from; concurrent callers wait
  // for it. A process keeps one such folder for its life, but a choice that outlived a change of
  // folder would send every later model file to the old one.
  static std::mutex mutex;
  static std::optional<fs::path> made_from;
  static fs::path chosen;
  fs::path from = local_data_dir() / "models";
  std::lock_guard lock(mutex);
  if (made_from != from) {
    chosen = choose_models_dir();
    made_from = std::move(from);
  }
  return chosen;
}

Result<fs::path> model_path(std::string_view id) {
  if (auto valid = validate_model_id(id); !valid) {
    return make_error(valid.error());
  }
  return models_dir() / model_file_name(id);
}

bool is_ggml_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 4> b{};
  if (!in.read(reinterpret_cast<char*>(b.data()), b.size())) {
    return false;
  }
  const std::uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  return magic == GGML_MAGIC;
}

Result<bool> check_model_installed_in(const fs::path& folder, std::string_view id) {
  if (!validate_model_id(id)) {
    return false;
  }
  const fs::path p = folder / model_file_name(id);
  std::error_code ec;
  // Follows links; a folder of that name has no file size and so is never a model.
  const auto size = fs::file_size(p, ec);
  if (ec) {
    // Absence, in its forms, is "not installed"; anything else (no file handles left, an I/O
    // error) says nothing about the file and is that failure.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::is_a_directory || ec == std::errc::too_many_symbolic_link_levels) {
      return false;
    }
    return make_error(fmt::format("{}: {}", p.string(), platform::plain_error_text(ec)));
  }
  if (const auto* row = find_catalog_model(id)) {
    return size == row->size_bytes;
  }
  if (size <= CUSTOM_MODEL_FLOOR) {
    return false;
  }
  auto file = platform::RandomAccessFile::open(p);
  if (!file) {
    return make_error(fmt::format("{}: {}", p.string(), file.error()));
  }
  std::array<unsigned char, 4> b{};
  auto got = (*file)->read_at(0, b.data(), b.size());
  if (!got) {
    return make_error(fmt::format("{}: {}", p.string(), got.error()));
  }
  const std::uint32_t magic = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  return *got == b.size() && magic == GGML_MAGIC;
}

bool model_installed_in(const fs::path& folder, std::string_view id) {
  return check_model_installed_in(folder, id).value_or(false);
}

Result<bool> check_model_installed(std::string_view id) {
  return check_model_installed_in(models_dir(), id);
}

bool model_installed(std::string_view id) {
  return model_installed_in(models_dir(), id);
}

}  // namespace quillet
