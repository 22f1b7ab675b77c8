// A listing answer read in place: the items and the rest of the answer as a
// parsed tree would give them, the cut of a page past a tool's bound, and
// text that is no JSON or nests too deeply failing as the parser fails.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "core/errors.h"
#include "core/framework/answer_items.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"

namespace framework_answer_items_test {
namespace {

using morvane::Json;
namespace http = morvane::http;
namespace tk = morvane::toolkit;

std::vector<Json> items_of(tk::AnswerItems& items) {
  std::vector<Json> seen;
  items.for_each([&seen](Json& item) { seen.push_back(item); });
  return seen;
}

// What a parsed tree says of the same text: the path's list and the answer
// with an empty list in its place.
struct TreeView {
  std::vector<Json> items;
  Json rest;
  bool has_list = false;
};
TreeView tree_view(const std::string& text, const std::vector<std::string>& path) {
  TreeView view;
  view.rest = Json::parse(text);
  Json* here = &view.rest;
  for (const auto& key : path) {
    if (key.size() > 2 && key.front() == '[') {
      const std::size_t index = std::stoul(key.substr(1));
      if (!here->is_array() || index >= here->size()) return view;
      here = &(*here)[index];
      continue;
    }
    if (!here->is_object() || !here->contains(key)) return view;
    here = &(*here)[key];
  }
  if (!here->is_array()) return view;
  view.has_list = true;
  for (auto& item : *here) view.items.push_back(item);
  *here = Json::array();
  return view;
}

TEST(AnswerItems, ReadsItemsAndRestAsTheParsedTreeDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> path;
  };
  const std::vector<Case> cases = {
      {"a list beside small members", R"({"data":[{"id":1},{"id":2,"tags":["a"]}],"meta":{"page":{"after":"x"}}})",
       {"data"}},
      {"nested path, side members kept", R"({"took":3,"_shards":{"total":2,"failed":1},"hits":{"total":{"value":2},)"
                                         R"("hits":[{"_id":"a","_source":{"m":"x"}},{"_id":"b"}]},"timed_out":false})",
       {"hits", "hits"}},
      {"the answer is the list", " [1, \"two\", {\"three\": [3]}, null, 4.5e1] ", {}},
      {"blanks everywhere", "{ \"data\" :\n[ {\"a\" : 1} ,\t{ } ] , \"n\" : 2 }", {"data"}},
      {"an empty list", R"({"data":[],"warnings":[{"code":"w"}]})", {"data"}},
      {"a member named twice counts as given last", R"({"data":[1,2,3],"data":[4]})", {"data"}},
      {"a later member that is no list", R"({"data":[1,2],"data":"none"})", {"data"}},
      {"escaped keys and text", R"({"d\u0061ta":[{"k\"ey":"caf\u00e9 \ud83d\ude00"}],"x":"\u00e9"})", {"data"}},
      {"the path leads to no list", R"({"data":{"items":[1]}})", {"data"}},
      {"the path is missing", R"({"other":[1]})", {"data"}},
      {"the answer is no object", R"("text")", {"data"}},
      {"text outside ASCII unescaped", "{\"data\":[\"h\xc3\xa9\"],\"\xc3\xa9\":1}", {"data"}},
      {"an item of a list on the way", R"({"data":{"results":[{"q":"A","rows":[{"r":1},{"r":2}]},{"rows":[3]}]}})",
       {"data", "results", "[0]", "rows"}},
      {"a later item of a list on the way", R"({"results":[{"rows":[1]},{"q":"B","rows":[2,3]},4]})",
       {"results", "[1]", "rows"}},
      {"an item past the list's end", R"({"results":[{"rows":[1]}]})", {"results", "[1]", "rows"}},
      {"an empty list on the way", R"({"results":[]})", {"results", "[0]", "rows"}},
      {"no list where an item is asked", R"({"results":{"rows":[1]}})", {"results", "[0]", "rows"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TreeView expected = tree_view(c.text, c.path);
    auto read = tk::read_answer_items(c.text, {c.path});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->has_list(), expected.has_list);
    EXPECT_EQ(read->rest(), expected.rest);
    EXPECT_EQ(read->listed(), expected.items.size());
    EXPECT_EQ(read->size(), expected.items.size());
    EXPECT_EQ(items_of(*read), expected.items);
    EXPECT_TRUE(items_of(*read).empty()) << "the items are read once";
  }
}

