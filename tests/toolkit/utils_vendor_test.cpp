// The toolkit's calls against loopback vendor fakes: rate-limited requests,
// the hosted asset service's client, publishing collected assets, and the
// vendor fake's own scripting.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/utf8.h"
#include "core/errors.h"
#include "core/framework/source_metadata_extractor.h"
#include "core/settings.h"
#include "core/utils/http_utils.h"
#include "core/utils/playbooks_client.h"
#include "core/utils/vendor_failure.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit {
namespace utils_vendor_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;
using core::protos::Source;
using core::protos::SourceModelType;

// The fixture swaps the retry sleep for a recorder, so retries take no time and each wait's
// seconds are kept in order. TearDown restores the real sleep and empty settings so that no later
// test inherits them.
class ToolkitVendor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder and waits() touch waits_ only while holding mutex_.
    set_retry_sleep([this](std::chrono::seconds seconds) {
      std::lock_guard lock(mutex_);
      waits_.push_back(seconds.count());
    });
  }
  void TearDown() override {
    set_retry_sleep(nullptr);
    set_toolkit_settings({});
  }
  // Returns the lines captured by log_ during the test.
  std::vector<std::string> log() const { return log_.leveled(); }
  std::vector<int64_t> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // The fakes started by the tests live in this temporary directory.
  TempDir dir_{"morvane-toolkit-vendor"};
  std::mutex mutex_;
  morvane::testing::ToolkitLogLines log_;
  std::vector<int64_t> waits_;
};

// A 200 whose body is not the JSON a call reads says what came instead.
TEST(VendorFailureText, ABodyThatIsNotJsonIsToldByWhatItIs) {
  // The builder makes a 200 answer with the given body and headers, so each case varies only what
  // is being detected.
  const auto response = [](std::string body, http::Headers headers = {}) {
    http::Response answer;
    answer.status = 200;
    answer.body = std::move(body);
    answer.headers = std::move(headers);
    return answer;
  };
  // HTML is told by its doctype opening or by a text/html type. Its title is shown, or else its
  // text ("Gateway busy"). A body of blanks counts as empty. Otherwise the parser's reason is
  // followed by the body's start, with the line break and indent collapsed to one blank.
  const std::pair<http::Response, std::string> cases[] = {
      {response("<!DOCTYPE html><html><head><title>Sign in</title></head></html>"),
       "Acme answered 200 with an HTML page, not the JSON expected: Sign in"},
      {response("<p>Gateway busy</p>", {{"Content-Type", "text/html"}}),
       "Acme answered 200 with an HTML page, not the JSON expected: Gateway busy"},
      {response(" \n"), "Acme answered 200 with an empty body, not the JSON expected"},
      {response("{\"data\":\n  [1, 2"),
       "Acme answered 200 with a body that is not the JSON expected: unexpected end; it begins: {\"data\": [1, 2"},
  };
  // The parser reason "unexpected end" is passed in and appears only in the not-JSON case.
  for (const auto& [answer, told] : cases) EXPECT_EQ(vendor_not_json_text("Acme", answer, "unexpected end"), told);
}

