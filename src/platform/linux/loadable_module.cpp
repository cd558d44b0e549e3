#include "platform/loadable_module.h"

#include <dlfcn.h>

namespace quillet::platform {

Result<LoadableModule> LoadableModule::open(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return make_error("not a full path: " + path.string());
  }
  // A path with a slash is opened as it is: the loader searches nothing for it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return make_error(why != nullptr ? why : "the system did not say why");
  }
  return LoadableModule(handle);
}

void* LoadableModule::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_.get(), name) : nullptr;
}

void LoadableModule::keep_loaded() {
  (void)handle_.release();
}

void LoadableModule::Closer::operator()(void* handle) const {
  if (handle != nullptr) {
    ::dlclose(handle);
  }
}

}  // namespace quillet::platform
