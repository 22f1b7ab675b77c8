// The toolkit's small functions: bucket sizes, timestamps, name matching,
// network maps and call logging.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/utils/logging_utils.h"
#include "core/utils/simplify_network_map.h"
#include "core/utils/string_utils.h"
#include "core/utils/time_utils.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace utils_functions_test {
namespace {

using morvane::testing::ToolkitLogLines;

// Each pair is a window and the bucket size expected for it. Zero and negative windows get the
// 60-second floor. Each boundary value stays in the lower bucket: 1800 gives 60 while 1801 gives
// 120, and 3600 gives 120 while 3601 gives 300. Windows past 15120000 get 86400, up to at least
// 400000000.
TEST(ToolkitTime, BucketSizeFollowsTheFloorsAndStandardSizes) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 60},         {-5, 60},         {1, 60},          {1800, 60},       {1801, 120},
      {3600, 120},     {3601, 300},      {21600, 300},     {21601, 1800},    {43201, 3600},
      {86400, 3600},   {86401, 10800},   {604801, 21600},  {2592000, 21600}, {2592001, 43200},
      {15120001, 86400}, {400000000, 86400},
  };
  // The window is streamed into the failure message to name the failing row.
  for (const auto& [window, bucket] : cases) EXPECT_EQ(calculate_timeseries_bucket_size(window), bucket) << window;
}

// Seconds since the epoch are formatted as UTC with a trailing Z, so 1714564800 becomes
// 2024-05-01T12:00:00Z.
TEST(ToolkitTime, GithubTimestampsAreUtc) {
  EXPECT_EQ(format_to_github_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_to_github_timestamp(1714564800), "2024-05-01T12:00:00Z");
  const int64_t now = current_milli_time();
  // current_milli_time counts milliseconds. A seconds value would fall below this floor of 1.7e12.
  EXPECT_GT(now, int64_t{1'700'000'000'000});
}

// is_partial_match is true when the name holds an item or an item holds the name, ignoring case
// either way. An empty list never matches.
TEST(ToolkitNames, PartialMatchIgnoresCaseBothWays) {
  const std::vector<std::string> names = {"checkout-service", "payments"};
  EXPECT_TRUE(is_partial_match("Prod-PAYMENTS-api", names));  // holds an item
  EXPECT_TRUE(is_partial_match("Checkout", names));           // part of an item
  EXPECT_FALSE(is_partial_match("billing", names));
  EXPECT_FALSE(is_partial_match("billing", {}));
}

// Only items of kind ClientIntents that have a workload name become services, keyed
// "namespace/name". The "other" target, the item without a name and the Deployment all add
// nothing.
TEST(ToolkitNetworkMap, ClientIntentsBecomeAServiceGraph) {
  const Json intents = Json::parse(R"([
    {"kind": "ClientIntents", "metadata": {"namespace": "shop"},
     "spec": {"workload": {"name": "checkout"},
              "targets": [{"kubernetes": {"name": "ledger.finance"}},
                          {"service": {"name": "cart"}},
                          {"service": {"name": "api.example.com"}},
                          {"other": {"name": "ignored"}}]}},
    {"kind": "ClientIntents", "metadata": {},
     "spec": {"workload": {"name": "batch"}, "targets": [{"kubernetes": {"name": "cart"}}]}},
    {"kind": "ClientIntents", "metadata": {"namespace": "shop"}, "spec": {"workload": {}}},
    {"kind": "Deployment", "spec": {"workload": {"name": "skipped"}}}
  ])");
  const Json map = simplify_network_map(intents);
  // Validation runs first, and the whole map is printed if it fails.
  ASSERT_TRUE(validate_network_map_data(map)) << map.dump();
  const Json& services = map["services"];
  // A kubernetes target "ledger.finance" becomes "finance/ledger". The bare service "cart" takes
  // the source's namespace, and "api.example.com" stays as written. The list comes out sorted, not
  // in the order the targets were given.
  EXPECT_EQ(services["shop/checkout"]["upstream"],
            Json::parse(R"(["api.example.com", "finance/ledger", "shop/cart"])"));
  // Each target becomes a service of its own, with the source in its downstream list.
  EXPECT_EQ(services["finance/ledger"],
            Json::parse(R"({"name": "ledger", "namespace": "finance", "upstream": [], "downstream": ["shop/checkout"]})"));
  // A source without a namespace targets a bare name.
  EXPECT_EQ(services["batch"]["namespace"], "");
  // With no namespace on the source, the bare target "cart" stays unqualified.
  EXPECT_EQ(services["batch"]["upstream"], Json::parse(R"(["cart"])"));
  EXPECT_EQ(services["cart"]["downstream"], Json::parse(R"(["batch"])"));
  const Json& metadata = map["metadata"];
  EXPECT_EQ(metadata["total_services"], services.size());
  // The count is 4 because checkout has three upstream targets and batch has one. Each of these
  // edges is also counted once downstream.
  EXPECT_EQ(metadata["total_upstream_connections"], 4);
  EXPECT_EQ(metadata["total_downstream_connections"], 4);
  // The namespaces are sorted, and the empty namespace from batch and cart counts as one.
  EXPECT_EQ(metadata["namespaces"], Json::parse(R"(["", "finance", "shop"])"));
  EXPECT_EQ(metadata["description"], "Simplified service relationship map from ClientIntents");

  // An empty array gives an empty object, not a map with metadata.
  EXPECT_EQ(simplify_network_map(Json::array()), Json::object());
  ToolkitLogLines log;
  // A lone object instead of an array takes the error path. It returns an error-described map with
  // zero services and logs exactly one ERROR line.
  const Json failed = simplify_network_map(Json::parse(R"({"kind": "ClientIntents"})"));
  EXPECT_EQ(failed["metadata"]["description"], "Error processing ClientIntents data");
  EXPECT_EQ(failed["metadata"]["total_services"], 0);
  EXPECT_TRUE(failed["services"].empty());
  ASSERT_EQ(log.leveled().size(), 1u);
  EXPECT_TRUE(log.leveled()[0].starts_with("ERROR Error simplifying network map: ")) << log.leveled()[0];
}

