// The one road from a stored credentials entry to its family's Connector: the
// connection test's and the refresh's reading is the conversion's; the
// tools' reading takes every spelling and default its family describes, and
// every family with tools gets a complete Connector from a filled entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/credential_utils.h"
#include "descriptors/family_descriptor.h"

namespace family_connector_test {
namespace {

namespace families = morvane::families;
namespace protos = core::protos;
using morvane::OrderedJson;
using morvane::toolkit::EntryUse;
using morvane::toolkit::to_connector;

TEST(FamilyConnector, TheStoredReadingIsTheConversionsReading) {
  const OrderedJson entry = {{"type", "SENTRY"}, {"api_key", "k"}, {"org_slug", "acme"}};
  auto connection = to_connector("sentry", entry);
  ASSERT_TRUE(connection.ok()) << connection.error();
  auto converted = morvane::toolkit::credential_yaml_to_connector_proto("sentry", entry);
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(connection->connector.SerializeAsString(), converted->SerializeAsString());
  EXPECT_TRUE(connection->plain.empty());

  // Its failures are the conversion's texts; "AWS" stays no kind to convert.
  EXPECT_EQ(to_connector("sentry", {{"type", "SENTRY"}, {"api_key", "k"}}).error(),
            "Api key or org slug not found in credential yaml for sentry source in connector: sentry");
  EXPECT_EQ(to_connector("aws", {{"type", "AWS"}, {"aws_access_key", "a"}, {"aws_secret_key", "s"}}).error(),
            "Invalid type in credential yaml for connector: aws");
}

TEST(FamilyConnector, TheToolsReadingRefusesWhatItCannotUse) {
  struct Case {
    const char* entry_id;
    OrderedJson entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A value that is no text or number counts as missing.
      {"sentry", {{"api_key", true}, {"org_slug", "acme"}}, "Missing Sentry API key or organization slug"},
      {"sentry", {{"api_key", {{"nested", "k"}}}, {"org_slug", "acme"}}, "Missing Sentry API key or organization slug"},
      {"sentry", OrderedJson(nullptr), "Missing Sentry API key or organization slug"},
      // Required sets are checked in order.
      {"github", {{"org", "acme"}}, "Missing GitHub token"},
      {"datadog", {{"api_key", "a"}, {"app_key", "b"}}, "Missing Datadog host (datadog_api_domain)"},
      // An address that does not parse.
      {"elasticsearch", {{"host", "ftp://es.example"}}, "Invalid Elasticsearch host: "},
      // Families without tools.
      {"kubernetes", {{"cluster_name", "c"}}, "No tools run on the credentials entry kubernetes"},
      {"no_such_entry", OrderedJson::object(), "No tools run on the credentials entry no_such_entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry_id) + " " + c.entry.dump());
    auto connection = to_connector(c.entry_id, c.entry, EntryUse::tool);
    ASSERT_FALSE(connection.ok());
    // The address's own fault follows the descriptor's text.
    EXPECT_EQ(connection.error().substr(0, c.error.size()), c.error);
    if (c.error.back() != ' ') {
      EXPECT_EQ(connection.error(), c.error);
    }
  }
}

// Each family with tools, its entry filled under the first spelling of every
// key: the Connector is of the tools' kind and holds every key that is not
// plain, with the entry's text; numbers are read as their text.
TEST(FamilyConnector, EveryFamilyWithToolsGetsACompleteConnector) {
  size_t walked = 0;
  for (const families::FamilyDescriptor& family : families::family_descriptors()) {
    if (!family.tool_connector) continue;
    ASSERT_TRUE(family.entry) << family.name << " has tools but no credentials entry";
    SCOPED_TRACE(family.entry->id);
    ++walked;
    const families::ToolConnector& tool = *family.tool_connector;
    OrderedJson entry = {{"type", "NOT_A_KIND"}};
    size_t number = 0;
    for (const families::ToolEntryKey& key : tool.keys) {
      if (key.fixed) continue;
      if (key.url) {
        entry[key.read.front()] = "host" + std::to_string(++number);
      } else {
        entry[key.read.front()] = ++number;
      }
    }
    auto connection = to_connector(family.entry->id, entry, EntryUse::tool);
    ASSERT_TRUE(connection.ok()) << connection.error();
    const auto& connector = connection->connector;
    EXPECT_EQ(protos::Source_Name(connector.type()), tool.kind);
    EXPECT_EQ(connector.name().value(), family.entry->id);
    for (const families::ToolEntryKey& key : tool.keys) {
      const OrderedJson& given = entry.contains(key.read.front()) ? entry[key.read.front()] : OrderedJson();
      const std::string expected = key.fixed ? *key.fixed : given.is_string() ? given.get<std::string>() : given.dump();
      if (key.plain) {
        EXPECT_EQ(connection->plain.at(key.file), expected) << key.file;
        continue;
      }
      bool found = false;
      for (const auto& held : connector.keys()) found = found || held.key().value() == expected;
      EXPECT_TRUE(found) << key.file << " = " << expected;
    }
  }
  // grafana, github, datadog, sentry, signoz, elasticsearch, postgres, aws, azure, gcp
  EXPECT_EQ(walked, 10u);
}

}  // namespace
}  // namespace family_connector_test