TEST(AnswerItems, APagePastTheBoundKeepsItsFirstItemsAndCountsTheRest) {
  auto read = tk::read_answer_items(R"({"data":[{"n":0},{"n":1},{"n":2},{"n":3},{"n":4}],"total":5})", {{"data"}, 2});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->listed(), 5u);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->unread(), 3u);
  EXPECT_EQ(items_of(*read), (std::vector<Json>{{{"n", 0}}, {{"n", 1}}}));
  EXPECT_EQ(tk::items_cut_text(read->size(), read->listed(), "logs"),
            "the answer listed 5 logs; the first 2 are returned");

  // An answer given as a tree is cut the same way.
  auto tree = tk::AnswerItems::of_tree(Json::parse(R"({"data":[1,2,3]})"), {{"data"}, 1});
  EXPECT_EQ(tree.rest(), Json::parse(R"({"data":[]})"));
  EXPECT_EQ(tree.unread(), 2u);
  EXPECT_EQ(tree.take_list(), Json::array({1}));
}

TEST(AnswerItems, TextThatIsNoJsonOrNestsTooDeeplyFailsInTheParsersWords) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // {"data": [ item ]}: the object and the list are two levels, so an item
  // may open kMaxJsonDepth - 2 more.
  const int item_levels = static_cast<int>(morvane::kMaxJsonDepth) - 2;
  const std::vector<std::string> refused = {
      R"({"data":[1,2)",                                  // cut off
      R"({"data":[1,2]} trailing)",                      // text after the answer
      R"({"data":[1,,2]})",                              // no item between commas
      "{\"data\":[\"\xff\"]}",                           // not UTF-8
      R"({"data":[01]})",                                // a number JSON has not
      "{\"data\":[" + nested(item_levels + 1) + "]}",    // an item too deep
      "{\"meta\":" + nested(item_levels + 2) + ",\"data\":[]}",  // a side member too deep
      "",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto parsed = http::parse_json(text);
    ASSERT_FALSE(parsed);
    const auto read = tk::read_answer_items(text, {{"data"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), parsed.error());
  }
  // Exactly as deep as the parser allows is read.
  const std::string deepest = "{\"data\":[" + nested(item_levels) + "]}";
  ASSERT_TRUE(http::parse_json(deepest));
  auto read = tk::read_answer_items(deepest, {{"data"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 1u);
  EXPECT_EQ(items_of(*read).at(0), Json::parse(nested(item_levels)));
}

TEST(AnswerItems, AVendorsListingAnswerFailsAsEveryVendorAnswerDoes) {
  const auto response = [](long status, std::string body) {
    http::Response answered;
    answered.status = status;
    answered.body = std::move(body);
    answered.headers = {{"Content-Type", "application/json"}};
    return answered;
  };
  const auto failure = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const tk::ToolkitError& error) {
      return std::string(error.what());
    }
    return std::string("no failure");
  };
  const tk::ItemsShape shape{{"data"}};
  const std::vector<http::Response> answers = {
      response(500, R"({"errors":["down"]})"), response(200, "<html>proxy</html>"), response(200, ""),
      response(200, R"({"data":[1,)"),         response(200, R"({"data":{"a":1}})"), response(200, R"({"errors":["x"]})"),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body);
    const std::string expected = failure([&] {
      tk::vendor_answer_or_throw(answer, "Datadog", "a list of logs", tk::object_with_list("data"));
    });
    ASSERT_NE(expected, "no failure");
    EXPECT_EQ(failure([&] {
                http::Response taken = answer;
                tk::vendor_items_or_throw(std::move(taken), "Datadog", "a list of logs", shape);
              }),
              expected);
  }
  // A shape check of the rest refuses what it does not accept.
  EXPECT_NE(failure([&] {
              tk::vendor_items_or_throw(response(200, R"({"data":[]})"), "Datadog", "a list of logs", shape,
                                        [](const Json& rest) { return rest.contains("meta"); });
            }),
            "no failure");

  auto items = tk::vendor_items_or_throw(response(201, R"({"data":[{"id":"a"}],"meta":{"warnings":[{"code":"w"}]}})"),
                                         "Datadog", "a list of logs", shape, nullptr, {200, 201});
  EXPECT_EQ(items.rest()["meta"]["warnings"][0]["code"], "w");
  EXPECT_EQ(items_of(items), (std::vector<Json>{{{"id", "a"}}}));

  // An answer of another shape, without a shape check, is read whole.
  auto whole = tk::vendor_items_or_whole(response(200, R"({"data":{"a":1}})"), "Datadog", "a list of logs", shape);
  EXPECT_FALSE(whole.has_list());
  EXPECT_EQ(whole.rest(), Json::parse(R"({"data":{"a":1}})"));

  // Of several places, the first that lists the items is read; the copy
  // of them the answer holds beside is left out, read in place or whole.
  const std::vector<tk::ItemsShape> places = {{{"facets"}, 9, {{"rows"}}}, {{"rows"}, 9, {{"raw"}}}};
  const std::string listed = R"({"rows":[{"n":1},{"n":2}],"raw":{"rows":[{"n":1},{"n":2}]},"total":2})";
  // The second opens with a byte-order mark: read whole by the parser.
  for (const std::string& body : {listed, "\xef\xbb\xbf" + listed}) {
    SCOPED_TRACE(body);
    std::size_t read = 0;
    http::Response answer = response(200, body);
    auto rows = tk::vendor_items_or_whole(std::move(answer), "New Relic", "an answer", places, read);
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(rows.rest(), Json::parse(R"({"rows":[],"total":2})"));
    EXPECT_EQ(items_of(rows), (std::vector<Json>{{{"n", 1}}, {{"n", 2}}}));
  }
  std::size_t read = 0;
  auto none = tk::vendor_items_or_whole(response(200, R"({"raw":[1],"rows":null})"), "New Relic", "an answer", places,
                                        read);
  EXPECT_EQ(read, places.size());
  EXPECT_EQ(none.rest(), Json::parse(R"({"rows":null})"));
}