// The checks run in a fixed order: metadata present, services present, services a dict, then each
// service's namespace, upstream list and downstream list. The first fault found returns false and
// logs one WARNING naming it.
TEST(ToolkitNetworkMap, ValidationNamesTheFirstFault) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"services": {}})", "Missing required key in network map: metadata"},
      {R"({"metadata": {}})", "Missing required key in network map: services"},
      {R"({"metadata": {}, "services": []})", "Network map 'services' should be a dict"},
      {R"({"metadata": {}, "services": {"a": {"name": "a", "upstream": [], "downstream": []}}})",
       "Missing required key 'namespace' in service 'a'"},
      {R"({"metadata": {}, "services": {"a": {"name": "a", "namespace": "", "upstream": {}, "downstream": []}}})",
       "Service 'a' upstream should be a list"},
      {R"({"metadata": {}, "services": {"a": {"name": "a", "namespace": "", "upstream": [], "downstream": 1}}})",
       "Service 'a' downstream should be a list"},
  };
  for (const auto& [map, warning] : cases) {
    // A fresh capture for each case, so that each expectation sees only that case's warning.
    ToolkitLogLines log;
    EXPECT_FALSE(validate_network_map_data(Json::parse(map))) << map;
    EXPECT_EQ(log.leveled(), std::vector<std::string>{std::string("WARNING ") + warning}) << map;
  }
}

// log_function_call logs the call under a 32-hex-digit ID, runs the callable and returns its
// result. A thrown exception is logged and rethrown. Each of the two calls gives two lines, so
// lines[2] is the INFO line of the "fail" call.
TEST(ToolkitCallLog, CallsAreLoggedWithRedactedCutArguments) {
  ToolkitLogLines log;
  const Json args = Json::array({"grafana", {{"api_key", "k-123"}, {"nested", {{"Password", "p"}, {"host", "h"}}}}});
  const Json kwargs = {{"access_token", "t"}, {"big", std::string(5000, 'x')}};
  // The args are redacted by key at any depth, and "Password" shows the match ignores case. The
  // 5000-byte value is cut.
  const int result = log_function_call("fetch", args, kwargs, [] { return 7; });
  EXPECT_EQ(result, 7);
  EXPECT_THROW(log_function_call("fail", Json::array(), Json::object(),
                                 []() -> int { throw std::runtime_error("boom\nagain"); }),
               std::runtime_error);
  const auto lines = log.leveled();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex call(R"(INFO Call ID: ([0-9a-f]{32}) Function 'fetch', args: (.*), kwargs: (.*))");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(lines[0], parts, call)) << lines[0];
  // The quoted forms keep the search from matching a stray p or t elsewhere in the line.
  for (const char* secret : {"k-123", "\"p\"", "\"t\""}) EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
  EXPECT_NE(lines[0].find("\"host\":\"h\""), std::string::npos);
  EXPECT_NE(lines[0].find("more bytes cut]"), std::string::npos);
  // The response line reuses the ID taken from the call line.
  EXPECT_EQ(lines[1], "INFO Call ID: " + parts[1].str() + " Function 'fetch' response: 7");
  EXPECT_TRUE(lines[3].starts_with("ERROR Call ID: ")) << lines[3];
  // The exception's own newline is kept in the error line.
  EXPECT_TRUE(lines[3].ends_with(" Function 'fail' raised a runtime exception: boom\nagain")) << lines[3];
  EXPECT_NE(new_call_id(), new_call_id());
  // Each CR and each LF becomes one blank, so "\r\n" leaves two blanks.
  EXPECT_EQ(single_line("one\ntwo\r\nthree"), "one two  three");
}

}  // namespace
}  // namespace utils_functions_test
}  // namespace morvane::toolkit
