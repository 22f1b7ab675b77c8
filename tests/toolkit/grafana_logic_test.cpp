// The Grafana family's pieces that need no server: variables text, template
// variables, variable queries, frames and links.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "families/grafana/frames.h"
#include "families/grafana/links.h"
#include "families/grafana/object_text.h"
#include "families/grafana/template_variables.h"
#include "families/grafana/variable_queries.h"

#ifndef MORVANE_GRAFANA_FIXTURES
#error "MORVANE_GRAFANA_FIXTURES must name tests/toolkit/fixtures/grafana"
#endif

namespace grafana_logic_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit::grafana;
using morvane::toolkit::Series;

// Reads a fixture file from the directory that MORVANE_GRAFANA_FIXTURES names and parses it whole.
// Nothing checks that the file opened, so a missing file reaches Json::parse as empty text and the
// test fails there.
Json fixture(const std::string& name) {
  std::ifstream in(std::string(MORVANE_GRAFANA_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Builds a half-open window: time_geq is the inclusive start and time_lt the exclusive end, both
// in seconds. The builtins test below reads them that way, since window(1000, 4600) yields __from
// "1000000" in milliseconds.
core::protos::TimeRange window(uint64_t from, uint64_t to) {
  core::protos::TimeRange range;
  range.set_time_geq(from);
  range.set_time_lt(to);
  return range;
}

// Each case must parse to exactly the Json given. The texts mix Python-style literals (single
// quotes, True, None, a tuple, a trailing comma, an escaped quote) with plain JSON, and the third
// checks that a call-like string inside quotes stays plain text.
TEST(GrafanaVariablesText, ReadsLiteralsAndJsonWithoutEvaluating) {
  struct Case {
    std::string text;
    Json expected;
  };
  const std::vector<Case> cases = {
      {R"({'ns': 'a,b', "n": 3, 'ok': True, 'none': None, 'l': [1, 2.5, ('x', 'y')], 'd': {'k': 'it\'s'},})",
       Json{{"ns", "a,b"}, {"n", 3}, {"ok", true}, {"none", nullptr}, {"l", {1, 2.5, {"x", "y"}}}, {"d", {{"k", "it's"}}}}},
      {R"({"env": "prod", "on": false})", Json{{"env", "prod"}, {"on", false}}},
      {"  {'x': '__import__(\"os\")'}  ", Json{{"x", "__import__(\"os\")"}}},
      {R"(["a", "b"])", Json{"a", "b"}},
  };
  for (const auto& c : cases) {
    // The result is truthy and holds the value on success; otherwise error() holds the message the
    // assertion prints.
    auto read = read_variables_text(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Each of these must fail outright rather than yield a partial value: a bare call outside
  // quotes, an unclosed brace, a missing colon, a bare word and a broken nested list.
  for (const std::string bad : {"{'a': open('x')}", "{'a': 1", "{'a' 1}", "not json", "{1: [}"}) {
    EXPECT_FALSE(read_variables_text(bad)) << bad;
  }
  // Two hundred nested lists must be refused, so parse_object_literal has a depth limit below 200.
  EXPECT_FALSE(parse_object_literal(std::string(200, '[') + std::string(200, ']')));
  // The quoted value alone is kMaxObjectTextBytes long, so with its braces and quotes the text
  // passes the size limit and must be refused.
  EXPECT_FALSE(read_variables_text("{'a': '" + std::string(kMaxObjectTextBytes, 'x') + "'}"));
}

// Each tuple is (window length in seconds, __interval, __rate_interval). A length equal to a
// boundary stays in the lower bucket: 300 s gives 5s/15s, but 301 s already gives 30s/1m; likewise
// 3600 versus 3601 and 86400 versus 86401.
TEST(GrafanaTemplateVariables, BuiltinsFollowTheWindowLength) {
  const std::vector<std::tuple<uint64_t, std::string, std::string>> cases = {
      {300, "5s", "15s"},   {301, "30s", "1m"},  {1800, "30s", "1m"},   {3600, "1m", "2m"},
      {3601, "2m", "5m"},   {21600, "2m", "5m"}, {86400, "5m", "10m"},  {86401, "10m", "20m"},
  };
  for (const auto& [seconds, interval, rate] : cases) {
    const Json builtins = builtin_variables(window(1000, 1000 + seconds));
    EXPECT_EQ(builtins["__interval"], interval) << seconds;
    EXPECT_EQ(builtins["__rate_interval"], rate) << seconds;
    // __range is the raw window length in whole seconds with an "s" suffix, whatever the bucket.
    EXPECT_EQ(builtins["__range"], std::to_string(seconds) + "s");
  }
  // __from and __to are millisecond strings: 1000 s becomes "1000000" and 4600 s becomes
  // "4600000".
  const Json builtins = builtin_variables(window(1000, 4600));
  EXPECT_EQ(builtins["__from"], "1000000");
  EXPECT_EQ(builtins["__to"], "4600000");
}

TEST(GrafanaTemplateVariables, ReplacesBothFormsAndTurnsListsIntoRegexMatchers) {
  // Each variable has a different shape: ns is a two-element list, job a scalar, empty a null and
  // one a one-element list. Each case below shows how one of these shapes is rendered.
  const Json variables = {{"ns", {"a", "b"}}, {"job", "api"}, {"empty", nullptr}, {"one", {"x"}}};
  struct Case {
    std::string text, expected;
  };
  // A multi-value list turns = into =~ and != into !~, joining its values with "|". ${ns:csv}
  // inside =~ keeps the operator. $jobs and $job_x are different names and stay as they are. A
  // null becomes empty, a one-element list stays an equality, and unknown names keep their text.
  const std::vector<Case> cases = {
      {R"(up{namespace="$ns"})", R"(up{namespace=~"a|b"})"},
      {R"(up{namespace!="${ns}"})", R"(up{namespace!~"a|b"})"},
      {R"(up{namespace=~"${ns:csv}", job="$job"})", R"(up{namespace=~"a|b", job="api"})"},
      {R"(up{job="${job:regex}"} $jobs $job_x $job)", R"(up{job="api"} $jobs $job_x api)"},
      {R"(up{job="$empty"})", R"(up{job=""})"},
      {R"(up{pod="$one"})", R"(up{pod="x"})"},
      {R"(up{job="$unknown", x="${other:text}"})", R"(up{job="$unknown", x="${other:text}"})"},
      // A "|" that no list brought stays an equality.
      {R"(up{job="a|b"} + up{j="$job"})", R"(up{job="a|b"} + up{j="api"})"},
  };
  for (const auto& c : cases) {
    // Only the rewritten text is compared here; the list of unresolved names is checked just
    // below.
    EXPECT_EQ(resolve_variables(c.text, variables).text, c.expected) << c.text;
  }
  // unknown lists unresolved references in order of appearance and keeps a format suffix as part
  // of the name, as in "other:text".
  EXPECT_EQ(resolve_variables(R"(up{job="$unknown", x="${other:text}"})", variables).unknown,
            (std::vector<std::string>{"unknown", "other:text"}));
  // The window's builtins are merged with the given variables. A 3600 s window gives
  // __rate_interval 2m, matching the table above.
  EXPECT_EQ(resolve_template_variables("rate(x[$__rate_interval]) $ns", Json{{"ns", "web"}}, window(0, 3600)),
            "rate(x[2m]) web");
  // Each name comes back once, in sorted order, with any format suffix dropped. "$b" and "${b}"
  // collapse into a single "b".
  EXPECT_EQ(referenced_variables("$b ${a:csv} ${b} $__interval"),
            (std::vector<std::string>{"__interval", "a", "b"}));
}

TEST(GrafanaVariableQueries, ParsesTheQueryForms) {
  // The selector may hold commas inside quotes, and those must not split the arguments.
  // Surrounding spaces are trimmed before parsing.
  auto both = parse_label_values(R"( label_values(up{job="a,b", ns=~"$ns"}, instance) )");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->selector, R"(up{job="a,b", ns=~"$ns"})");
  EXPECT_EQ(both->label, "instance");
  auto label_only = parse_label_values("label_values(namespace)");
  ASSERT_TRUE(label_only);
  EXPECT_EQ(label_only->selector, "");
  EXPECT_EQ(label_only->label, "namespace");
  // An empty argument list and a plain expression both fail to parse as label_values.
  EXPECT_FALSE(parse_label_values("label_values()"));
  EXPECT_FALSE(parse_label_values("up"));
  EXPECT_TRUE(is_metrics_query("metrics(http_.*)"));
  // query_result(...) is unwrapped to its inner expression; any other text comes back unchanged.
  EXPECT_EQ(unwrap_query_result("query_result(topk(3, up))"), "topk(3, up)");
  EXPECT_EQ(unwrap_query_result("up"), "up");
}

TEST(GrafanaVariableQueries, BuildsMatchFiltersFromResolvedValues) {
  // VariableValues maps names to value lists that are already resolved; "none" resolves to no
  // values at all.
  const VariableValues values = {{"namespace", {"a", "b"}}, {"pod", {"web.1"}}, {"none", {}}};
  struct Case {
    std::string selector, expected;
  };
  // A matcher on a variable becomes a regex over its escaped values joined by "|", so "web.1"
  // becomes "web\.1". An empty or absent variable becomes the match-all ".*". A variable embedded
  // in a longer value is wrapped in parentheses, and spacing around operators is kept.
  const std::vector<Case> cases = {
      {R"({namespace="$namespace"})", R"({namespace=~"a|b"})"},
      {R"(up{namespace != "${namespace}", pod=~"$pod"})", R"(up{namespace !~ "a|b", pod=~"web\.1"})"},
      {R"(up{job="$none", zone="$later"})", R"(up{job=~".*", zone=~".*"})"},
      {R"(up{svc="api-$pod"})", R"x(up{svc="api-(web\.1)"})x"},
  };
  for (const auto& c : cases) {
    auto filter = build_match_filter(c.selector, values);
    ASSERT_TRUE(filter) << c.selector;
    EXPECT_EQ(*filter, c.expected) << c.selector;
  }
  // With no values at all, every variable matcher widens to ".*", while literal matchers such as
  // job="api" stay equalities.
  EXPECT_EQ(*build_match_filter(R"(up{ns="$ns", job="api"})", {}), R"(up{ns=~".*", job="api"})");
  // Each regex metacharacter is escaped with a backslash, and so is the backslash itself.
  EXPECT_EQ(escape_regex_value(R"(a.b*c\d(e)|[f]{g}^$+?)"), R"(a\.b\*c\\d\(e\)\|\[f\]\{g\}\^\$\+\?)");
  // A list of 200 values is refused: build_match_filter returns nothing instead of a filter
  // string.
  EXPECT_FALSE(build_match_filter(R"({pod="$many"})", {{"many", std::vector<std::string>(200, "pod-name")}}));
  // The variable matchers become match-alls without any values. An embedded "$y" is replaced by
  // ".*" in place, and its "=" operator is kept.
  EXPECT_EQ(wildcard_selector(R"(up{ns="$ns", job!="$job", x="a-$y"})"), R"(up{ns=~".*", job!~".*", x="a-.*"})");
}

TEST(GrafanaVariableQueries, ReadsValuesFromInstantQueryResults) {
  const Json metric = {{"__name__", "kube_pod_info"}, {"namespace", "shop"}, {"pod", "web-1"}};
  // The labels are rendered in selector form, in the order the Json object holds them.
  EXPECT_EQ(labels_text(metric), R"({__name__="kube_pod_info", namespace="shop", pod="web-1"})");
  // A regex between slashes returns its first capture group, and one without slashes returns the
  // whole match. No match gives nullopt.
  EXPECT_EQ(query_result_value(metric, "/pod=\"([^\"]+)\"/"), "web-1");
  EXPECT_EQ(query_result_value(metric, "namespace=\"\\w+\""), "namespace=\"shop\"");
  EXPECT_EQ(query_result_value(metric, "/nomatch(x)/"), std::nullopt);
  // With an empty regex, the value depends on the metric's shape. Here __name__ plus one label
  // gives that label's value, __name__ plus several labels gives the name, and labels without
  // __name__ give the whole labels text.
  EXPECT_EQ(query_result_value(Json{{"__name__", "up"}, {"job", "api"}}, ""), "api");
  EXPECT_EQ(query_result_value(metric, ""), "kube_pod_info");
  EXPECT_EQ(query_result_value(Json{{"a", "1"}, {"b", "2"}}, ""), R"({a="1", b="2"})");
}

TEST(GrafanaFrames, GroupsPrometheusSeriesDropsNullsAndSortsPoints) {
  // The PanelRef fields reappear in each series' labels as panel_id, panel_title and
  // original_expr. The empty third field is the panel type, and with it the result is read as a
  // time series rather than a table.
  const auto results = parse_frames(fixture("ds_query_prometheus.json"),
                                    {{"A", PanelRef{"prometheus_query", "rate(x[5m])", "", "rate(x[5m])"}}});
  ASSERT_EQ(results.size(), 1u);
  const auto& result = results[0];
  EXPECT_FALSE(result.is_table);
  EXPECT_EQ(result.metric_name, "rate(x[5m])");
  ASSERT_EQ(result.series.size(), 2u);
  const Series& first = result.series[0];
  // Points are (milliseconds, value) pairs. The fixture's nulls are dropped and the rest sorted by
  // time, which leaves two points.
  EXPECT_EQ(first.datapoints, (std::vector<std::pair<int64_t, double>>{{1765670400000, 0.5}, {1765670520000, 0.75}}));
  // Labels come in a fixed order: the panel fields and ref_id first, then series_name, then the
  // series' own labels.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"panel_id", "prometheus_query"}, {"panel_title", "rate(x[5m])"}, {"ref_id", "A"},
      {"original_expr", "rate(x[5m])"}, {"series_name", "http_requests_total"},
      {"instance", "api-1:9090"},      {"job", "api"}};
  EXPECT_EQ(first.labels, labels);
  EXPECT_EQ(result.series[1].datapoints.size(), 2u);
}

TEST(GrafanaFrames, ReadsTimeSeriesTablesAndStatsByPanelType) {
  // The fourth field, the panel type, decides how each frame is read: a timeseries panel gives
  // series, a table panel gives rows, and a stat panel gives a one-row table.
  const PanelRefs refs = {{"A", {"1", "Pods", "timeseries", "up"}},
                          {"B", {"2", "Errors", "table", "topk(5, errors_total)"}},
                          {"C", {"3", "Ratio", "stat", "sum(x)"}},
                          {"D", {"4", "Empty", "timeseries", "none"}},
                          {"Z", {"9", "Unanswered", "timeseries", "z"}}};
  const auto results = parse_frames(fixture("ds_query_dashboard.json"), refs);
  // Only three of the five references produce a result, and they are read below in the order A, B,
  // C.
  ASSERT_EQ(results.size(), 3u);

  // Grouped by the pod label, each series sorted by time.
  ASSERT_EQ(results[0].series.size(), 2u);
  EXPECT_EQ(results[0].series[0].labels.back(), (std::pair<std::string, std::string>{"pod", "web-1"}));
  EXPECT_EQ(results[0].series[0].datapoints,
            (std::vector<std::pair<int64_t, double>>{{1765670400000, 2}, {1765670460000, 3}}));

  const auto& table = results[1].table;
  EXPECT_TRUE(results[1].is_table);
  // raw_query carries the expression behind a "Query Ref: " prefix.
  EXPECT_EQ(table.raw_query, "Query Ref: topk(5, errors_total)");
  EXPECT_EQ(table.total_count, 2u);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[1][0].value, "search");
  EXPECT_EQ(table.rows[1][1].value, "4");
  EXPECT_EQ(table.rows[1][2].name, "owner");
  EXPECT_EQ(table.rows[1][2].type, "string");
  // A cell with no value in this row still carries its column's name and type, with an empty
  // value.
  EXPECT_EQ(table.rows[1][2].value, "");

  const auto& stat = results[2].table;
  // The stat value passes through format_stat_value, so the fixture's number prints as "12.5".
  ASSERT_EQ(stat.rows.size(), 1u);
  ASSERT_EQ(stat.rows[0].size(), 3u);
  EXPECT_EQ(stat.rows[0][1].name, "Value");
  EXPECT_EQ(stat.rows[0][1].value, "12.5");
  EXPECT_EQ(stat.rows[0][2].value, "3");
}

TEST(GrafanaFrames, FormatsStatValues) {
  // Numbers are rounded to at most two decimals and lose trailing zeros: 2.345 gives "2.35", 0.004
  // gives "0" and 3.0 gives "3". Strings pass through unchanged, and a null gives "".
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::parse("12.50"), "12.5"}, {Json::parse("3.0"), "3"},  {Json::parse("0.004"), "0"},
      {Json::parse("2.345"), "2.35"}, {Json::parse("120"), "120"}, {Json::parse("-1.10"), "-1.1"},
      {Json("up"), "up"},             {Json(), ""}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_stat_value(value), text) << value;
}

