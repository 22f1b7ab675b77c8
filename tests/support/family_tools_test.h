// A suite of a family's tools through the tool executor, against the
// loopback fake of `Fake` (a suite that owns the fake and its test CA): the
// tools' clock fixed at kToolsNow, and everything written to standard error
// during a test captured and checked for the suite's secret at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "worker/tools/families/time_windows.h"

namespace morvane::testing {

//! 2026-12-14T08:00:00Z.
inline constexpr int64_t kToolsNow = 1797235200;

template <typename Fake>
class FamilyToolsTest : public Fake {
 protected:
  explicit FamilyToolsTest(std::string secret) : secret_(std::move(secret)) {}

  void SetUp() override {
    Fake::SetUp();
    if (this->IsSkipped()) return;
    worker::tools::set_clock_for_testing([] { return kToolsNow; });
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }
  void TearDown() override {
    if (!capturing_) return Fake::TearDown();
    capturing_ = false;
    const std::string log = ::testing::internal::GetCapturedStderr();
    worker::tools::set_clock_for_testing({});
    this->fake_.reset();
    EXPECT_EQ(log.find(secret_), std::string::npos) << log;
    Fake::TearDown();
  }

 private:
  std::string secret_;
  bool capturing_ = false;
};

}  // namespace morvane::testing
