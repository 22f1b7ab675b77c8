// Bounded parsing of JSON from outside a process.
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json_test {
namespace {

using morvane::Json;
using morvane::JsonTooDeep;
using morvane::OrderedJson;

// Gives depth levels of arrays: 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Wraps 1 in depth objects under key "a": 2 gives {"a":{"a":1}}.
std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t level = 0; level < depth; ++level) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(BoundedJson, AcceptsNestingUpToTheLimitAndRefusesOneLevelMore) {
  struct Case {
    std::string name;
    std::string at_limit;
    std::string beyond;
  };
  // In the third case, "beyond" reaches one level past the limit only if the string "]" is not
  // read as a closing bracket. It holds the outer array plus kMaxJsonDepth nested arrays.
  const Case cases[] = {
      {"arrays", nested_arrays(morvane::kMaxJsonDepth), nested_arrays(morvane::kMaxJsonDepth + 1)},
      {"objects", nested_objects(morvane::kMaxJsonDepth), nested_objects(morvane::kMaxJsonDepth + 1)},
      // Brackets inside strings are text, not nesting.
      {"brackets in strings", "[\"" + std::string(100000, '[') + "\"]", "[\"]\"," + nested_arrays(morvane::kMaxJsonDepth) + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(morvane::parse_json_bounded(c.at_limit));
    EXPECT_NO_THROW(morvane::parse_json_bounded<OrderedJson>(c.at_limit));
    EXPECT_THROW(morvane::parse_json_bounded(c.beyond), JsonTooDeep);
    EXPECT_THROW(morvane::parse_json_bounded<OrderedJson>(c.beyond), JsonTooDeep);
    // parse_json_or_discarded turns the refusal into a discarded value instead of an exception.
    EXPECT_TRUE(morvane::parse_json_or_discarded(c.beyond).is_discarded());
  }
}

// Two of these texts never close, yet the refusal must still be JsonTooDeep and not a syntax
// error. So the depth has to be refused as brackets open, before the missing closers are seen.
TEST(BoundedJson, HostileDepthsAreRefusedWithAClearText) {
  // Deep enough to overflow the stack of any recursive walk, and unterminated.
  for (const std::string& text : {nested_arrays(100000), std::string(200000, '['), nested_objects(50000)}) {
    try {
      morvane::parse_json_bounded(text);
      // ADD_FAILURE records the failure without leaving the loop, so the OrderedJson check below
      // still runs.
      ADD_FAILURE() << "accepted " << text.size() << " bytes of nesting";
    } catch (const JsonTooDeep& error) {
      EXPECT_STREQ(error.what(), "JSON nested more than 512 levels deep");
    }
    EXPECT_TRUE(morvane::parse_json_or_discarded<OrderedJson>(text).is_discarded());
  }
}

TEST(BoundedJson, OrdinaryTextParsesAsBeforeAndMalformedTextStillFails) {
  const std::string text = R"({"b":[1,2.5,"x",null,true],"a":{"c":{}}})";
  EXPECT_EQ(morvane::parse_json_bounded(text), Json::parse(text));
  // The dump equals the text byte for byte only because OrderedJson keeps "b" before "a" and the
  // text has no spaces.
  EXPECT_EQ(morvane::parse_json_bounded<OrderedJson>(text).dump(), text);
  // Syntax errors still come as Json::parse_error, not as JsonTooDeep.
  EXPECT_THROW(morvane::parse_json_bounded("{\"a\":"), Json::parse_error);
  EXPECT_TRUE(morvane::parse_json_or_discarded("not json").is_discarded());
  // A smaller limit for one caller.
  EXPECT_THROW(morvane::parse_json_bounded("[[[1]]]", nullptr, 2), JsonTooDeep);
  EXPECT_NO_THROW(morvane::parse_json_bounded("[[1]]", nullptr, 2));
}

TEST(BoundedJson, TheTopLevelIdIsKeptEvenWhenTheRestIsRefused) {
  Json id;
  const std::string deep = R"({"type":"invoke","id":7,"args":)" + nested_arrays(20000) + "}";
  // The observer stores the top-level "id" as the parse passes it. So 7 is already kept when
  // "args" is refused later.
  EXPECT_THROW(morvane::parse_json_bounded(deep, morvane::keep_top_level_member("id", id)), JsonTooDeep);
  EXPECT_EQ(id, 7);

  // Only the top level counts, and only a value that is not a container.
  Json nested_id;
  EXPECT_NO_THROW(morvane::parse_json_bounded(R"({"a":{"id":1},"b":[{"id":2}],"id":{"x":3}})",
                                              morvane::keep_top_level_member("id", nested_id)));
  // Each "id" here is either nested or an object, so none is kept and the value stays null.
  EXPECT_TRUE(nested_id.is_null());

  // An id after the refusal is never read.
  Json late_id;
  EXPECT_THROW(morvane::parse_json_bounded(R"({"args":)" + nested_arrays(600) + R"(,"id":9})",
                                           morvane::keep_top_level_member("id", late_id)),
               JsonTooDeep);
  EXPECT_TRUE(late_id.is_null());
}

// Every event with its depth and value, as text.
std::vector<std::string> events_of(const std::string& text, bool nlohmann_callback) {
  std::vector<std::string> events;
  auto record = [&](int depth, Json::parse_event_t event, Json& parsed) {
    events.push_back(std::to_string(depth) + " " + std::to_string(static_cast<int>(event)) + " " + parsed.dump());
    return true;
  };
  if (nlohmann_callback) {
    const Json parsed = Json::parse(text, record);
  } else {
    morvane::parse_json_bounded(text, record);
  }
  return events;
}

TEST(BoundedJson, ObserversSeeTheEventsOfNlohmannsCallback) {
  // The text holds "id" twice and a number at 2^64-1, so events for a repeated key and for the
  // largest unsigned number must match too.
  const std::string text =
      R"({"id":"7","params":{"rows":[{"a":1,"b":[true,null]},{"a":-2.5,"c":{}}],"e":[]},"id":"8","n":18446744073709551615})";
  EXPECT_EQ(events_of(text, false), events_of(text, true));
  EXPECT_EQ(events_of("[[],{},[[1]]]", false), events_of("[[],{},[[1]]]", true));
  EXPECT_EQ(events_of("\"top\"", false), events_of("\"top\"", true));
}

TEST(BoundedJson, MalformedTextFailsAsNlohmannsParseDoes) {
  for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "[1] x", "1e400", "\"\\ud800\"", "[01]", "nul"}) {
    SCOPED_TRACE(text);
    // A zero here means Json::parse did not throw. The ASSERT makes sure each text really is
    // malformed before the bounded parse's error id is compared with it.
    int expected = 0;
    try {
      const Json parsed = Json::parse(text);
    } catch (const Json::exception& error) {
      expected = error.id;
    }
    ASSERT_NE(expected, 0);
    try {
      morvane::parse_json_bounded(text);
      ADD_FAILURE() << "accepted";
    } catch (const Json::exception& error) {
      EXPECT_EQ(error.id, expected) << error.what();
    }
  }
}

