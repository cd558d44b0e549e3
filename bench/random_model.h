#pragma once
// Random-weight Whisper models of the real English-only shapes for the benchmarks: "tiny" is the
// one the build makes for the tests; "base" and "small" (148 MB and 488 MB) are generated on
// first use into the build tree, never by the build itself. Needs QUILLET_TEST_MODEL_TINY_PATH,
// QUILLET_BENCH_MODEL_DIR, QUILLET_GENERATOR_PYTHON and QUILLET_MODEL_GENERATOR from the build.

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/process.h"

namespace quillet::bench {

// The model file of `shape`, or nothing for an unknown shape or a failed generator.
inline std::optional<std::filesystem::path> random_model(const std::string& shape) {
  if (shape == "tiny") {
    return std::filesystem::path(QUILLET_TEST_MODEL_TINY_PATH);
  }
  if (shape != "base" && shape != "small") {
    return std::nullopt;
  }
  const auto file =
      std::filesystem::path(QUILLET_BENCH_MODEL_DIR) / fmt::format("ggml-{}.en-random.bin", shape);
  if (!std::filesystem::exists(file)) {
    fmt::print("making the {}.en-shaped model (once) ...\n", shape);
    auto made =
        platform::run_process({.program = QUILLET_GENERATOR_PYTHON,
                               .args = {QUILLET_MODEL_GENERATOR, shape + ".en", file.string()}});
    if (!made || made->exit_code != 0) {
      return std::nullopt;
    }
  }
  return file;
}

}  // namespace quillet::bench
