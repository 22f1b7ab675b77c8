#include "shell/platform/window_library.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace shell::platform {

namespace {

constexpr const char* kEntryPoint = "morvane_window_main";

morvane::Failure load_failure(const std::string& cause) {
  return morvane::Failure{"Failed to load the window library: " + cause};
}

morvane::Result<WindowMain> load_window_library(const std::filesystem::path& path) {
  // Every symbol is bound now, so a library that does not fit this program
  // fails here with the loader's text rather than later in the window.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return load_failure(text != nullptr ? text : path.string());
  }
  // The library stays loaded for the life of the process.
  void* entry = ::dlsym(handle, kEntryPoint);
  if (entry == nullptr) {
    const char* text = ::dlerror();
    return load_failure(text != nullptr ? text : path.string() + ": no " + kEntryPoint);
  }
  return reinterpret_cast<WindowMain>(entry);
}

}  // namespace

morvane::Result<WindowMain> load_window_library() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return load_failure("cannot find the program's own file: " + error.message());
  return load_window_library(program.parent_path() / kWindowLibraryName);
}

}  // namespace shell::platform