TEST(AnswerItems, RowsWrittenAsTextAreReadBackOneByOne) {
  std::vector<Json> seen;
  tk::for_each_json_item(R"([{"columns": [{"name": "a", "value": "1"}]}, {}])",
                         [&seen](Json& item) { seen.push_back(item); });
  EXPECT_EQ(seen, (std::vector<Json>{Json::parse(R"({"columns":[{"name":"a","value":"1"}]})"), Json::object()}));
  EXPECT_THROW(tk::for_each_json_item(R"({"a": 1})", [](Json&) {}), tk::ToolkitError);
  EXPECT_THROW(tk::for_each_json_item("[1,", [](Json&) {}), tk::ToolkitError);
}

// What the worker writes for the body of a result made with it whole.
std::string body_as_converted(const Json& body) {
  tk::ApiResponseSpec spec;
  spec.request_method = "GET";
  spec.request_url = "https://vendor.test/api";
  spec.response_body = body;
  auto result = tk::api_response_result(tk::Source::UNKNOWN, spec);
  std::string text;
  tk::append_json_text_form(text, tk::proto_to_dict(&result)["api_response"]["response_body"]);
  return text;
}

std::string as_text(const tk::JsonTextBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AnswerItems, ABodyWrittenAsTextReadsAsTheConvertedBody) {
  Json deep = Json::array();
  for (int level = 0; level < 30; ++level) deep = Json{{"in", deep}};
  const std::vector<Json> bodies = {
      Json::parse(R"({"count": 12, "big": 12345678901234567890, "ratio": 0.25, "neg": -3, "ok": true, "none": null,
                      "items": [{"id": 1, "name": "caf\u00e9"}, [2, "x"]], "": {}})"),
      Json::parse(R"([{"sha": "abc", "n": 1}, {"sha": "def", "n": 2}])"),
      Json("just text"),
      Json(7),
      Json{{"bad", std::string("\xff\xfeok")}, {std::string("k\xff"), 1}},
      Json{{"deep", deep}},
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(as_text(tk::api_body_text(body)), body_as_converted(body)) << body.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // Read in place, its items shaped and some left out, as the same body
  // made whole with those items.
  const std::string answer = R"({"meta": {"total": 3, "next": null}, "data": {"alerts": [
      {"id": 1, "state": "firing"}, {"id": 2, "state": "ok"}, {"id": 3, "state": "firing", "deep": )" +
                             deep.dump() + "}]}}";
  const tk::ItemsShape shape{{"data", "alerts"}};
  auto items = tk::read_answer_items(answer, shape);
  ASSERT_TRUE(items);
  const auto firing = [](Json& alert) {
    alert["seen"] = true;
    return alert["state"] == "firing";
  };
  Json whole = Json::parse(answer);
  Json kept = Json::array();
  for (auto& alert : whole["data"]["alerts"]) {
    if (firing(alert)) kept.push_back(alert);
  }
  whole["data"]["alerts"] = kept;
  EXPECT_EQ(as_text(tk::api_body_text(*items, shape, firing)), body_as_converted(whole));

  // A list whose place passes through an item of another list, and the
  // items of several answers one after another in one list.
  const std::string rows = R"({"data": {"results": [{"q": "A", "rows": [{"n": 1}, {"n": 2}, {"n": 3}]}, {"q": "B"}]}})";
  const tk::ItemsShape through{{"data", "results", "[0]", "rows"}, 2};
  auto first_rows = tk::read_answer_items(rows, through);
  ASSERT_TRUE(first_rows);
  EXPECT_EQ(first_rows->listed(), 3u);
  Json cut = Json::parse(rows);
  cut["data"]["results"][0]["rows"] = Json::parse(R"([{"n": 1}, {"n": 2}])");
  EXPECT_EQ(as_text(tk::api_body_text(*first_rows, through)), body_as_converted(cut));
  std::vector<tk::AnswerItems> parts;
  for (const char* part : {R"({"results": [1, 2]})", R"({"results": []})", R"({"results": [{"x": 3}]})"}) {
    auto read = tk::read_answer_items(part, {{"results"}});
    ASSERT_TRUE(read);
    parts.push_back(std::move(*read));
  }
  EXPECT_EQ(as_text(tk::api_body_text(std::span(parts), Json{{"logs", Json::array()}, {"count", 3}}, {"logs"})),
            body_as_converted(Json::parse(R"({"count": 3, "logs": [1, 2, {"x": 3}]})")));

  // An answer that is the list itself reads as {"data": [...]}.
  const tk::ItemsShape bare{{}};
  auto listed = tk::read_answer_items(R"([{"sha": "a"}, {"sha": "b"}])", bare);
  ASSERT_TRUE(listed);
  EXPECT_EQ(as_text(tk::api_body_text(*listed, bare)), body_as_converted(Json::parse(R"([{"sha": "a"}, {"sha": "b"}])")));

  // Folded back, the result holds the body it stands for.
  tk::ApiResponseSpec spec;
  spec.request_method = "GET";
  spec.request_url = "https://vendor.test/api";
  tk::TaskOutcome outcome = tk::TaskOutcome::one(tk::api_response_result(tk::Source::UNKNOWN, spec),
                                                 tk::api_body_text(Json{{"n", 1}}));
  tk::fold_bulk_texts(outcome);
  EXPECT_TRUE(outcome.bulk_texts.empty());
  EXPECT_EQ(tk::proto_to_dict(&outcome.results[0])["api_response"]["response_body"], (Json{{"n", 1.0}}));
}