TEST(GrafanaFrames, ReadsLokiLinesAndTheirTimes) {
  const auto entries = parse_loki_frames(fixture("ds_query_loki.json"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].line, "payment failed: card declined");
  EXPECT_EQ(entries[0].labels, (Json{{"app", "checkout"}, {"level", "error"}}));
  // ts_ns is kept as a string, so nanosecond times never pass through a double.
  EXPECT_EQ(entries[0].ts_ns, "1765670400123000000");
  EXPECT_EQ(entries[1].id, "1765670401000000000_b2");
  EXPECT_EQ(format_log_time(entries[0].timestamp), "2025-12-14 00:00:00 UTC");
  // A string time passes through unchanged. A number too large to be a calendar time is printed in
  // numeric form rather than causing a failure.
  EXPECT_EQ(format_log_time(Json("yesterday")), "yesterday");
  EXPECT_EQ(format_log_time(Json(1e300)), "1e+300");
  // A frame whose schema is not an object yields no entries.
  EXPECT_TRUE(parse_loki_frames(Json{{"results", {{"A", {{"frames", {{{"schema", 1}}}}}}}}}).empty());
}

// The answer read as it is parsed gives the lines and the failure that the
// parsed tree gives, whatever the order and shape of its members.
TEST(GrafanaFrames, ReadingLokiLinesAsTheTextIsParsedAgreesWithTheTree) {
  // The columns differ in length (Time has three entries, id has one), and the second labels value
  // is a plain string. The streaming reader must therefore handle ragged columns and wrong types
  // the same way the tree walker does.
  const std::string fields =
      R"("fields":[{"name":"labels"},{"name":"Time"},{"name":"Line"},{"name":"tsNs"},{"name":"id"}])";
  const std::string values =
      R"("values":[[{"app":"a\"b","n":{"deep":[1,2.50,null,true]}},"not labels"],[1765670400123,1.5e12,7],)"
      R"(["caf\u00e9 \ud83d\ude00 \n tab\t","x"],["1","2"],["i1"]])";
  const std::string frame = "{\"schema\":{" + fields + "},\"data\":{" + values + "}}";
  // Each case is valid JSON that is read two ways: streamed from the text, and walked as a parsed
  // tree. The cases vary member order, duplicate keys, items that are not frames, other reference
  // ids and the shape of errors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the usual order", R"({"results":{"A":{"status":200,"frames":[)" + frame + "]}}}"},
      {"data before its schema",
       R"({"results":{"A":{"frames":[{"data":{)" + values + "},\"schema\":{" + fields + "}}]}}}"},
      {"several references and frames, some not frames",
       R"({"results":{"B":{"frames":[)" + frame + R"(,7,{"schema":{"fields":[{"name":"Time"}]},"data":{"values":[[1]]}}]},)"
       R"("A":{"frames":[{"schema":1,"data":{}},)" + frame + "]}}}"},
      {"columns that are not arrays, fields without names",
       R"({"results":{"A":{"frames":[{"schema":{"fields":[{"name":"Line"},3,{"name":"Time"},{"name":"labels"}]},)"
       R"("data":{"values":[["l1","l2"],[9],[1,2,3],{"x":1}]}}]}}})"},
      {"a member given twice counts as given last",
       R"({"results":{"A":{"frames":[],"error":"","frames":[)" + frame + R"(]},"A":{"frames":[)" + frame + "]}}}"},
      {"the data source's error, after its frames",
       R"({"results":{"A":{"frames":[)" + frame + R"(],"error":"parse error","status":400}}})"},
      {"an error without status", R"({"results":{"A":{"error":"bad","status":"400"}}})"},
      {"an empty error is none", R"({"results":{"A":{"error":"","frames":[]}}})"},
      {"another reference only", R"({"results":{"B":{"frames":[]}}})"},
      {"frames that are no list", R"({"results":{"A":{"frames":{}}}})"},
      {"a result that is no object", R"({"results":{"A":[1]}})"},
      {"no results", R"([{"results":{"A":{"frames":[]}}}])"},
  };
  // Flattens any entry walker into rows of [timestamp, line, labels, ts_ns, id], with "none" for
  // each absent optional. This lets the outputs of both readers be compared with a single
  // equality.
  auto lines_of = [](const std::function<void(const std::function<void(const LokiEntryView&)>&)>& walk) {
    Json lines = Json::array();
    walk([&lines](const LokiEntryView& entry) {
      lines.push_back({entry.timestamp, entry.line, entry.labels ? *entry.labels : Json("none"),
                       entry.ts_ns ? *entry.ts_ns : Json("none"), entry.id ? *entry.id : Json("none")});
    });
    return lines;
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const Json tree = Json::parse(text);
    // The reference id and data source name are the same pair that query_answer_failure takes for
    // the tree.
    auto read = read_loki_frames(text, "A", "Loki");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->failure(), query_answer_failure(tree, "A", "Loki"));
    const Json expected = lines_of([&](const auto& visit) { for_each_loki_entry(tree, visit); });
    // take_entries must yield the same entries, in the same order, as for_each_loki_entry over the
    // tree.
    EXPECT_EQ(lines_of([&](const auto& visit) { read->take_entries(visit); }), expected);
  }

  // Reads with the text alone and returns "read" on success, or otherwise the error message.
  auto failure_of = [](const std::string& text) {
    auto read = read_loki_frames(text);
    return read ? std::string("read") : read.error();
  };
  EXPECT_EQ(failure_of(R"({"results":{"A":{"frames":[)"), "the text is not valid JSON");
  // Trailing text after a complete value is refused, just like truncated text.
  EXPECT_EQ(failure_of(R"({"results":{"A":{"frames":[]}}} trailing)"), "the text is not valid JSON");
  // The 600 nested brackets inside values put the nesting well past the 512-level limit that the
  // message reports.
  const std::string deep = R"({"results":{"A":{"frames":[{"data":{"values":[[)" + std::string(600, '[') +
                           std::string(600, ']') + "]]}}]}}}";
  EXPECT_EQ(failure_of(deep), "the JSON is nested deeper than 512 levels");
}

