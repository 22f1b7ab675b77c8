#include "common/lazy_library.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace morvane {

namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

//! An anonymous memory file that may be mapped executable: asked for as such
//! where the kernel knows the flag (6.3 and later), plainly where it does not.
int executable_memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC);
  return fd;
}

}  // namespace

// The memory file of a loaded library is never closed, as the library is
// never unloaded: its path, /proc/self/fd/<n>, keeps naming it for whoever
// reads the process's libraries (a sanitizer's report, a profiler), and no
// later library is opened under the same path, which the loader would take
// for this one.
void LazyLibrary::open_image() {
  const char* name = sonames_.front();
  if (image_.empty()) {
    error_ = "cannot load " + std::string(name) + ": this build carries no such library";
    return;
  }
  UniqueFd file(executable_memory_file(name));
  if (!file) {
    error_ = "cannot load " + std::string(name) + ": no memory file: " + std::strerror(errno);
    return;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(image_.data()), image_.size());
  if (const int failure = write_all(file.get(), bytes); failure != 0) {
    error_ = "cannot load " + std::string(name) + ": writing its memory file failed: " + std::strerror(failure);
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* cause = ::dlerror();
    error_ = "cannot load " + std::string(name) + ": " + (cause != nullptr ? cause : path);
    return;
  }
  (void)file.release();
}

void LazyLibrary::open() {
  std::call_once(opened_, [this] {
    if (from_image_) {
      open_image();
      return;
    }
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

const char* LazyLibrary::unavailable_text(std::string_view what, std::string_view end) {
  std::call_once(unavailable_made_, [&] { unavailable_ = std::string(what) + " unavailable: " + error() + std::string(end); });
  return unavailable_.c_str();
}

}  // namespace morvane