// What the worker writes for the series of a result made with them whole.
std::string series_as_converted(const std::vector<tk::Series>& series) {
  auto result = tk::timeseries_result(tk::Source::UNKNOWN, "cpu", "", series);
  std::string text;
  tk::append_json_text_form(text, tk::proto_to_dict(&result)["timeseries"]["labeled_metric_timeseries"]);
  return text;
}

TEST(TimeseriesText, SeriesWrittenAsTextReadAsTheConvertedSeries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<int64_t, double>> many;
  for (int64_t at = 0; at < 5000; ++at) many.emplace_back(at * 1000, static_cast<double>(at % 7) / 4);
  const std::vector<std::vector<tk::Series>> cases = {
      // Points of every kind of number, a timestamp of 0 and a negative one.
      {{{{"resource", "vm-1"}, {"region", "west"}},
        "Percent",
        {{1700000000000, 12.0}, {0, 0.25}, {-5, -3.0}, {1, 1e20}, {2, 1e15}, {3, 999999999999999.0}, {4, 0.1},
         {5, -0.0}, {6, 0.0}, {7, 1.0 / 3.0}, {8, 123456789012345680.0}, {9, 5e-324}, {10, nan}, {11, inf},
         {12, -inf}}}},
      // A series without points, labels or unit; one with a unit alone; text
      // that is not UTF-8 in a label; several series.
      {{{}, std::nullopt, {}},
       {{}, "", {{1, 2.5}}},
       {{{"na\xffme", std::string("caf\xc3\xa9")}, {"", ""}}, std::nullopt, {}},
       {{{"a", "b"}}, "ms", {{1, 1}, {2, 2}}}},
      // Text of several pieces, a label longer than a piece among them.
      {{{{"long", std::string(100'000, 'x')}}, "ms", many}, {{{"a", "b"}}, std::nullopt, many}},
  };
  for (const auto& series : cases) {
    tk::TimeseriesText written;
    for (const auto& one : series) written.add(one);
    EXPECT_EQ(written.count(), series.size());
    EXPECT_EQ(as_text(written.take()), series_as_converted(series));
  }
  // Begun and written point by point, as a reader of an answer does.
  tk::TimeseriesText streamed;
  streamed.begin({{"metric", "cpu"}}, "Percent");
  for (int64_t at = 1; at <= 3; ++at) streamed.point(at * 60000, static_cast<double>(at) / 2);
  streamed.begin({}, std::nullopt);
  EXPECT_EQ(as_text(streamed.take()),
            series_as_converted({{{{"metric", "cpu"}}, "Percent", {{60000, 0.5}, {120000, 1}, {180000, 1.5}}},
                                 {{}, std::nullopt, {}}}));
  // Nothing written is no text: the result keeps no series.
  EXPECT_TRUE(tk::TimeseriesText().take().empty());

  // Folded back, the result holds the series it stands for.
  const std::vector<tk::Series> series = cases[0];
  tk::TimeseriesText text;
  for (const auto& one : series) text.add(one);
  tk::TaskOutcome outcome = tk::TaskOutcome::one(tk::timeseries_result(tk::Source::UNKNOWN, "cpu", "", {}), text.take());
  tk::fold_bulk_texts(outcome);
  EXPECT_TRUE(outcome.bulk_texts.empty());
  const auto whole = tk::timeseries_result(tk::Source::UNKNOWN, "cpu", "", series);
  // (As its JSON reads: -0.0 is written as 0, as the converted result reads it.)
  EXPECT_EQ(tk::proto_to_dict(&outcome.results[0]), tk::proto_to_dict(&whole));
  tk::PlaybookTaskResult broken = tk::timeseries_result(tk::Source::UNKNOWN, "cpu", "", {});
  const std::string not_series = "[{\"datapoints\": 1}]";
  EXPECT_THROW(tk::add_bulk_from_text(broken, tk::JsonTextBytes(not_series.begin(), not_series.end())),
               tk::ToolkitError);
}

// A table's rows are held to the most rows and to what they cost; the text
// of a row whose escapes make it longer than its count is held by its text.
// The first row refused ends the table, and the cut is told beside the rest
// of the result's metadata.
TEST(BoundedTableRows, KeepsRowsWithinBothBoundsAndTellsTheCut) {
  const tk::Row plain = {{"name", "ab", std::nullopt}};
  const std::size_t plain_cost = tk::table_row_cost(plain);
  EXPECT_EQ(plain_cost, tk::TableBounds::kRowCost + tk::TableBounds::kCellCost + 4 + 2);
  // Each control character is written as \u00XX: six bytes for its one.
  const tk::Row escaped = {{"name", std::string(200, '\x01'), std::nullopt}};
  struct Case {
    const char* what;
    tk::TableBounds bounds;
    std::vector<tk::Row> offered;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"within both", {3, 3 * plain_cost}, {plain, plain, plain}, 3},
      {"past the most rows", {2, 1 << 20}, {plain, plain, plain}, 2},
      {"past the cost by a byte", {3, 2 * plain_cost + plain_cost - 1}, {plain, plain, plain}, 2},
      {"a refused row ends the table", {5, plain_cost + 10}, {plain, escaped, plain}, 1},
      {"escapes held by the text", {5, 1000}, {escaped}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tk::BoundedTableRows rows(c.bounds);
    for (const auto& row : c.offered) rows.add(row);
    EXPECT_EQ(rows.count(), c.kept);
    EXPECT_EQ(rows.full(), c.kept < c.offered.size());
    auto result = tk::table_result(tk::Source::UNKNOWN, {});
    tk::set_metadata(result, {{"link", "https://vendor.test/q"}});
    rows.tell_cut(result, c.offered.size(), "rows");
    const Json metadata = tk::proto_to_dict(&result)["metadata"];
    EXPECT_EQ(metadata["link"], "https://vendor.test/q");
    if (c.kept == c.offered.size()) {
      EXPECT_FALSE(metadata.contains("cut")) << metadata.dump();
    } else {
      EXPECT_EQ(metadata["cut"], "the answer listed " + std::to_string(c.offered.size()) + " rows; the first " +
                                     std::to_string(c.kept) + " are returned");
    }
    const auto text = rows.take();
    const Json taken = c.kept == 0 ? Json::array() : Json::parse(std::string(text.begin(), text.end()));
    ASSERT_EQ(taken.size(), c.kept);
    for (const auto& row : taken) EXPECT_EQ(row["columns"][0]["value"], "ab");
  }
}

}  // namespace
}  // namespace framework_answer_items_test