// Many lines, over many pieces of kept text, come back whole and in order.
TEST(GrafanaFrames, ReadsManyLokiLinesInOrder) {
  std::string times, lines;
  // There are 40000 rows, and each line carries 0 to 96 extra characters by its row number. This
  // makes a large text and lets every line be checked against its row.
  const size_t count = 40000;
  for (size_t row = 0; row < count; ++row) {
    times += (row ? "," : "") + std::to_string(row);
    lines += std::string(row ? "," : "") + "\"line " + std::to_string(row) + " " + std::string(row % 97, 'x') + "\"";
  }
  const std::string text = R"({"results":{"A":{"frames":[{"schema":{"fields":[{"name":"Time"},{"name":"Line"}]},)"
                           R"("data":{"values":[[)" + times + "],[" + lines + "]]}}]}}}";
  auto read = read_loki_frames(text);
  ASSERT_TRUE(read);
  size_t seen = 0;
  // seen is both the running count and the expected timestamp for each row, so a lost, repeated or
  // reordered line fails at once.
  read->take_entries([&seen](const LokiEntryView& entry) {
    if (entry.timestamp != Json(seen) ||
        entry.line != Json("line " + std::to_string(seen) + " " + std::string(seen % 97, 'x'))) {
      ADD_FAILURE() << "line " << seen << ": " << entry.line;
    }
    ++seen;
  });
  // The final count shows that no entry went missing after the last reported failure.
  EXPECT_EQ(seen, count);
}

