#pragma once
// A loadable module (a shared object) opened by its full path, never looked up through the
// loader's search path. Its symbols are bound when it opens, so a module that needs something
// the process lacks fails here, with the loader's text, instead of at its first call.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace quillet::platform {

class LoadableModule {
 public:
  // `path` must be absolute.
  static Result<LoadableModule> open(const std::filesystem::path& path);

  // The address of the exported symbol, or nullptr.
  void* symbol(const char* name) const;

  // Keeps the module in the process for good: what it registered elsewhere stays valid.
  void keep_loaded();

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  explicit LoadableModule(void* handle) : handle_(handle) {}
  std::unique_ptr<void, Closer> handle_;
};

}  // namespace quillet::platform
