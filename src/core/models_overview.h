#pragma once
// The models overview the settings page draws its model picker from: every catalogue model with
// its texts, size and state, every model file the user added, the configured model even when
// nothing about it is known, the models folder with its disk use, and the hardware
// recommendation. And the command that opens a model's documentation in the browser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "platform/result.h"

namespace quillet {

// The program's own page on choosing a model.
inline constexpr char MODEL_GUIDE_URL[] = "https://quillet.example.org/guide/choosing-a-model";

// {"activeId","entries","modelsDir","modelsDiskBytes","probe"}; never fails.
nlohmann::json models_overview(const Core& core);

// One entry; `setup_model` is the id a running background setup works on.
nlohmann::json model_entry_json(std::string_view id, const std::optional<std::string>& setup_model);

// The ids of the user's own "ggml-{id}.bin" files among these names: not the voice-activity
// model, not catalogue files.
std::vector<std::string> scan_custom_models(const std::vector<std::string>& file_names);

// The address `open_model_docs` opens for an id: the catalogue row's documentation, else (also
// for "guide") the guide page.
std::string model_docs_url(std::string_view id);

// Opens that address with the desktop's handler, on the blocking pool; only https links.
asio::awaitable<Status> open_model_docs(std::string id);

}  // namespace quillet
