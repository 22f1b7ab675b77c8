// The test programs' entry. ctest runs one suite per process and reports it
// skipped when the output holds MORVANE_SELF_SKIPPED_LINE, which is printed
// only when every case skipped itself (GTEST_SKIP): a suite where one case
// passed and another skipped itself passed. A suite whose set-up failed also
// leaves its cases unrun and marked skipped, but it fails the program, and
// ctest must see that failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifndef MORVANE_SELF_SKIPPED_LINE
#error "MORVANE_SELF_SKIPPED_LINE must give the line that tells ctest of a skip"
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The programs a test build starts (kubectl, aws, grep, ...) are looked up
  // on PATH, where a test puts its fakes first; a release build looks only in
  // the system's folders. A test of that rule clears this.
  ::setenv("MORVANE_TEST_PROGRAM_FOLDERS", "PATH", 0);
  const int result = RUN_ALL_TESTS();
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (result == 0 && unit->failed_test_suite_count() == 0 && unit->skipped_test_count() > 0 &&
      unit->successful_test_count() == 0) {
    std::printf("%s\n", MORVANE_SELF_SKIPPED_LINE);
  }
  return result;
}