// The values in a parsed tree, counted by walking it.
std::size_t values_in(const Json& value) {
  // Counts the value itself plus every value below it: [1,{"a":2}] gives 4.
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const Json& element : value) count += values_in(element);
  }
  return count;
}

TEST(BoundedJson, WorkGrowsLinearlyWithAnArrayOfObjects) {
  // An observer in play: nlohmann's callback parser, which the bounded parse
  // once used, walked the whole enclosing array after each object closed.
  auto work = [](std::size_t objects, std::size_t& values) {
    std::string text = "[";
    for (std::size_t index = 0; index < objects; ++index) {
      text += (index > 0 ? "," : "") + std::string(R"({"id":)") + std::to_string(index) + R"(,"name":"row","tags":[1,2]})";
    }
    text += "]";
    Json parsed;
    Json id;
    const morvane::JsonParseObserver<Json> observer = morvane::keep_top_level_member("id", id);
    morvane::BoundedJsonBuilder<Json> builder(parsed, morvane::kMaxJsonDepth, observer);
    Json::sax_parse(text, &builder);
    EXPECT_EQ(parsed.size(), objects);
    values = values_in(parsed);
    return builder.element_visits();
  };
  std::size_t small_values = 0;
  std::size_t large_values = 0;
  const std::size_t small = work(10000, small_values);
  const std::size_t large = work(100000, large_values);
  // Each value is placed once and each container closed once.
  EXPECT_LE(small, 2 * small_values);
  EXPECT_LE(large, 2 * large_values);
  // Ten times the objects may cost at most ten times the visits, so work must grow linearly.
  EXPECT_LE(large, 10 * small);
}

}  // namespace
}  // namespace json_test