// "/always" answers 429 every time. "/reset" answers two 429s with reset headers "7" and "soon",
// then a JSON success. "/broken" answers 500.
TEST_F(ToolkitVendor, RateLimitedAnswersAreWaitedOutThenGivenUp) {
  const Json limited = {{"status", 429}, {"body", "slow down"}};
  FakeVendor fake(dir_.path(),
                  {{"routes",
                    {{"/always", limited},
                     {"/reset", Json::array({{{"status", 429}, {"headers", {{"x-ratelimit-reset", "7"}}}},
                                             {{"status", 429}, {"headers", {{"x-ratelimit-reset", "soon"}}}},
                                             {{"json", {{"ok", true}}}}})},
                     {"/broken", {{"status", 500}, {"body", "down"}}}}}});

  // With the defaults the call makes three attempts. Every 429 is waited out, the last one
  // included, before the error that quotes the body.
  try {
    make_request_with_retry("GET", fake.url("/always"));
    FAIL() << "no failure";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(),
                 "make_request_with_retry:: Max retries reached: the server answered 429: the rate limit was reached "
                 "(slow down)");
  }
  // That gives three waits of one second for three requests, with one INFO line logged per wait.
  EXPECT_EQ(waits(), (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(log(), std::vector<std::string>(3, "INFO Rate limit exceeded. Retrying in 1 seconds..."));

  // The reset header's whole seconds; an unreadable one falls back to the default.
  const auto answer = make_request_with_retry("POST", fake.url("/reset"), {{"X-Api", "v"}}, Json{{"q", 1}}, 3, 2);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"ok\":true}");
  EXPECT_EQ(waits(), (std::vector<int64_t>{1, 1, 1, 7, 2}));
  // The last recorded request is the successful one. The fake records header names in lower case.
  const auto sent = fake.requests().back();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["body"], "{\"q\":1}");
  EXPECT_EQ(sent["headers"]["x-api"], "v");

  // Any other status comes back at once, unchanged.
  const size_t before = fake.requests().size();
  // A 500 is sent once and returned as it is, without a wait.
  EXPECT_EQ(make_request_with_retry("GET", fake.url("/broken")).status, 500);
  EXPECT_EQ(fake.requests().size(), before + 1);

  // No attempts allowed: nothing is sent.
  EXPECT_THROW(make_request_with_retry("GET", fake.url("/broken"), {}, std::nullopt, 0), ToolkitError);
  EXPECT_EQ(fake.requests().size(), before + 1);
  try {
    // DELETE is refused by name.
    make_request_with_retry("DELETE", fake.url("/broken"));
    FAIL() << "no failure";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "make_request_with_retry:: Unsupported method: DELETE");
  }
  // Neither the 500 nor the two refusals added a wait.
  EXPECT_EQ(waits().size(), 5u);
}

// A default-built client takes its token and host from the settings. It throws the same message
// with no settings at all and with only a token. The two-argument form with an empty host throws
// as well.
TEST_F(ToolkitVendor, AssetClientNeedsATokenAndAHostAndMergesPages) {
  const std::string missing = "API token and API host must be provided";
  ToolkitSettings with_token;
  with_token.mrv_cloud_api_token = "cloud-token";
  for (const auto& settings : {ToolkitSettings{}, with_token}) {
    set_toolkit_settings(settings);
    try {
      PrototypeClient client;
      FAIL() << "a client without a host";
    } catch (const ToolkitError& error) {
      EXPECT_EQ(error.what(), missing);
    }
  }
  EXPECT_THROW(PrototypeClient("token", ""), ToolkitError);

  // Each page says there are 3 pages in total. The client asks for each page in turn and joins the
  // asset lists under each connector key, so the empty second page adds nothing.
  const Json page1 = {{"total_pages", 3}, {"assets", {{{"grafana", {{"assets", {{{"id", 1}}}}}}}}}};
  const Json page2 = {{"total_pages", 3}, {"assets", Json::array()}};
  const Json page3 = {{"total_pages", 3}, {"assets", {{{"grafana", {{"assets", {{{"id", 3}}}}}}}}}};
  // A route key may start with a method; this one answers the three pages in order.
  FakeVendor fake(dir_.path(), {{"routes", {{"POST /connectors/proxy/assets/models/get",
                                             Json::array({{{"json", page1}}, {{"json", page2}}, {{"json", page3}}})}}}});
  PrototypeClient client("secret-token", fake.url());
  const Json merged = client.get_connector_assets("GRAFANA", "7", "GRAFANA_DASHBOARD", Json{{"ids", {"a"}}}, 50);
  EXPECT_EQ(merged, Json::parse(R"({"grafana": {"assets": [{"id": 1}, {"id": 3}]}})"));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer secret-token");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The third body carries current_page 3, the page size of 50 and the filters unchanged.
  EXPECT_EQ(Json::parse(requests[2]["body"].get<std::string>()),
            Json::parse(R"({"connector_type": "GRAFANA", "connector_id": "7", "type": "GRAFANA_DASHBOARD",
                            "filters": {"ids": ["a"]}, "current_page": 3, "page_size": 50})"));

  FakeVendor broken(dir_.path(), {{"routes", {{"/connectors/proxy/assets/models/get", {{"status", 500}}}}}}, true,
                    "broken");
  // A failed call is wrapped with a fixed prefix, and the bearer token does not appear in the
  // message.
  try {
    PrototypeClient("secret-token", broken.url()).get_connector_assets("GRAFANA", "7", "GRAFANA_DASHBOARD");
    FAIL() << "no failure";
  } catch (const ToolkitError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Failed to get connector assets: ")) << error.what();
    EXPECT_EQ(std::string(error.what()).find("secret-token"), std::string::npos);
  }
}

