// A client library opened the first time one of its functions is needed: a
// process that never calls it neither maps it (with the libraries it pulls
// in) nor runs its initialisers, which for the heavier clients is most of
// what a start costs. A library of the program's own can travel inside the
// program as an image: it is opened from an anonymous memory file the first
// time, so the program stays one file.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

//! One shared library, opened at most once, on the first symbol() call,
//! from any thread. Never closed: the functions it handed out stay valid for
//! the life of the process.
class LazyLibrary {
 public:
  //! `sonames`: the names to try in order (the first that opens is kept).
  LazyLibrary(std::initializer_list<const char*> sonames) : sonames_(sonames) {}
  //! A library whose bytes the program carries (`image`, which must outlive
  //! the process); `name` names it in errors and in the process's maps. An
  //! empty image never opens.
  LazyLibrary(const char* name, std::span<const std::byte> image) : sonames_{name}, image_(image), from_image_(true) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  //! The address of `name` in the library, or nullptr when the library does
  //! not open or lacks the name (error() then says why).
  void* symbol(const char* name);

  //! Why the library could not be opened, or "" when it was.
  std::string error();

  //! "<what> unavailable: <error()><end>", made on the first call and kept
  //! for the life of the process: the text a forwarding definition answers
  //! where the library would hand out a message of its own.
  const char* unavailable_text(std::string_view what, std::string_view end = "");

  //! symbol() as a function pointer of type F.
  template <class F>
  F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void open();
  void open_image();

  std::vector<const char*> sonames_;
  std::span<const std::byte> image_;
  bool from_image_ = false;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::string error_;
  std::once_flag unavailable_made_;
  std::string unavailable_;
};

}  // namespace morvane

// One forwarding definition of a function of a library the program is not
// linked against: `params` as the library declares them, `args` their names,
// `library` the LazyLibrary that holds the function and `unavailable` what
// answers the call when the library cannot be opened (void() for a function
// without a result).
#define MORVANE_LAZY_FORWARD(library, result, name, params, args, unavailable) \
  result name params {                                                        \
    static const auto real = (library).function<decltype(&::name)>(#name);    \
    if (real == nullptr) return unavailable;                                  \
    return real args;                                                         \
  }
