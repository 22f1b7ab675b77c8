// The one rule for whole numbers in a model's tool arguments, and the
// failure texts each wording keeps.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {
namespace tool_args_test {
namespace {

// What whole() answers: a number, nothing, or the failure's text.
template <class BasicJson, class T>
std::string outcome(const BasicJson& args, T min, T max, ToolArgWording wording) {
  // Turns both outcomes into one string, a number's text or the ToolArgError message, so each
  // table row is checked by a single string comparison.
  try {
    const auto number = ToolArgs(args).template whole<T>("n", min, max, wording);
    // An empty optional becomes "none"; the null row gives it in both wordings.
    return number ? std::to_string(*number) : "none";
  } catch (const ToolArgError& error) {
    return error.what();
  }
}

// Each row is read twice: in the bounded wording from 0 to 50 over OrderedJson, and in the
// positive wording from 1 to 50 over the plain Json type.
TEST(ToolArgs, ReadsWholeNumbersByOneRule) {
  struct Case {
    OrderedJson value;
    const char* bounded;   // 0 to 50
    // In the positive wording a value above the most is capped, so 51 gives "50", while the
    // bounded wording refuses 51.
    const char* positive;  // 1 to 50, capped
  };
  // The rows show that a string with spaces around it is taken, a sign is refused, 2.0 is taken,
  // and "51.0", 2.5, true and 1e20 are refused in both wordings.
  const std::vector<Case> cases = {
      {2, "2", "2"},
      {2.0, "2", "2"},
      {2.5, "n must be a whole number from 0 to 50, got: 2.5", "n must be a positive whole number, got: 2.5"},
      {"2", "2", "2"},
      {" 2 ", "2", "2"},
      {"-1", "n must be a whole number from 0 to 50, got: \"-1\"", "n must be a positive whole number, got: \"-1\""},
      {-1, "n must be a whole number from 0 to 50, got: -1", "n must be a positive whole number, got: -1"},
      {"+2", "n must be a whole number from 0 to 50, got: \"+2\"", "n must be a positive whole number, got: \"+2\""},
      {"", "n must be a whole number from 0 to 50, got: \"\"", "n must be a positive whole number, got: \"\""},
      {1e20, "n must be a whole number from 0 to 50, got: 1e+20", "n must be a positive whole number, got: 1e+20"},
      {"99999999999999999999", "n must be a whole number from 0 to 50, got: \"99999999999999999999\"",
       "n must be a positive whole number, got: \"99999999999999999999\""},
      {nullptr, "none", "none"},
      {true, "n must be a whole number from 0 to 50, got: true", "n must be a positive whole number, got: true"},
      {0, "0", "n must be a positive whole number, got: 0"},
      // The most: taken; above it, refused or capped by the wording.
      {50, "50", "50"},
      {51, "n must be a whole number from 0 to 50, got: 51", "50"},
      {"51.0", "n must be a whole number from 0 to 50, got: \"51.0\"",
       "n must be a positive whole number, got: \"51.0\""},
  };
  for (const auto& c : cases) {
    const OrderedJson ordered = {{"n", c.value}};
    // Dumping and parsing again hands the plain Json type the same value the ordered one holds, so
    // both readings get identical input.
    const ::morvane::Json plain = ::morvane::Json::parse(ordered.dump());
    // The outer parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((outcome<OrderedJson, int64_t>(ordered, 0, 50, ToolArgWording::bounded)), c.bounded) << c.value.dump();
    EXPECT_EQ((outcome<::morvane::Json, int64_t>(plain, 1, 50, ToolArgWording::positive)), c.positive)
        << c.value.dump();
  }
}

TEST(ToolArgs, EachWordingKeepsItsText) {
  const OrderedJson args = {{"n", "lots"}, {"long", std::string(300, 'x')}};
  using U = uint64_t;
  // The whole wording quotes the value but names no range; the integer wording gives no value at
  // all.
  EXPECT_EQ((outcome<OrderedJson, U>(args, 0, 9, ToolArgWording::whole)), "n must be a whole number, got: \"lots\"");
  EXPECT_EQ((outcome<OrderedJson, long long>(args, -5, 9, ToolArgWording::integer)), "n must be an integer");
  // An absent key, or arguments that are no object, give nothing.
  EXPECT_EQ((outcome<OrderedJson, U>(OrderedJson::object(), 0, 9, ToolArgWording::whole)), "none");
  // An array in place of an object gives none rather than a refusal.
  EXPECT_EQ((outcome<OrderedJson, U>(OrderedJson::array({1}), 0, 9, ToolArgWording::whole)), "none");
  // This overload takes a default, 7 here, and returns it when the key is missing.
  EXPECT_EQ(ToolArgs(args).whole<U>("absent", 0, 9, 7, ToolArgWording::whole), 7u);
  // A long value is cut in the text.
  try {
    (void)ToolArgs(args).whole<U>("long", 0, 9, ToolArgWording::whole);
    // Reached only if whole returned without throwing.
    ADD_FAILURE() << "not refused";
  } catch (const ToolArgError& error) {
    // Quoted in full, the 300 x's alone would make the text at least 300 long, so a shorter text
    // shows the value was cut.
    EXPECT_LT(std::string(error.what()).size(), 300u);
  }
}

TEST(ToolArgs, ReadsTextsFlagsListsAndObjects) {
  const OrderedJson args = {{"name", "checkout"}, {"empty", ""},     {"count", 12},
                     {"ratio", 0.5},       {"on", true},      {"none", nullptr},
                     {"items", {1, 2}},    {"labels", {{"env", "prod"}}}};
  const ToolArgs read(args);
  // A model leaves a text out in many ways; a number is written out.
  EXPECT_EQ(read.text("name"), "checkout");
  EXPECT_EQ(read.text("count"), "12");
  EXPECT_EQ(read.text("ratio"), "0.5");
  // Empty text, a flag, null, a list, an object and a missing key all give nullopt, while numbers
  // above come back as their text.
  for (const char* key : {"empty", "on", "none", "items", "labels", "absent"}) {
    EXPECT_EQ(read.text(key), std::nullopt) << key;
  }
  // Flags, lists and objects: absent or null is none, another type refused.
  EXPECT_EQ(read.flag("on"), true);
  EXPECT_EQ(read.flag("none"), std::nullopt);
  EXPECT_EQ(read.list("items"), (OrderedJson{1, 2}));
  EXPECT_EQ(read.map("labels"), (OrderedJson{{"env", "prod"}}));
  EXPECT_EQ(read.map("absent"), std::nullopt);
  // Each refusal pairs a read with its exact expected message; the lambdas capture read by
  // reference, which lives until the test ends.
  struct Refusal {
    std::function<void()> read;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {[&] { (void)read.flag("name"); }, "name must be a boolean"},
      {[&] { (void)read.flag("count"); }, "count must be a boolean"},
      {[&] { (void)read.list("labels"); }, "labels must be a list"},
      {[&] { (void)read.map("items"); }, "items must be an object"},
      {[&] { (void)read.map("name"); }, "name must be an object"},
  };
  for (const auto& refusal : refusals) {
    try {
      refusal.read();
      ADD_FAILURE() << "not refused: " << refusal.text;
    } catch (const ToolArgError& error) {
      // EXPECT_STREQ compares the whole C string, so these messages must carry nothing after the
      // type name, unlike the whole-number texts that append the value.
      EXPECT_STREQ(error.what(), refusal.text);
    }
  }
}

}  // namespace
}  // namespace tool_args_test
}  // namespace morvane::worker::tools