TEST(GrafanaLinks, EncodeValuesAndFollowTheSecondHost) {
  const auto range = window(1700000000, 1700003600);
  const LinkHost main{"https://grafana.example.com", false};
  // The uid is percent-encoded ("/" becomes %2F) and from/to are in milliseconds. Variables appear
  // as repeated var- parameters (job before ns), with list values in order and "&" encoded as %26.
  // orgId comes last.
  EXPECT_EQ(dashboard_link(main, "svc/x", &range, Json{{"ns", {"a", "b&c"}}, {"job", "api"}}, "1"),
            "https://grafana.example.com/d/svc%2Fx?from=1700000000000&to=1700003600000&timezone=utc"
            "&var-job=api&var-ns=a&var-ns=b%26c&orgId=1");
  const LinkHost team{"https://team.example.com", true};
  // A team host leaves out orgId even when one is passed, and a null range gives from=now&to=now.
  EXPECT_EQ(dashboard_link(team, "u", nullptr, Json::object(), "1"), "https://team.example.com/d/u?from=now&to=now&timezone=utc");
  EXPECT_EQ(variables_link(team, "u", nullptr, Json::object()),
            "https://team.example.com/d/u?from=now&to=now&timezone=utc&editview=variables");

  const std::string explore = explore_link(main, "prom-main", "prometheus", "sum(up{job=\"a\"})", &range);
  const std::string prefix = "https://grafana.example.com/explore?schemaVersion=1&panes=";
  ASSERT_EQ(explore.rfind(prefix, 0), 0u);
  ASSERT_EQ(explore.substr(explore.size() - 8), "&orgId=1");
  std::string quoted = explore.substr(prefix.size(), explore.size() - prefix.size() - 8);
  // The pane JSON must be fully percent-encoded, so no braces, quotes or spaces may remain.
  EXPECT_EQ(quoted.find_first_of("{}\" "), std::string::npos);
  std::string decoded;
  // Decodes each %XX escape by reading the two hex digits after the '%' and skipping past them, so
  // the pane can be parsed back.
  for (size_t at = 0; at < quoted.size(); ++at) {
    if (quoted[at] == '%') {
      decoded.push_back(static_cast<char>(std::stoi(quoted.substr(at + 1, 2), nullptr, 16)));
      at += 2;
    } else {
      decoded.push_back(quoted[at]);
    }
  }
  // The pane must carry the datasource uid, the expression unchanged, and the range as millisecond
  // strings.
  const Json pane = Json::parse(decoded)["vzh"];
  EXPECT_EQ(pane["datasource"], "prom-main");
  EXPECT_EQ(pane["queries"][0]["expr"], "sum(up{job=\"a\"})");
  EXPECT_EQ(pane["queries"][0]["datasource"], (Json{{"type", "prometheus"}, {"uid", "prom-main"}}));
  EXPECT_EQ(pane["range"], (Json{{"from", "1700000000000"}, {"to", "1700003600000"}}));

  core::protos::connectors::Connector connector;
  auto* host = connector.add_keys();
  host->set_key_type(core::protos::GRAFANA_HOST);
  host->mutable_key()->set_value("grafana.example.com/#/x");
  EXPECT_EQ(link_host(connector).host, "https://grafana.example.com");
  EXPECT_FALSE(link_host(connector).team_host);
  // Once a GRAFANA_TEAM_HOST key is present it wins over GRAFANA_HOST, its trailing slash is
  // removed and team_host becomes true.
  auto* second = connector.add_keys();
  second->set_key_type(core::protos::GRAFANA_TEAM_HOST);
  second->mutable_key()->set_value("https://team.example.com/");
  EXPECT_EQ(link_host(connector).host, "https://team.example.com");
  EXPECT_TRUE(link_host(connector).team_host);
}

}  // namespace
}  // namespace grafana_logic_test
