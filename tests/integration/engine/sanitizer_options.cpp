// Leak-checker settings of this test binary; without a sanitizer nothing calls these.
//
// whisper.cpp keeps what it allocated for a model file that it then fails to load, and these
// tests load damaged model files on purpose. Its frames are only found with the slow unwinder:
// the library is built without frame pointers.

extern "C" const char* __lsan_default_options() {
  return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:whisper_model_load\n";
}
