/*
 * Checks ArgReader, which reads typed values out of a command's JSON arguments: integers are
 * checked against the range of their target type, optional readers treat a missing key and null
 * alike, and the arguments must be an object or null. Each failure is an ArgumentError whose text
 * names the argument and the command, and error_of turns such a throw into its message so a case
 * can match text.
 */
#include "shell/platform/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace shell::platform {
namespace args_test {
namespace {

// Returns an empty string when nothing is thrown; exceptions of other types pass through to the
// test.
std::string error_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const ArgumentError& error) {
    return error.what();
  }
  return "";
}

TEST(ShellArgReader, IntegersAreCheckedAgainstTheirTargetRange) {
  struct Case {
    const char* json;
    std::function<void(const ArgReader&)> read;
    const char* expected_error;  // empty: accepted
  };
  // A whole-valued float such as 12.0 is accepted as 12 and 12.5 is not; 4294967296 is one past
  // the unsigned 32-bit maximum, and 1e300 is far beyond any 64-bit integer.
  const Case cases[] = {
      {R"({"n": 65535})", [](const ArgReader& r) { EXPECT_EQ(r.u16("n"), 65535); }, ""},
      {R"({"n": 70000})", [](const ArgReader& r) { r.u16("n"); }, "70000 is out of range for an unsigned 16-bit integer"},
      {R"({"n": -1})", [](const ArgReader& r) { r.u32("n"); }, "-1 is out of range for an unsigned 32-bit integer"},
      {R"({"n": 4294967296})", [](const ArgReader& r) { r.u32("n"); }, "out of range"},
      {R"({"n": 18446744073709551615})", [](const ArgReader& r) { r.i64("n"); }, "out of range for a 64-bit integer"},
      {R"({"n": -2147483649})", [](const ArgReader& r) { r.i32("n"); }, "out of range for a 32-bit integer"},
      {R"({"n": 12.0})", [](const ArgReader& r) { EXPECT_EQ(r.u16("n"), 12); }, ""},
      {R"({"n": 12.5})", [](const ArgReader& r) { r.u16("n"); }, "expected an unsigned 16-bit integer, found 12.5"},
      {R"({"n": 1e300})", [](const ArgReader& r) { r.i64("n"); }, "out of range"},
      {R"({"n": "12"})", [](const ArgReader& r) { r.u16("n"); }, "expected an unsigned 16-bit integer, found a string"},
      {R"({"n": true})", [](const ArgReader& r) { r.number("n"); }, "expected a number, found a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json args = Json::parse(c.json);
    // The command name serves only the error messages checked below.
    ArgReader reader(args, "resize_pty");
    std::string error = error_of([&] { c.read(reader); });
    // An empty expected text means the read must not throw.
    if (std::string(c.expected_error).empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.expected_error), std::string::npos) << error;
      EXPECT_NE(error.find("`n`"), std::string::npos) << error;
      EXPECT_NE(error.find("`resize_pty`"), std::string::npos) << error;
    }
  }
}

TEST(ShellArgReader, OptionalArgumentsTreatAbsentAndNullAsNone) {
  const Json args = Json::parse(R"({"a": null, "b": "x", "c": 3})");
  ArgReader reader(args, "cmd");
  EXPECT_EQ(reader.opt_str("a"), std::nullopt);
  EXPECT_EQ(reader.opt_str("missing"), std::nullopt);
  EXPECT_EQ(reader.opt_str("b"), "x");
  EXPECT_EQ(reader.opt_u32("c"), 3u);
  // A present value of the wrong type is still an error, optional or not.
  EXPECT_NE(error_of([&] { reader.opt_str("c"); }).find("expected a string, found a number"), std::string::npos);
  // A required string given null is a type error, not "none".
  EXPECT_NE(error_of([&] { reader.str("a"); }).find("expected a string, found null"), std::string::npos);
  EXPECT_TRUE(reader.opt_any("missing").is_null());
}

TEST(ShellArgReader, TheArgumentObjectMustBeAnObject) {
  const Json null_args;
  const Json array_args = Json::array();
  // A null argument object is accepted at construction, an array is not.
  EXPECT_NO_THROW(ArgReader(null_args, "greet"));
  EXPECT_NE(error_of([&] { ArgReader(array_args, "greet"); }).find("expected an object, found an array"),
            std::string::npos);
}

}  // namespace
}  // namespace args_test
}  // namespace shell::platform
