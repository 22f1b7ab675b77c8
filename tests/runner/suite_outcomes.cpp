// Suites whose outcomes ctest must tell apart: one passes, one skips itself,
// one has a case that passes and one that skips itself (it passed), and one's
// set-up throws (gtest then marks its case skipped but fails the program).
// Run by suite_outcomes.sh, never on its own.
#include <gtest/gtest.h>

#include <stdexcept>

namespace suite_outcomes {

TEST(Passing, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(SelfSkipping, SkipsItself) { GTEST_SKIP() << "nothing to check here"; }

TEST(PartlySkipping, Passes) { EXPECT_EQ(2 * 2, 4); }

TEST(PartlySkipping, SkipsItself) { GTEST_SKIP() << "nothing to check here"; }

class BrokenSetUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { throw std::runtime_error("the server did not start"); }
};

TEST_F(BrokenSetUp, NeverRuns) { ADD_FAILURE() << "a case ran although its suite's set-up failed"; }

}  // namespace suite_outcomes
