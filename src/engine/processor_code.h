#pragma once
// The tensor library's processor code: its CPU backend, built once for each processor level from
// AVX2 up, each a module in the folder "processor-code" beside the executable
// ("processor-code/libggml-cpu-zen4.so"). The best one for the processor that runs the program
// is registered with the library once per process: the speech engine and the clean-up model
// compute with it, and the start-up log and the diagnostics name it.
//
// The choice opens every module the build made, by its full path in that folder, and asks each
// how well it fits this processor (the library's own score, 0 for one that cannot run here); a
// level whose registers the operating system does not save is passed over as well.
// Nothing is looked up anywhere else: a module in the working folder, in a library search path or
// named by the library's own GGML_BACKEND_PATH is never loaded. A module that is missing or does
// not load is a failure that names the file: the program's files are incomplete.
//
// The first load happens at start-up, before other threads exist: registering the backend sets it
// up, which writes an OpenMP variable to the environment (tensor_library.h). Each engine entry that
// computes asks again and finds it done.

#include <ggml-cpu.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillet {

// The modules' folder, beside the executable. A folder of its own: the package's maintainer
// scripts would otherwise refresh the system's library cache for them, which never holds them.
inline constexpr const char* PROCESSOR_CODE_FOLDER = "processor-code";

// One module of processor code: the processor it is for ("haswell", "zen4", ...) and the
// extension its level needs from the processor probe ("avx2", "avx512f", ...).
struct ProcessorCodeLevel {
  std::string_view tag;
  std::string_view needs;
};

// The levels the build made, lowest first.
const std::vector<ProcessorCodeLevel>& processor_code_levels();

// The module's file name for a level: "libggml-cpu-" tag ".so".
std::string processor_code_file_name(std::string_view tag);

struct ProcessorCodeChoice {
  std::string tag;
  std::filesystem::path path;
};

// The best module of `levels` in `dir` for this processor, without registering it.
Result<ProcessorCodeChoice> choose_processor_code(const std::filesystem::path& dir,
                                                  const std::vector<ProcessorCodeLevel>& levels);

// Registers the best module of the folder beside the executable with the tensor library, once;
// every later call
// returns the first one's outcome.
Status load_processor_code();

// The processor the registered code is for ("zen4"), or why there is none.
Result<std::string> processor_code();

// The functions of the registered code that the program calls itself, beside the library's
// backend interface.
struct ProcessorCodeFunctions {
  decltype(&ggml_get_type_traits_cpu) type_traits;
  decltype(&ggml_cpu_fp32_to_fp16) fp32_to_fp16;
  decltype(&ggml_backend_cpu_init) backend_init;
  decltype(&ggml_backend_cpu_set_n_threads) set_n_threads;
};
Result<ProcessorCodeFunctions> processor_code_functions();

}  // namespace quillet
