// The one argument reader under both policies: the shell's commands (null is
// absent, failures name the command) and the worker's methods (null is kept,
// failures name the parameter).
#include "common/arg_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane {
namespace arg_reader_test {
namespace {

// The shell's policy reads null as absent and words failures after the command. The worker's keeps
// null as a given value and words failures after the parameter.
constexpr ArgPolicy kCommand{NullArg::absent, ArgWording::command};
constexpr ArgPolicy kMethod{NullArg::kept, ArgWording::method};

// One argument text is read by both JSON types. "whole" is a float with no fraction. "big" is
// above 65535, the largest unsigned 16-bit value. "low" is one below the smallest 32-bit integer.
// "huge" is the largest unsigned 64-bit value, above the largest signed 64-bit one.
constexpr std::string_view kArgs = R"({
  "text": "x", "empty": "", "nothing": null, "whole": 3.0, "half": 3.5, "count": 7, "big": 70000,
  "low": -2147483649, "huge": 18446744073709551615, "flag": true, "list": [1], "record": {"a": 1}
})";

// The value is quoted so that an empty string, shown as "", differs from no value, shown as
// "(none)".
std::string optional_text(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "(none)";
}

//! What one read gives: its value as text, "(none)", or "fails: " and the text.
template <class BasicJson>
std::string outcome(const BasicJson& args, ArgPolicy policy, std::string_view read, std::string_view key) {
  // A reader is built for the command name "cmd", and the read is chosen by its name. Only
  // ArgumentError is caught and turned into text; any other exception escapes and fails the test.
  // A misspelled read gives "unknown read", which matches no expected text. std::to_string prints
  // numbers with six decimals, so 3.5 becomes "3.500000".
  try {
    const ArgReader<BasicJson> r(args, policy, "cmd");
    if (read == "given") return r.given(key) ? "given" : "not given";
    if (read == "str") return "\"" + r.str(key) + "\"";
    if (read == "opt_str") return optional_text(r.opt_str(key));
    if (read == "boolean") return r.boolean(key) ? "true" : "false";
    if (read == "number") return std::to_string(r.number(key));
    if (read == "i64") return std::to_string(r.i64(key));
    if (read == "opt_i64") {
      const auto value = r.opt_i64(key);
      return value ? std::to_string(*value) : "(none)";
    }
    if (read == "i32") return std::to_string(r.i32(key));
    if (read == "u16") return std::to_string(r.u16(key));
    if (read == "object") return r.object(key).dump();
    if (read == "array") return r.array(key).dump();
    if (read == "any") return r.any(key).dump();
    if (read == "opt_any") return r.opt_any(key).dump();
    if (read == "str_or_null") return r.str_or_null(key).dump();
    return "unknown read";
  } catch (const ArgumentError& error) {
    return std::string("fails: ") + error.what();
  }
}

