#pragma once
// The files of the clean-up model "S1-mini" in the models folder: the quantized weights, the
// tokenizer, and the licence and notice texts; where each comes from on the model hub, what
// counts as complete, and their removal.
//
// The weights have no published digest that can be reached from here, so they are accepted by
// their exact size and the GGUF magic; the tokenizer by its exact size and SHA-256. The licence
// and notice are small text files without a fixed content. Nothing here hashes a file: the
// checks on disk are by size, the digests are for the downloader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

struct CleanupModelFile {
  std::string_view file_name;   // in the models folder
  std::string_view repository;  // owner/name on the hub
  std::string_view revision;    // pinned commit
  std::string_view path;        // inside the repository
  std::string_view sha256;      // empty: none published; checked by size and the GGUF magic
  std::uint64_t size = 0;
};

inline constexpr CleanupModelFile CLEANUP_MODEL_WEIGHTS = {
    "s1-mini-q4_k_m.gguf",
    "brannoc/s1-mini-GGUF",
    "34add00a48a2e5d24e5a4ee5405a99620a3a240c",
    "s1-mini-q4_k_m.gguf",
    "",
    484'219'808};

inline constexpr CleanupModelFile CLEANUP_MODEL_TOKENIZER = {
    "s1-mini-tokenizer.json",
    "brannoc/s1-mini",
    "88f6b15896c73bbb13a3b596e0afe8ea0d5150b4",
    "tokenizer.json",
    "aeb13307a71acd8fe81861d94ad54ab689df773318809eed3cbe794b4492dae4",
    11'422'654};

// The licence and notice: from the tokenizer's repository and revision, 1 to 1,000,000 bytes.
inline constexpr std::string_view CLEANUP_MODEL_LICENSE_FILE = "s1-mini-LICENSE.txt";
inline constexpr std::string_view CLEANUP_MODEL_LICENSE_PATH = "LICENSE";
inline constexpr std::string_view CLEANUP_MODEL_NOTICE_FILE = "s1-mini-NOTICE.txt";
inline constexpr std::string_view CLEANUP_MODEL_NOTICE_PATH = "NOTICE";
inline constexpr std::uint64_t CLEANUP_MODEL_TEXT_MAX = 1'000'000;

// The id in the download registry and the "ql-models" events, and the name users see.
inline constexpr std::string_view CLEANUP_MODEL_ID = "s1-mini";
inline constexpr std::string_view CLEANUP_MODEL_DISPLAY_NAME = "S1-mini";

// The models folder joined with `file_name`.
std::filesystem::path models_file_path(std::string_view file_name);

// The file exists with exactly the record's size; unreadable metadata counts as absent.
bool models_file_complete(const CleanupModelFile& file);

// The file exists and is not empty.
bool models_file_nonempty(std::string_view file_name);

// Why the file, there at its name, cannot be read at all: "{file} is a folder, not a file", "{file}
// is a FIFO or a device, not a file", or the system's failure to look at it. Nothing when it is
// missing or a regular file.
std::optional<std::string> models_file_unreadable(std::string_view file_name);

// Deletes the file and its partial sibling ("x.gguf" gives "x.part"), ignoring errors; answers
// whether the file existed before.
bool remove_models_file(std::string_view file_name);

}  // namespace quillet
