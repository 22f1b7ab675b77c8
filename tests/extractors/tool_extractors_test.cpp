// The extractors of tools that keep few assets: Bash (its server and user,
// read from the connection alone) and PostHog (the project's property
// definitions, against the loopback vendor fake).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "families/bash/bash_metadata_extractor.h"
#include "families/posthog/posthog_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace tool_extractors_test {
namespace {

using morvane::testing::answer;
using morvane::testing::FakeVendor;
using morvane::testing::keys_of;
using morvane::testing::steps_of;
using morvane::testing::TempDir;
using morvane::testing::ToolkitLogLines;

// Each case builds the extractor on a host, with or without a user written into it as "user@host",
// and reads server and user in the order the case names. The cases show that the order matters:
// "deploy" is split out of the host only when the user is read first.
TEST(BashExtractor, AHostWrittenWithItsUserGivesBoth) {
  struct Case {
    const char* name;
    std::string host, user;
    bool user_first;
    std::vector<std::string> servers, users;
  };
  const std::vector<Case> cases = {
      {"user in the host, user read first", "deploy@build.example", "", true, {"build.example"}, {"deploy"}},
      // Reading the server first keeps the host without its user.
      {"user in the host, server read first", "deploy@build.example", "", false, {"build.example"}, {}},
      {"user given", "build.example", "ops", false, {"build.example"}, {"ops"}},
      {"host only", "build.example", "", true, {"build.example"}, {}},
      {"nothing", "", "", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop at the end checks that this password text appears in no collected model; the port
    // is passed as text.
    BashSourceMetadataExtractor extractor("refresh-index-00000000", "bash", c.host, "pw-not-stored", "", "2222",
                                          c.user);
    CollectedModels servers, users;
    if (c.user_first) {
      users = extractor.extract_ssh_user();
      servers = extractor.extract_ssh_server();
    } else {
      servers = extractor.extract_ssh_server();
      users = extractor.extract_ssh_user();
    }
    EXPECT_EQ(keys_of(servers), c.servers);
    EXPECT_EQ(keys_of(users), c.users);
    // An SSH_USER entry is collected only when a user was found; with no user the type is absent,
    // not present and empty.
    EXPECT_EQ(extractor.get_collected_assets().count(core::protos::SSH_USER), c.users.empty() ? 0u : 1u);
    for (const auto& [type, models] : extractor.get_collected_assets()) {
      EXPECT_EQ(models.dump().find("pw-not-stored"), std::string::npos);
    }
  }
}

// Definitions lacking an id or a name are dropped, so in the listed case "no id" and the entry
// holding only "p3" are left out, and two of the four are kept.
TEST(PosthogExtractor, DefinitionsNeedAnIdAndANameAndARefusalIsAFailure) {
  constexpr const char* kKey = "phx_secret_4f1d";
  const std::string path = "GET /api/projects/42/property_definitions/";
  struct Case {
    const char* name;
    Json route;
    std::vector<std::string> kept;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"listed",
       answer({{"results", {{{"id", "p1"}, {"name", "$browser"}, {"property_type", "String"}},
                            {{"name", "no id"}},
                            {{"id", "p3"}},
                            {{"id", "p4"}, {"name", "plan"}}}}}),
       {"$browser", "plan"}, ""},
      {"empty", answer({{"results", Json::array()}}), {}, ""},
      {"refused", answer({{"detail", "Invalid personal API key."}}, 401), {},
       "Error fetching PostHog property definitions: PostHog answered 401: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("morvane-posthog-extractor");
    // Each case gets its own temporary directory and fake, so requests() counts that case's calls
    // alone.
    FakeVendor fake(dir.path(), {{"routes", {{path, c.route}}}});
    ToolkitLogLines log;
    PosthogSourceMetadataExtractor extractor("refresh-index-00000000", "posthog", fake.url(), kKey, "42");
    const auto properties = extractor.extract_property_definitions();
    EXPECT_EQ(keys_of(properties), c.kept);
    if (!c.kept.empty()) {
      EXPECT_EQ(properties["$browser"]["property_type"], "String");
      EXPECT_EQ(extractor.get_collected_assets(core::protos::POSTHOG_PROPERTY), properties);
    } else {
      // An empty listing or a refusal collects no asset type at all, rather than an empty
      // POSTHOG_PROPERTY entry.
      EXPECT_TRUE(extractor.get_collected_assets().empty());
    }
    if (c.failure.empty()) {
      EXPECT_TRUE(extractor.failures().empty());
    } else {
      ASSERT_EQ(steps_of(extractor), std::vector<std::string>{"extract_property_definitions"});
      // rfind at position 0 is a prefix test: the recorded error must start with the case's text,
      // which stops after the status, and the vendor's detail follows it.
      EXPECT_EQ(extractor.failures()[0].error.rfind(c.failure, 0), 0u) << extractor.failures()[0].error;
      EXPECT_NE(extractor.failures()[0].error.find("Invalid personal API key."), std::string::npos);
    }
    // The key goes out as a bearer token but must not appear in any log line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
  }
}

}  // namespace
}  // namespace tool_extractors_test
}  // namespace morvane::toolkit
