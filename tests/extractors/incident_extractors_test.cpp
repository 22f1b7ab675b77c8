// The incident services' extractors against the loopback vendor fake at their
// fixed hosts: PagerDuty's incidents over pages with their alerts of the last
// seven days (times compared as times, whatever their zone), and Opsgenie's
// teams and escalation policies keyed by id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/utils/time_utils.h"
#include "families/opsgenie/opsgenie_metadata_extractor.h"
#include "families/pagerduty/pagerduty_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace incident_extractors_test {
namespace {

using morvane::testing::answer;
using morvane::testing::FixedHostVendor;
using morvane::testing::keys_of;
using morvane::testing::steps_of;
using morvane::testing::ToolkitLogLines;

std::vector<std::string> incident_hosts() { return {"api.pagerduty.com", "api.opsgenie.com"}; }

class IncidentExtractors : public morvane::testing::FixedHostTest<incident_hosts> {};

//! Now less `hours`, as UTC text with "Z", or in the zone `offset_hours`
//! east of UTC ("+05:00").
std::string hours_ago(int hours, int offset_hours = 0) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t when = now - int64_t{hours} * 3600;
  if (offset_hours == 0) return iso_utc(static_cast<uint64_t>(when));
  char zone[8];
  std::snprintf(zone, sizeof zone, "+%02d:00", offset_hours);
  return format_utc(when + int64_t{offset_hours} * 3600, "%Y-%m-%dT%H:%M:%S") + zone;
}

Json alert(const std::string& id, const std::string& created_at, Json details = nullptr) {
  Json item = {{"id", id}, {"created_at", created_at}};
  if (!details.is_null()) item["body"] = {{"details", details}};
  return item;
}

TEST_F(IncidentExtractors, PagerDutyKeepsIncidentsWithRecentAlertsOverEveryPage) {
  ToolkitLogLines log;
  const Json first = {{"incidents", {{{"id", "P1"}}, {{"id", "P2"}}, {{"title", "no id"}}}}, {"more", true}};
  const Json second = {{"incidents", {{{"id", "P3"}}, {{"id", "P4"}}}}, {"more", false}};
  // P2's newest alert is 7 days and 2 hours old, written in a zone east of
  // UTC: as text it sorts after the cut-off, as a time it is before it.
  FixedHostVendor fake(
      *ca_, incident_hosts(), dir_.path(),
      {{"GET /incidents?offset=0", answer(first)},
       {"GET /incidents?offset=100", answer(second)},
       {"GET /incidents/P1/alerts",
        answer({{"alerts", {alert("A1", hours_ago(24), {{"host", "db-1"}}), alert("A0", hours_ago(24 * 8))}},
                {"more", false}})},
       {"GET /incidents/P2/alerts", answer({{"alerts", {alert("B1", hours_ago(24 * 7 + 2, 5))}}, {"more", false}})},
       {"GET /incidents/P3/alerts", answer({{"error", {{"message", "Internal failure"}}}}, 500)},
       {"GET /incidents/P4/alerts", answer({{"alerts", {alert("D1", hours_ago(1, 3))}}, {"more", false}})}});
  PagerDutyConnectorMetadataExtractor extractor("refresh-1", "pagerduty-connector", "pd_token", "oncall@acme.test");
  const auto incidents = extractor.extract_alerts();

  EXPECT_EQ(keys_of(incidents), (std::vector<std::string>{"P1", "P4"}));
  ASSERT_EQ(incidents["P1"].size(), 1u);
  EXPECT_EQ(incidents["P1"][0]["alert"]["id"], "A1");
  EXPECT_EQ(incidents["P1"][0]["details"], (Json{{"host", "db-1"}}));
  EXPECT_EQ(incidents["P4"][0]["details"], Json::object());
  EXPECT_EQ(extractor.get_collected_assets(core::protos::PAGERDUTY_INCIDENT), incidents);
  // The failing incident is told, and the others are kept.
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_alerts"});
  EXPECT_TRUE(log.has("Error processing alerts for pagerduty incident P3: PagerDuty answered 500"));
  const auto sent = fake.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["url"], "/incidents?limit=100&offset=0");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Token token=pd_token");
}

