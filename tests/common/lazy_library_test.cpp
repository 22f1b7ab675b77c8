// A library opened on first use: what it hands out once opened, and how a
// library that does not open (or a name it lacks) is reported.
#include "common/lazy_library.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lazy_library_test
}  // namespace morvane
