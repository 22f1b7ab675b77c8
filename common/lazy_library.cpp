#include "common/lazy_library.h"

#include <dlfcn.h>

namespace morvane {

void LazyLibrary::open() {
  std::call_once(opened_, [this] {
    std::string tried;
    for (const char* soname : sonames_) {
      // RTLD_LOCAL: its symbols serve only the look-ups made through this handle.
      handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) return;
      const char* cause = ::dlerror();
      if (!tried.empty()) tried += "; ";
      tried += cause != nullptr ? cause : soname;
    }
    error_ = "cannot load " + std::string(sonames_.empty() ? "a library" : sonames_.front()) + ": " + tried;
  });
}

void* LazyLibrary::symbol(const char* name) {
  open();
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

std::string LazyLibrary::error() {
  open();
  return error_;
}

}  // namespace morvane