TEST_F(IncidentExtractors, PagerDutyListingStopsAtTheBoundAndAFailedPageKeepsWhatWasRead) {
  // 60 pages of 100 incidents, more to come on each but the last. One
  // incident a page carries an id and a recent alert; the others, without
  // one, are listed and passed over, so the walk asks few alerts.
  constexpr int kPages = 60;
  Json routes = Json::object();
  for (int page = 0; page < kPages; ++page) {
    const std::string id = "P" + std::to_string(page);
    Json incidents = Json::array({{{"id", id}}});
    for (int i = 1; i < PdApiProcessor::kPageSize; ++i) incidents.push_back({{"title", "unassigned"}});
    routes["GET /incidents?offset=" + std::to_string(page * PdApiProcessor::kPageSize)] =
        answer({{"incidents", incidents}, {"more", page + 1 < kPages}});
    routes["GET /incidents/" + id + "/alerts"] = answer({{"alerts", {alert("A" + id, hours_ago(1))}}, {"more", false}});
  }
  FixedHostVendor fake(*ca_, incident_hosts(), dir_.path(), routes);
  const auto listings = [&] {
    size_t count = 0;
    for (const auto& request : fake.requests()) {
      count += std::string(request["url"]).starts_with("/incidents?") ? 1 : 0;
    }
    return count;
  };

  PagerDutyConnectorMetadataExtractor bounded("refresh-1", "pd", "pd_token", "");
  const auto read = bounded.extract_alerts();
  // 5,000 incidents are 50 pages: the incidents of those are kept, the cut
  // is recorded, and no later page is asked.
  EXPECT_EQ(read.size(), 50u);
  EXPECT_TRUE(read.contains("P49"));
  EXPECT_FALSE(read.contains("P50"));
  EXPECT_EQ(bounded.get_collected_assets(core::protos::PAGERDUTY_INCIDENT), read);
  EXPECT_EQ(steps_of(bounded), std::vector<std::string>{"extract_alerts"});
  EXPECT_TRUE(morvane::testing::has_failure(bounded, "extract_alerts",
                                            "Error fetching pagerduty incidents: stopped at 5000 items"));
  EXPECT_EQ(listings(), 50u);

  // A page that fails ends the listing: what the pages before it gave is
  // kept, and the failure is recorded in the vendor's words.
  routes["GET /incidents?offset=1000"] = answer({{"error", {{"message", "Internal failure"}}}}, 500);
  fake.replace(routes);
  PagerDutyConnectorMetadataExtractor failed("refresh-2", "pd", "pd_token", "", PagerDutyExtractorTexts::pd);
  const auto kept = failed.extract_alerts();
  EXPECT_EQ(kept.size(), 10u);
  EXPECT_TRUE(kept.contains("P9"));
  EXPECT_EQ(failed.failures().size(), 1u);
  EXPECT_TRUE(morvane::testing::has_failure(failed, "extract_alerts",
                                            "Error fetching incidents: PagerDuty answered 500: Internal failure"));
}

TEST_F(IncidentExtractors, PagerDutyEmptyOrRefusedListingsStoreNothing) {
  struct Case {
    std::string name;
    PagerDutyExtractorTexts texts;
    Json listing;
    std::string logged;
    bool failed;
  };
  const Case cases[] = {
      {"empty, long texts", PagerDutyExtractorTexts::pagerduty, answer({{"incidents", Json::array()}}),
       "ERROR No pagerduty incidents found", false},
      {"empty, short texts", PagerDutyExtractorTexts::pd, answer({{"incidents", Json::array()}}),
       "INFO No incidents found", false},
      {"refused, long texts", PagerDutyExtractorTexts::pagerduty, answer({{"error", {{"message", "Bad key"}}}}, 401),
       "Error fetching pagerduty incidents: PagerDuty answered 401: Bad key", true},
      {"refused, short texts", PagerDutyExtractorTexts::pd, answer({{"error", {{"message", "Bad key"}}}}, 401),
       "Error fetching incidents: PagerDuty answered 401: Bad key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolkitLogLines log;
    FixedHostVendor fake(*ca_, incident_hosts(), dir_.path(), {{"GET /incidents", c.listing}});
    PagerDutyConnectorMetadataExtractor extractor("refresh-1", "pd", "pd_token", "", c.texts);
    EXPECT_TRUE(extractor.extract_alerts().empty());
    EXPECT_TRUE(extractor.get_collected_assets().empty());
    EXPECT_EQ(extractor.failures().size(), c.failed ? 1u : 0u);
    const auto lines = log.leveled();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(c.logged) != std::string::npos; }))
        << c.logged;
  }
}

TEST_F(IncidentExtractors, OpsgenieTeamsAndPoliciesAreKeyedByIdAndAFailureReachesTheCaller) {
  FixedHostVendor fake(*ca_, incident_hosts(), dir_.path(),
                       {{"GET /v2/teams", answer({{"data", {{{"id", "t1"}, {"name", "ops"}}, {{"name", "no id"}}}}})},
                        {"GET /v2/escalations", answer({{"message", "Key has no access"}}, 403)}});
  OpsGenieConnectorMetadataExtractor extractor("refresh-1", "opsgenie-connector", "genie_key");
  const auto teams = extractor.extract_teams();
  EXPECT_EQ(keys_of(teams), std::vector<std::string>{"t1"});
  EXPECT_EQ(extractor.get_collected_assets(core::protos::OPS_GENIE_TEAM), teams);
  EXPECT_THROW(extractor.extract_escalation_policy(), ToolkitError);
  EXPECT_TRUE(extractor.get_collected_assets(core::protos::OPS_GENIE_ESCALATION).empty());
  EXPECT_EQ(fake.requests().at(0)["headers"]["authorization"], "GenieKey genie_key");
}

}  // namespace
}  // namespace incident_extractors_test
}  // namespace morvane::toolkit
