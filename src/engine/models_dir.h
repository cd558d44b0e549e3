#pragma once
// Where the speech-model files live, and whether a model is installed.
//
// The folder is "models" in the local data folder. When that path is not plain ASCII the model
// files are moved once to a plain-ASCII folder, because the speech engine receives model paths
// as narrow strings. Model ids come from settings and pages and become file names, so an id
// that could name a file outside the models folder is refused before any path is built.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillet {

// Success for an id that is safe as part of a file name: no '/', '\\', NUL, "..", and no drive
// designator in front. The empty id is allowed (its file is "ggml-.bin").
Status validate_model_id(std::string_view id);

// The models folder chosen once for the local data folder (the first caller makes the choice,
// concurrent callers wait for it; the choice is made again only when the local data folder is
// another). Never fails; does not create the default folder.
std::filesystem::path models_dir();

// Makes the choice that `models_dir` caches, relocating the model files when the default path
// is not plain ASCII; it logs the outcome to "setup.log". Every call chooses afresh.
//
// Where they go: "quillet-models/<digest name>" under PROGRAMDATA, else ALLUSERSPROFILE, each
// only when set, plain ASCII and existing. Linux has no C:\ProgramData that every user owns, so
// instead of that literal the files go under the user's own data folder ($XDG_DATA_HOME, else
// ~/.local/share) when its path is plain ASCII; with no such folder they stay where they are.
// The relocated folder is always made one that no other user can write.
std::filesystem::path choose_models_dir();

// The name of the relocated folder for a default models path: the first 8 bytes of the SHA-256
// digest of the path text, as 16 lower-case hex digits.
std::string relocated_folder_name(std::string_view default_path_text);

// models_dir() joined with model_file_name(id); fails for an id `validate_model_id` refuses.
Result<std::filesystem::path> model_path(std::string_view id);

// True only when the file's first four bytes are the GGML magic ("lmgg"); every error is false.
bool is_ggml_file(const std::filesystem::path& path);

// Whether the model's file in `folder` is complete: a catalogue model by its exact size, any
// other id by being a GGML file of more than 1,000,000 bytes. False for a refused id.
bool model_installed_in(const std::filesystem::path& folder, std::string_view id);
bool model_installed(std::string_view id);

// The same check, telling absence (false) from a file that is there but could not be looked at
// or read (no file handles left, an I/O error): "{path}: {system's text}".
Result<bool> check_model_installed_in(const std::filesystem::path& folder, std::string_view id);
Result<bool> check_model_installed(std::string_view id);

}  // namespace quillet
