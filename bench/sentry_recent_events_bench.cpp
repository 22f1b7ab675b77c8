// Time of a recent-events search of the error tracker over 200 issues on
// loopback: the project list, the issue search, each issue's events read on
// the pool of reader threads, the sample, and the sampled events read in
// detail, against the fake vendor (tests/fakes/fake_vendor.mjs) at the
// vendor's fixed host. Reaching the fixed host takes the HTTP client's test
// hooks, which development builds and the benchmarks' build (make bench) have.
//
//   sentry_recent_events_bench [searches] [events per issue] [events to analyse]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/sentry/sentry_source_manager.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "stats.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::Json;
namespace toolkit = morvane::toolkit;

constexpr int kIssues = 200;
// 2024-05-01T10:00:00Z to 12:00:00Z.
constexpr int64_t kWindowStart = 1714557600;
constexpr int64_t kWindowEnd = 1714564800;

std::string iso(int64_t seconds) { return toolkit::format_to_github_timestamp(seconds); }

Json answer(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }

// The routes of a project with kIssues issues on two pages, each issue with
// `events_per_issue` events inside the window and its events' details.
Json routes(int events_per_issue) {
  Json routes = Json::object();
  routes["GET /api/0/organizations/acme/projects/"] =
      answer(Json::array({{{"id", "4504"}, {"slug", "checkout-api"}, {"name", "checkout-api"}}}));
  Json pages = Json::array();
  for (int page = 0; page < 2; ++page) {
    Json issues = Json::array();
    for (int i = page * kIssues / 2; i < (page + 1) * kIssues / 2; ++i) {
      issues.push_back({{"id", std::to_string(10000 + i)},
                        {"title", "Error " + std::to_string(i)},
                        {"lastSeen", iso(kWindowEnd - 60 - i)},
                        {"project", {{"slug", "checkout-api"}}}});
    }
    Json headers = Json::object();
    if (page == 0) {
      headers["Link"] =
          "<https://sentry.io/api/0/projects/acme/checkout-api/issues/?cursor=0:100:0>; rel=\"next\"; "
          "results=\"true\"; cursor=\"0:100:0\"";
    }
    pages.push_back({{"status", 200}, {"json", issues}, {"headers", headers}});
  }
  // The search reads page one, then page two; later searches start again.
  Json cycle = Json::array();
  for (int round = 0; round < 64; ++round) {
    cycle.push_back(pages[0]);
    cycle.push_back(pages[1]);
  }
  routes["GET /api/0/projects/acme/checkout-api/issues/"] = cycle;
  for (int i = 0; i < kIssues; ++i) {
    const std::string issue = std::to_string(10000 + i);
    Json events = Json::array();
    for (int e = 0; e < events_per_issue; ++e) {
      const std::string id = issue + "e" + std::to_string(e);
      events.push_back({{"eventID", id}, {"groupID", issue}, {"dateCreated", iso(kWindowStart + 60 * (i + e))}});
      routes["GET /api/0/projects/acme/checkout-api/events/" + id + "/"] = answer(
          {{"eventID", id},
           {"groupID", issue},
           {"dateCreated", iso(kWindowStart + 60 * (i + e))},
           {"title", "KeyError: 'cart_id'"},
           {"message", "cart lookup failed"},
           {"entries",
            Json::array({{{"type", "exception"},
                          {"data",
                           {{"values", Json::array({{{"type", "KeyError"},
                                                     {"stacktrace",
                                                      {{"frames", Json::array({{{"filename", "checkout/views.py"},
                                                                                {"lineNo", 88},
                                                                                {"function", "submit_order"}},
                                                                               {{"filename", "core/handlers.py"},
                                                                                {"lineNo", 12},
                                                                                {"function", "dispatch"}}})}}}}})}}}}})}});
    }
    routes["GET /api/0/organizations/acme/issues/" + issue + "/events/"] = answer(events);
  }
  return routes;
}

}  // namespace

int main(int argc, char** argv) {
  if (!morvane::http::test_hooks_enabled()) {
    std::printf("sentry_recent_events_bench: skipped, it needs a development build's test hooks\n");
    return 0;
  }
  // The fake answers 64 rounds of the two issue pages.
  const int searches = std::min(argc > 1 ? std::atoi(argv[1]) : 10, 60);
  const int events_per_issue = argc > 2 ? std::atoi(argv[2]) : 5;
  const int to_analyse = argc > 3 ? std::atoi(argv[3]) : 100;

  morvane::testing::TestCa ca({"sentry.io"});
  morvane::testing::TempDir dir("morvane-sentry-bench");
  morvane::testing::FakeVendor sentry(
      dir.path(), Json{{"tls", ca.tls()}, {"routes", routes(events_per_issue)}, {"idle_timeout_ms", 600000}},
      /*record=*/false);
  ::setenv("MORVANE_TEST_CA_FILE", ca.ca_file().c_str(), 1);
  ::setenv("MORVANE_TEST_CONNECT_TO", ("sentry.io:443:127.0.0.1:" + std::to_string(sentry.port())).c_str(), 1);

  morvane::OrderedJson entry = {{"type", "SENTRY"}, {"api_key", "bench-key"}, {"org_slug", "acme"}};
  const toolkit::Connector connector = toolkit::credential_yaml_to_connector_proto("sentry", entry).value();
  toolkit::SentryTask task;
  task.set_type(toolkit::SentryTask::FETCH_LIST_OF_RECENT_EVENTS_WITH_SEARCH_QUERY);
  auto* search = task.mutable_fetch_list_of_recent_events_with_search_query();
  search->mutable_project_slug()->set_value("checkout-api");
  search->mutable_query()->set_value("is:unresolved");
  search->mutable_max_events_to_analyse()->set_value(to_analyse);
  toolkit::TimeRange window;
  window.set_time_geq(kWindowStart);
  window.set_time_lt(kWindowEnd);

  toolkit::set_toolkit_log_sink([](morvane::LogLevel, std::string_view) {});
  toolkit::SentrySourceManager::set_sample_seed_for_testing(7);
  std::vector<double> micros;
  size_t rows = 0;
  for (int index = 0; index <= searches; ++index) {
    const auto start = Clock::now();
    const auto outcome =
        toolkit::SentrySourceManager().execute_fetch_list_of_recent_events_with_search_query(window, task, &connector);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (outcome.results.size() != 1 || !outcome.results[0].has_logs()) {
      std::printf("search failed: %s\n", outcome.results.empty() ? "no result"
                                                                  : outcome.results[0].text().output().value().c_str());
      return 1;
    }
    rows = static_cast<size_t>(outcome.results[0].logs().rows_size());
    // The first search warms connections and descriptors.
    if (index > 0) micros.push_back(elapsed);
  }
  const std::string label = "sentry recent-events search (" + std::to_string(kIssues) + " issues, " +
                            std::to_string(kIssues * events_per_issue) + " events, " + std::to_string(rows) +
                            " read in detail)";
  print_latency(label.c_str(), micros);
  return 0;
}
