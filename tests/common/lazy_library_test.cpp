// A library opened on first use: what it hands out once opened, and how a
// library that does not open (or a name it lacks) is reported.
#include "common/lazy_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace morvane {
namespace lazy_library_test {
namespace {

TEST(LazyLibrary, OpensTheFirstNameThatLoadsAndHandsOutItsFunctions) {
  LazyLibrary library{"libmorvane-absent.so.9", "libm.so.6"};
  // Opened from several threads at once: one open, the same answers.
  std::vector<std::thread> threads;
  std::vector<double (*)(double)> found(8);
  for (size_t thread_idx = 0; thread_idx < found.size(); ++thread_idx) {
    threads.emplace_back([&, thread_idx] { found[thread_idx] = library.function<double (*)(double)>("sqrt"); });
  }
  for (auto& thread : threads) thread.join();
  for (auto* sqrt_function : found) {
    ASSERT_NE(sqrt_function, nullptr);
    EXPECT_EQ(sqrt_function(81.0), 9.0);
  }
  EXPECT_EQ(library.error(), "");
  // A name the library lacks is no function, and the library stays usable.
  EXPECT_EQ(library.symbol("morvane_no_such_function"), nullptr);
  EXPECT_NE(library.symbol("cos"), nullptr);
}

TEST(LazyLibrary, ALibraryThatDoesNotOpenHandsOutNothingAndSaysWhy) {
  LazyLibrary library{"libmorvane-absent.so.9", "libmorvane-absent-too.so.1"};
  EXPECT_EQ(library.symbol("sqrt"), nullptr);
  const std::string error = library.error();
  EXPECT_NE(error.find("cannot load libmorvane-absent.so.9"), std::string::npos) << error;
  EXPECT_NE(error.find("libmorvane-absent-too.so.1"), std::string::npos) << error;
}

// A library the program carries as bytes opens from them; bytes that are no
// library, or none, hand out nothing and say why.
TEST(LazyLibrary, ALibraryCarriedAsBytesOpensFromThem) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::sqrt)), &info), 0);
  std::ifstream file(info.dli_fname, std::ios::binary);
  const std::string library_bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(library_bytes.size(), 4096u) << info.dli_fname;
  const std::string not_a_library(8192, 'x');

  struct Case {
    const char* name;
    std::span<const std::byte> image;
    bool opens;
    const char* cause;  // part of the error when it does not open
  };
  const Case cases[] = {
      {"a shared library", std::as_bytes(std::span(library_bytes)), true, ""},
      {"bytes that are no library", std::as_bytes(std::span(not_a_library)), false,
       "cannot load bytes that are no library: "},
      {"no bytes", {}, false, "cannot load no bytes: this build carries no such library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LazyLibrary library(c.name, c.image);
    auto* square_root = library.function<double (*)(double)>("sqrt");
    EXPECT_EQ(square_root != nullptr, c.opens);
    if (c.opens) {
      EXPECT_EQ(square_root(81.0), 9.0);
      EXPECT_EQ(library.error(), "");
    } else {
      EXPECT_NE(library.error().find(c.cause), std::string::npos) << library.error();
    }
  }
}

}  // namespace
}  // namespace lazy_library_test
}  // namespace morvane
