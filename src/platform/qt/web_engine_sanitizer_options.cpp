// Sanitizer settings for programs that run the web engine; without a sanitizer nothing calls
// this. The engine (Chromium inside Qt) is not built for the sanitizers and frees objects with a
// size other than the one they were made with, which AddressSanitizer would stop the program
// for. (Its allocations at exit cannot be told apart from ours either, some coming from modules
// unloaded by then: such programs run with detect_leaks=0.)
//
// A definition: a program takes this file once, into its own sources.

extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