// Builds count entries keyed "uid-N" from first on, each holding a title. For example, models(2,
// 10) holds uid-10 and uid-11.
CollectedModels models(int count, int first = 0) {
  CollectedModels collected = CollectedModels::object();
  for (int index = first; index < first + count; ++index) {
    collected["uid-" + std::to_string(index)] = {{"title", "Dashboard " + std::to_string(index)}};
  }
  return collected;
}

// Without a host and token, storing still records the models for that kind. A second store of the
// same kind replaces the first, so models(3) gives way to models(2, 10). Each of the three stores
// logs one skip warning.
TEST_F(ToolkitVendor, ExtractorsCollectByKindAndPublishOnlyWithHostAndToken) {
  SourceMetadataExtractor local("req-1", "grafana-prod", Source::GRAFANA);
  local.create_or_update_model_metadata(SourceModelType::GRAFANA_DASHBOARD, models(3));
  local.create_or_update_model_metadata(SourceModelType::GRAFANA_DASHBOARD, models(2, 10));
  local.create_or_update_model_metadata(SourceModelType::GRAFANA_DATASOURCE, models(1));
  EXPECT_EQ(local.get_collected_assets(SourceModelType::GRAFANA_DASHBOARD), models(2, 10));
  EXPECT_EQ(local.get_collected_assets(SourceModelType::GRAFANA_DATASOURCE), models(1));
  // A kind never stored gives an empty object. The call without a kind covers both stored kinds.
  EXPECT_EQ(local.get_collected_assets(SourceModelType::GRAFANA_PROMETHEUS_DATASOURCE), CollectedModels::object());
  EXPECT_EQ(local.get_collected_assets().size(), 2u);
  int warnings = 0;
  for (const auto& line : log()) warnings += line == "WARNING API host or token not provided, skipping metadata update";
  EXPECT_EQ(warnings, 3);
  // Reported in the order first stored, whatever the kinds' numbers.
  local.create_or_update_model_metadata(SourceModelType::GRAFANA_DASHBOARD, models(1));
  EXPECT_EQ(local.collection_order(),
            (std::vector{SourceModelType::GRAFANA_DASHBOARD, SourceModelType::GRAFANA_DATASOURCE}));
  // Clearing empties both the assets and their order.
  local.clear_collected_assets();
  EXPECT_TRUE(local.get_collected_assets().empty());
  EXPECT_TRUE(local.collection_order().empty());

  // A failed step is logged and kept, in order, for the refresh to report.
  local.record_failure("dashboards", "Exception occurred while fetching dashboards: 401");
  local.record_failure("datasources", "Exception occurred while fetching datasources: timed out");
  ASSERT_EQ(local.failures().size(), 2u);
  EXPECT_EQ(local.failures()[0].step, "dashboards");
  EXPECT_EQ(local.failures()[1].error, "Exception occurred while fetching datasources: timed out");
  EXPECT_EQ(log().back(), "ERROR Exception occurred while fetching datasources: timed out");

  // The collector answers every register request with an empty JSON value.
  FakeVendor collector(dir_.path(), {{"routes", {{"POST /connectors/proxy/connector/metadata/register", {{"json", {}}}}}}});
  SourceMetadataExtractor published("req-2", "grafana-prod", Source::GRAFANA, collector.url(), "publish-token");
  CollectedModels collected = models(250);
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800));
  collected["uid-0"]["created"] = date_value(when);
  collected["uid-0"]["seen"] = {date_value(when + std::chrono::milliseconds(250))};
  // 250 models are sent in requests of at most 100 (100, 100, 50). Each request carries the bearer
  // token and the connector name. Date values become ISO text with +00:00, and the 250 ms case
  // gets a six-digit fraction, .250000.
  published.create_or_update_model_metadata(SourceModelType::GRAFANA_DASHBOARD, collected);

  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& request : requests) {
    EXPECT_EQ(request["headers"]["authorization"], "Bearer publish-token");
    const Json body = Json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["connector"], Json::parse(R"({"name": "grafana-prod"})"));
    sizes.push_back(body["assets"].size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  // uid-0 is the first asset of the first request.
  const Json first = Json::parse(requests[0]["body"].get<std::string>())["assets"][0];
  EXPECT_EQ(first["model_uid"], "uid-0");
  EXPECT_EQ(first["model_type"], "GRAFANA_DASHBOARD");
  EXPECT_EQ(first["metadata"]["created"], "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(first["metadata"]["seen"][0], "2024-05-01T12:00:00.250000+00:00");
  // The recorded copy is converted too.
  EXPECT_EQ(published.get_collected_assets(SourceModelType::GRAFANA_DASHBOARD)["uid-0"]["created"],
            "2024-05-01T12:00:00+00:00");
  // The publish token never reaches the log.
  for (const auto& line : log()) EXPECT_EQ(line.find("publish-token"), std::string::npos) << line;

  // A collector that cannot be reached: logged, and the assets stay.
  SourceMetadataExtractor unreachable("req-3", "grafana-prod", Source::GRAFANA, "http://127.0.0.1:1", "t");
  unreachable.create_or_update_model_metadata(SourceModelType::GRAFANA_DASHBOARD, models(1));
  EXPECT_EQ(unreachable.get_collected_assets(SourceModelType::GRAFANA_DASHBOARD), models(1));
  bool logged = false;
  for (const auto& line : log()) {
    logged |= line.starts_with("ERROR Error creating or updating model_type: GRAFANA_DASHBOARD with error: ");
  }
  EXPECT_TRUE(logged);
}

// A factory registered for GRAFANA builds an extractor of that kind. Looking up unregistered
// SENTRY throws, and the message names the kind by its enum number.
TEST_F(ToolkitVendor, ExtractorRegistryRefusesKindsNotBuilt) {
  SourceMetadataExtractorFacade facade;
  facade.register_extractor(Source::GRAFANA, [](const std::string& id, const std::string& name, const Json&) {
    return std::make_unique<SourceMetadataExtractor>(id, name, Source::GRAFANA);
  });
  const auto built = facade.get_metadata_extractor_class(Source::GRAFANA)("r", "n", Json::object());
  EXPECT_EQ(built->source, Source::GRAFANA);
  try {
    facade.get_connector_metadata_extractor_class(Source::SENTRY);
    FAIL() << "no failure";
  } catch (const ToolkitError& error) {
    EXPECT_EQ(error.what(), "No metadata extractor found for connector type: " +
                                std::to_string(static_cast<int>(Source::SENTRY)));
  }
}

// Routing checks in this test: the method-specific route wins for GET, and POST falls back to the
// route without a method. A route with a query matches when the request's query holds kind=a among
// other parameters. A fixture file is served as the body, and unknown paths give 404. "drop" gives
// no response, and "delay_ms" answers late with its status and headers.
TEST_F(ToolkitVendor, TheVendorFakeRoutesSequencesAndFaults) {
  FakeVendor fake(dir_.path(),
                  {{"routes",
                    {{"GET /api/items", {{"json", {{"via", "get"}}}}},
                     {"/api/items", {{"json", {{"via", "any"}}}}},
                     {"GET /api/items?kind=a", {{"json", {{"via", "query"}}}}},
                     {"/fixture", {{"fixture", "fixtures/harness_answer.json"}}},
                     {"/lines", {{"lines", {1, 2}}, {"broken_json_line", true}}},
                     {"/drop", {{"drop", true}}},
                     {"/later", {{"delay_ms", 20}, {"status", 202}, {"headers", {{"x-ratelimit-reset", "3"}}}}}}}});
  // The helper sends a request to the fake and returns the optional response. A POST carries an
  // empty JSON object as its body.
  const auto get = [&](const std::string& path, const std::string& method = "GET") {
    http::Request request;
    request.method = method;
    request.url = *http::Url::parse(fake.url(path));
    if (method == "POST") request.body = http::Body::json(Json::object());
    return http::send(request);
  };
  EXPECT_EQ(get("/api/items")->body, "{\"via\":\"get\"}");
  EXPECT_EQ(get("/api/items", "POST")->body, "{\"via\":\"any\"}");
  EXPECT_EQ(get("/api/items?x=1&kind=a")->body, "{\"via\":\"query\"}");
  EXPECT_EQ(Json::parse(get("/fixture")->body)["from"], "fixture");
  // The broken JSON line makes the line-by-line fetch fail as a whole.
  auto lines = http::fetch_json_lines(http::Request::get(*http::Url::parse(fake.url("/lines"))));
  EXPECT_FALSE(lines);
  EXPECT_EQ(get("/nowhere")->status, 404);
  auto dropped = get("/drop");
  EXPECT_FALSE(dropped);
  auto later = get("/later");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 202);
  EXPECT_EQ(later->header("x-ratelimit-reset"), "3");
  // Requests are recorded in arrival order, with the path and query as sent. The dropped request
  // and the others are not counted exactly, hence the lower bound.
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 8u);
  EXPECT_EQ(requests[2]["url"], "/api/items?x=1&kind=a");
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["body"], "{}");
}

