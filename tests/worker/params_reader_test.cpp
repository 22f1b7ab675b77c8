// Strict reading of branch parameters: defaults for absent members, null kept
// as null, wrong types and missing required texts refused with clear texts.
#include <gtest/gtest.h>

#include <functional>

#include "worker/method_failure.h"
#include "worker/params_reader.h"

namespace morvane::worker {
namespace params_reader_test {
namespace {

// Each member is one case the tests read: an empty text, an explicit null, a negative, an integer
// too large to read, a fraction, a fraction-free float, a huge float, a boolean, a number written
// as text and an object.
const OrderedJson kParams = OrderedJson::parse(R"({
  "investigation_id": "inv-1", "empty": "", "nothing": null, "limit": 20, "negative": -3, "huge": 18446744073709551615,
  "ratio": 2.5, "whole": 3.0, "big_float": 1e30, "flag": true, "count_text": "50", "metadata": {"a": 1}
})");

// Returns the MethodFailure's text, or "(no failure)" when the read returns normally, so an
// unexpected success shows up as a mismatched string. Any other exception type is not caught and
// fails the test.
std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const MethodFailure& failure) {
    return failure.what();
  }
  return "(no failure)";
}

TEST(ParamsReader, AbsentTakesTheDefaultAndNullStaysNull) {
  const ParamsReader params(kParams);
  EXPECT_EQ(params.value("absent", OrderedJson::object()), OrderedJson::object());
  // Only a missing key takes the default; a member that is present and null comes back as null.
  EXPECT_TRUE(params.value("nothing", OrderedJson::object()).is_null());
  EXPECT_EQ(params.value("metadata", OrderedJson::object()), OrderedJson::parse(R"({"a": 1})"));

  EXPECT_EQ(params.text("absent", "ui_trigger"), "ui_trigger");
  EXPECT_EQ(params.text("absent", std::nullopt), std::nullopt);
  // A present null wins over a non-null default: text, integer and boolean all return nullopt for
  // it.
  EXPECT_EQ(params.text("nothing", "ui_trigger"), std::nullopt);
  // An empty text is a present value, so the default is not used.
  EXPECT_EQ(params.text("empty", "default"), "");

  EXPECT_EQ(params.integer("absent", 50), 50);
  EXPECT_EQ(params.integer("nothing", 50), std::nullopt);
  EXPECT_EQ(params.integer("limit", 50), 20);
  EXPECT_EQ(params.integer("negative", 0), -3);
  // The shell's rule too: a number whose fraction is zero is a whole number.
  EXPECT_EQ(params.integer("whole", 0), 3);

  EXPECT_EQ(params.boolean("absent", false), false);
  EXPECT_EQ(params.boolean("nothing", false), std::nullopt);
  EXPECT_EQ(params.boolean("flag", false), true);
}

TEST(ParamsReader, RequiredTextFailsWithTheBranchText) {
  const ParamsReader params(kParams);
  const std::string text = "Missing 'investigation_id' parameter";
  EXPECT_EQ(params.required_text("investigation_id", text), "inv-1");
  // Absent, null and empty all fail with exactly the caller's text, not a generated message.
  for (const char* name : {"absent", "nothing", "empty"}) {
    EXPECT_EQ(failure_of([&] { params.required_text(name, text); }), text) << name;
  }
}

TEST(ParamsReader, WrongTypesAreRefusedByName) {
  const ParamsReader params(kParams);
  struct Case {
    std::function<void()> read;
    std::string expected;
  };
  // Each message names the parameter, the kind expected and the JSON kind found. For example, 2.5
  // is "a fractional number" while 3.0 passed above. Numbers too large to read are quoted in their
  // dumped form, so 1e30 appears as 1e+30.
  const std::vector<Case> cases = {
      {[&] { params.text("limit", std::nullopt); }, "Invalid 'limit' parameter: expected a string, got a number"},
      {[&] { params.required_text("metadata", "Missing"); }, "Invalid 'metadata' parameter: expected a string, got an object"},
      {[&] { params.integer("count_text", 50); }, "Invalid 'count_text' parameter: expected a whole number, got a string"},
      {[&] { params.integer("ratio", 50); }, "Invalid 'ratio' parameter: expected a whole number, got a fractional number"},
      {[&] { params.integer("huge", 50); }, "Invalid 'huge' parameter: 18446744073709551615 is too large"},
      {[&] { params.integer("big_float", 50); }, "Invalid 'big_float' parameter: 1e+30 is too large"},
      {[&] { params.boolean("limit", false); }, "Invalid 'limit' parameter: expected a boolean, got a number"},
  };
  // Every case is checked even when an earlier one fails.
  for (const auto& test_case : cases) EXPECT_EQ(failure_of(test_case.read), test_case.expected);
}

TEST(ParamsReader, ParamsMustBeAnObject) {
  // The constructor checks the params value itself, so these fail at construction before any read.
  EXPECT_EQ(failure_of([] { ParamsReader reader(OrderedJson::array({1})); }), "Invalid 'params': expected an object, got an array");
  EXPECT_EQ(failure_of([] { ParamsReader reader(OrderedJson(nullptr)); }), "Invalid 'params': expected an object, got null");
}

}  // namespace
}  // namespace params_reader_test
}  // namespace morvane::worker