// Each case holds the expected outcome under both policies. Type and range rules agree between
// them, and only the wording and the handling of null differ.
TEST(ArgReader, SharedRulesUnderBothPolicies) {
  struct Case {
    const char* read;
    const char* key;
    const char* command;  // the shell's reader, on Json
    const char* method;   // the worker's reader, on OrderedJson
  };
  const Case cases[] = {
      // Types: the value when it matches, a failure naming the key when not.
      {"str", "text", "\"x\"", "\"x\""},
      {"str", "empty", "\"\"", "\"\""},
      {"str", "count", "fails: invalid args `count` for command `cmd`: expected a string, found a number",
       "fails: Invalid 'count' parameter: expected a string, got a number"},
      {"opt_str", "flag", "fails: invalid args `flag` for command `cmd`: expected a string, found a boolean",
       "fails: Invalid 'flag' parameter: expected a string, got a boolean"},
      {"boolean", "flag", "true", "true"},
      {"number", "half", "3.500000", "3.500000"},
      {"number", "text", "fails: invalid args `text` for command `cmd`: expected a number, found a string",
       "fails: Invalid 'text' parameter: expected a number, got a string"},
      {"object", "record", R"({"a":1})", R"({"a":1})"},
      {"object", "list", "fails: invalid args `list` for command `cmd`: expected an object, found an array",
       "fails: Invalid 'list' parameter: expected an object, got an array"},
      {"array", "list", "[1]", "[1]"},
      // Whole numbers: 3.0 is 3, 3.5 is refused, the range is the target type's.
      {"i64", "whole", "3", "3"},
      {"u16", "whole", "3", "3"},
      {"i64", "half", "fails: invalid args `half` for command `cmd`: expected a 64-bit integer, found 3.5",
       "fails: Invalid 'half' parameter: expected a whole number, got a fractional number"},
      {"i64", "text", "fails: invalid args `text` for command `cmd`: expected a 64-bit integer, found a string",
       "fails: Invalid 'text' parameter: expected a whole number, got a string"},
      {"u16", "big", "fails: invalid args `big` for command `cmd`: 70000 is out of range for an unsigned 16-bit integer",
       "fails: Invalid 'big' parameter: 70000 is too large"},
      {"i32", "low", "fails: invalid args `low` for command `cmd`: -2147483649 is out of range for a 32-bit integer",
       "fails: Invalid 'low' parameter: -2147483649 is too small"},
      {"i64", "huge", "fails: invalid args `huge` for command `cmd`: 18446744073709551615 is out of range for a 64-bit integer",
       "fails: Invalid 'huge' parameter: 18446744073709551615 is too large"},
      // Missing keys: required reads fail, optional reads give none.
      {"str", "absent", "fails: invalid args `absent` for command `cmd`: missing required key absent",
       "fails: Missing 'absent' parameter"},
      {"opt_str", "absent", "(none)", "(none)"},
      {"opt_any", "absent", "null", "null"},
      {"given", "absent", "not given", "not given"},
      // Null: absent to the shell, given as null to the worker; never a value
      // of a required type, and none to every optional read.
      {"given", "nothing", "not given", "given"},
      {"opt_str", "nothing", "(none)", "(none)"},
      {"opt_i64", "nothing", "(none)", "(none)"},
      {"str_or_null", "nothing", "null", "null"},
      {"any", "nothing", "null", "null"},
      {"str", "nothing", "fails: invalid args `nothing` for command `cmd`: expected a string, found null",
       "fails: Invalid 'nothing' parameter: expected a string, got null"},
  };
  // The same text is parsed as Json and as OrderedJson, so the reader template is checked with
  // both value types.
  const Json command_args = Json::parse(kArgs);
  const OrderedJson method_args = OrderedJson::parse(kArgs);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " " + c.key);
    EXPECT_EQ(outcome(command_args, kCommand, c.read, c.key), c.command);
    EXPECT_EQ(outcome(method_args, kMethod, c.read, c.key), c.method);
  }
}

// When the whole argument value is null, the command policy reads it as an empty object and an
// optional read gives none, while the method policy refuses it. A value that is not an object
// fails under either policy.
TEST(ArgReader, TheArgumentsMustBeAnObjectAndNullIsEmptyOnlyWhereNullIsAbsent) {
  EXPECT_EQ(outcome(Json(nullptr), kCommand, "opt_str", "a"), "(none)");
  EXPECT_EQ(outcome(OrderedJson(nullptr), kMethod, "opt_str", "a"),
            "fails: Invalid 'params': expected an object, got null");
  EXPECT_EQ(outcome(Json::array(), kCommand, "opt_str", "a"),
            "fails: invalid args for command `cmd`: expected an object, found an array");
  EXPECT_EQ(outcome(OrderedJson("text"), kMethod, "opt_str", "a"),
            "fails: Invalid 'params': expected an object, got a string");
}

// A failure type that does not derive from ArgumentError. It shows that the reader throws whatever
// the policy's callable throws, not its own type.
struct CallerFailure {
  std::string text;
};

TEST(ArgReader, FailuresTakeTheCallersOwnType) {
  // The third member of the policy receives the failure text and does the throwing. Here the text
  // is still worded for a method.
  const ArgPolicy policy{NullArg::kept, ArgWording::method,
                         [](const std::string& text) { throw CallerFailure{text}; }};
  const Json args = Json::parse(R"({"n": "7"})");
  const ArgReader<Json> reader(args, policy);
  try {
    // The string "7" is not converted to a number; a whole-number read of a string fails.
    reader.i64("n");
    // Reached only if the read returned instead of throwing.
    FAIL() << "no failure";
  } catch (const CallerFailure& failure) {
    EXPECT_EQ(failure.text, "Invalid 'n' parameter: expected a whole number, got a string");
  }
}

}  // namespace
}  // namespace arg_reader_test
}  // namespace morvane