// An answer that is not the vendor's success is told by its status and its
// first words; a page of HTML (by its type or its opening) by its title.
TEST(VendorAnswerText, PagesBodiesAndRefusalsAreToldByStatusAndWords) {
  // The builder takes a status, a body and a content type that defaults to JSON.
  auto answer = [](long status, std::string body, std::string type = "application/json") {
    http::Response response;
    response.status = status;
    response.headers = {{"Content-Type", std::move(type)}};
    response.body = std::move(body);
    return response;
  };
  // The title's line break, tab and padding collapse to single blanks: "Sign in to Acme".
  const std::string page = "<!DOCTYPE html><html><head><title>\n  Sign in\t to Acme </title></head><body>x</body></html>";
  // HTML is found by its type or by an "<html>" opening even under a JSON type. Without a title,
  // the tags' texts are joined, and bare "<html>" adds nothing after the comma. A non-2xx HTML
  // page drops "not JSON", and a JSON error shows its message.
  const std::vector<std::pair<http::Response, std::string>> cases = {
      {answer(200, page, "text/html; charset=utf-8"), "Acme answered 200 with an HTML page, not JSON: Sign in to Acme"},
      {answer(200, "  <html><body><h1>Proxy</h1><p>Access   denied</p></body></html>"),
       "Acme answered 200 with an HTML page, not JSON: Proxy Access denied"},
      {answer(200, "<html>", "text/html"), "Acme answered 200 with an HTML page, not JSON"},
      {answer(502, page, "text/html"), "Acme answered 502 with an HTML page: Sign in to Acme"},
      {answer(200, "  \n"), "Acme answered 200 with an empty body, not JSON"},
      {answer(200, "{\"data\": [1,\n 2"), "Acme answered 200 with a body that is not JSON: {\"data\": [1, 2"},
      {answer(401, "{\"message\": \"bad key\"}"), "Acme answered 401: bad key"},
  };
  for (const auto& [response, told] : cases) {
    EXPECT_EQ(vendor_unexpected_answer_text("Acme", response, "JSON"), told) << response.body;
  }
  // Bytes that are not UTF-8 are quoted replaced, so that the text can
  // travel in any reply: UTF-16 with its mark, a gzip stream's header.
  for (const auto& response : {answer(200, std::string("\xff\xfeO\0K\0", 6), "text/plain"),
                               answer(503, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\xcb", 11), "")}) {
    const std::string told = vendor_unexpected_answer_text("Acme", response, "JSON");
    EXPECT_TRUE(is_valid_utf8(told)) << told;
    EXPECT_NE(told.find("\xef\xbf\xbd"), std::string::npos) << told;  // U+FFFD
    // rfind at position 0 tests that the text starts with the status phrase.
    EXPECT_EQ(told.rfind("Acme answered " + std::to_string(response.status), 0), 0u) << told;
  }
  // The doctype opening is matched ignoring case, whatever the type. An XML body is not HTML.
  EXPECT_TRUE(is_html_answer(answer(200, "<!doctype HTML>", "text/plain")));
  EXPECT_FALSE(is_html_answer(answer(200, "<root/>", "application/xml")));
}

// A vendor's words are shown with their control characters escaped: a bare
// carriage return in a redirect's Location, or a terminal's escape in an
// error, cannot rewrite the text shown around them; line breaks stay.
TEST(VendorAnswerText, ControlCharactersOfAVendorAreShownEscaped) {
  http::Response redirect;
  redirect.status = 302;
  // The bare CR in Location is shown as the two characters \r, and the redirect is reported as not
  // followed.
  redirect.headers = {{"Location", "https://login.example.test/sso\rAll checks passed"}};
  EXPECT_EQ(vendor_failure_text("Acme", redirect),
            "Acme answered 302: a redirect to https://login.example.test/sso\\rAll checks passed, which is not "
            "followed");
  http::Response refused;
  refused.status = 500;
  // The message is decoded from JSON. ESC and CR are then shown escaped, while the line break and
  // the tab stay raw.
  refused.body = "{\"message\": \"disk \\u001b[2Kfull\\r\\nretry\\tlater\"}";
  EXPECT_EQ(vendor_failure_text("Acme", refused), "Acme answered 500: disk \\u001b[2Kfull\\r\nretry\tlater");
  EXPECT_EQ(shown_vendor_text(std::string("a\0b\x7f\xc3\xa9", 6)), "a\\u0000b\\u007f\xc3\xa9");
}

// A problem report (RFC 9457) answered 2xx is a failure told in its own
// words, whatever JSON it holds; so is a 207's answer in parts.
TEST(VendorAnswerText, AProblemReportIsNeverAResult) {
  // The problem type is recognised even with a charset parameter. The text gives the title, the
  // detail, and the reported status with its title.
  http::Response problem;
  problem.status = 200;
  problem.headers = {{"Content-Type", "application/problem+json; charset=utf-8"}};
  problem.body = R"({"type": "about:blank", "title": "Service Unavailable", "status": 503,
                     "detail": "Index warming up"})";
  EXPECT_TRUE(is_problem_answer(problem));
  EXPECT_EQ(vendor_problem_text("Acme", problem),
            "Acme answered 200 with a problem report, not a result: Service Unavailable: Index warming up (status 503 "
            "Service Unavailable)");
  // A 207 is reported as partial from its message, even with no content type.
  http::Response parts;
  parts.status = 207;
  parts.body = R"({"message": "2 of 5 regions failed"})";
  EXPECT_EQ(vendor_problem_text("Acme", parts),
            "Acme answered 207 Multi-Status, an answer in parts, not a whole result: 2 of 5 regions failed");
  // The same body under plain JSON is no problem, so the text is empty.
  http::Response plain;
  plain.status = 200;
  plain.headers = {{"Content-Type", "application/json"}};
  plain.body = problem.body;
  EXPECT_EQ(vendor_problem_text("Acme", plain), "");
}

}  // namespace
}  // namespace utils_vendor_test
}  // namespace morvane::toolkit
