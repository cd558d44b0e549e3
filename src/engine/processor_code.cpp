/*
 * Picks the module of processor code that suits this machine best, registers it with ggml and
 * keeps the few functions the program calls directly. The level list compiled in by the build is
 * parsed once, each level's module is opened and scored, and the winner is loaded by its path. The
 * public entries that load or report the code all read one stored outcome, so whichever is called
 * first does the work. A failure is stored just as a success is, and the choice is not tried again
 * in the same process.
 */
#include "engine/processor_code.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/loadable_module.h"
#include "platform/system_info.h"

// "tag:needs,tag:needs,...", lowest level first, from cmake/processor_code.
#ifndef QUILLET_PROCESSOR_CODE_LEVELS
#error "QUILLET_PROCESSOR_CODE_LEVELS must be defined by the build"
#endif

namespace quillet {

namespace fs = std::filesystem;

namespace {

// The views in the result point into `list`, so its text must outlive the levels.
// "haswell:avx2,zen4:avx512f" gives {haswell, avx2} and {zen4, avx512f}; an empty list gives no
// levels.
std::vector<ProcessorCodeLevel> parse_levels(std::string_view list) {
  std::vector<ProcessorCodeLevel> levels;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    const auto colon = entry.find(':');
    levels.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
    // Without the check for npos, npos + 1 would wrap to 0 and the last entry would be parsed for
    // ever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return levels;
}

// The library logs each load on standard error; the program says itself what it loaded.
void quiet_log(ggml_log_level, const char*, void*) {}

struct Loaded {
  std::string tag;
  ProcessorCodeFunctions functions{};
};

Result<Loaded> register_best() {
  auto exe = platform::executable_path();
  if (!exe) {
    return make_error("the program's own folder cannot be told: " + exe.error());
  }
  auto choice =
      choose_processor_code(exe->parent_path() / PROCESSOR_CODE_FOLDER, processor_code_levels());
  if (!choice) {
    return make_error(choice.error());
  }
  // Held open across the library's own load, which opens the same file again.
  auto module = platform::LoadableModule::open(choice->path);
  if (!module) {
    return make_error(fmt::format("the processor code file {} could not be loaded: {}",
                                  choice->path.string(), module.error()));
  }
  // The log callback belongs to the whole library, so the one in place is saved and put back
  // straight after the load, before the result is looked at; a failed load therefore restores it
  // too.
  ggml_log_callback previous = nullptr;
  void* previous_data = nullptr;
  ggml_log_get(&previous, &previous_data);
  ggml_log_set(quiet_log, nullptr);
  ggml_backend_reg_t reg = ggml_backend_load(choice->path.c_str());
  ggml_log_set(previous, previous_data);
  if (reg == nullptr) {
    return make_error(
        fmt::format("the processor code file {} did not start", choice->path.string()));
  }
  Loaded loaded;
  loaded.tag = choice->tag;
  auto& f = loaded.functions;
  // These functions are looked up by name in the chosen module. The casts take their types from
  // the ggml declarations, and nothing checks at run time that a symbol really has that type.
  f.type_traits =
      reinterpret_cast<decltype(f.type_traits)>(module->symbol("ggml_get_type_traits_cpu"));
  f.fp32_to_fp16 =
      reinterpret_cast<decltype(f.fp32_to_fp16)>(module->symbol("ggml_cpu_fp32_to_fp16"));
  f.backend_init =
      reinterpret_cast<decltype(f.backend_init)>(module->symbol("ggml_backend_cpu_init"));
  f.set_n_threads =
      reinterpret_cast<decltype(f.set_n_threads)>(module->symbol("ggml_backend_cpu_set_n_threads"));
  // All four are required together, so whoever receives the functions need not test each pointer
  // for null.
  if (!f.type_traits || !f.fp32_to_fp16 || !f.backend_init || !f.set_n_threads) {
    return make_error(fmt::format("the processor code file {} lacks functions the program calls",
                                  choice->path.string()));
  }
  // The library holds the module from now on; so does this.
  module->keep_loaded();
  return loaded;
}

// Initialising a function's static runs once even when several threads arrive together: the others
// wait for the first one's result.
const Result<Loaded>& loaded() {
  static const Result<Loaded> result = register_best();
  return result;
}

}  // namespace

const std::vector<ProcessorCodeLevel>& processor_code_levels() {
  static const std::vector<ProcessorCodeLevel> levels = parse_levels(QUILLET_PROCESSOR_CODE_LEVELS);
  return levels;
}

std::string processor_code_file_name(std::string_view tag) {
  return fmt::format("libggml-cpu-{}.so", tag);
}

// Walks every level even after a good one is found, so a missing or unloadable module fails the
// choice instead of quietly leaving a lower level in use.
Result<ProcessorCodeChoice> choose_processor_code(const fs::path& dir,
                                                  const std::vector<ProcessorCodeLevel>& levels) {
  std::optional<ProcessorCodeChoice> best;
  int best_score = 0;
  for (const ProcessorCodeLevel& level : levels) {
    const fs::path path = dir / processor_code_file_name(level.tag);
    std::error_code ec;
    // With the error code this call does not throw; a path that cannot be examined is reported as
    // missing.
    if (!fs::is_regular_file(path, ec)) {
      return make_error(fmt::format(
          "the processor code file {} is missing: the program's files are incomplete, install "
          "Quillet again",
          path.string()));
    }
    auto module = platform::LoadableModule::open(path);
    if (!module) {
      return make_error(fmt::format("the processor code file {} could not be loaded: {}",
                                    path.string(), module.error()));
    }
    using Score = int (*)();
    auto score = reinterpret_cast<Score>(module->symbol("ggml_backend_score"));
    if (score == nullptr) {
      return make_error(
          fmt::format("the processor code file {} is not processor code", path.string()));
    }
    // The library's score reads the processor's features only; the probe also asks whether the
    // operating system saves the level's registers.
    const int s = score();
    // The comparison is strict and starts from 0, so a score of 0 never wins and a tie keeps the
    // earlier level. With scores 3, 7 and 0 the second level wins; if its registers are not
    // supported, `best_score` stays 3 and the first is kept.
    if (s > best_score && platform::cpu_supports(level.needs)) {
      best_score = s;
      best = ProcessorCodeChoice{std::string(level.tag), path};
    }
  }
  // Also reached when `levels` is empty.
  if (!best) {
    return make_error(
        fmt::format("none of the processor code in {} runs on this processor", dir.string()));
  }
  return *best;
}

Status load_processor_code() {
  const auto& result = loaded();
  if (!result) {
    return make_error(result.error());
  }
  return {};
}

Result<std::string> processor_code() {
  const auto& result = loaded();
  if (!result) {
    return make_error(result.error());
  }
  return result->tag;
}

// Hands out a copy of the pointers, which stay usable because the module was kept loaded.
Result<ProcessorCodeFunctions> processor_code_functions() {
  const auto& result = loaded();
  if (!result) {
    return make_error(result.error());
  }
  return result->functions;
}

}  // namespace quillet
