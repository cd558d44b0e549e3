#pragma once
// What a failed model download means to the person at the machine, in one sentence they can act
// on. The downloaders' own reports (curl's, then wget's, several lines each) say the same thing
// many times in their own words; they stay in "setup.log" and the diagnostics, and the windows
// show this sentence instead.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet {

// "Could not download the speech model: REASON. WHAT TO DO, or put a model file in DIR." from
// the failure text of `download_model` (curl's and wget's output included); `models_folder` is
// where a model file placed by hand is found.
std::string download_failure_sentence(std::string_view failure,
                                      const std::filesystem::path& models_folder);

}  // namespace quillet
