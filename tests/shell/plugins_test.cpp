/*
 * Tests the plugin command layer of a platform::App: refusal of ungranted commands, handlers for
 * every grant, event delivery per connection, opener and fetch address rules, the sign-in key
 * setup, XDG directory resolution and the image limit. Most tests share the PluginsTest fixture,
 * whose app is prepared by set_up_app with an empty key. The others build their own App, either
 * with set_up_app or with only register_platform_commands. Every command goes through
 * testing::call, whose outcome offers ok(), value() and error().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>
#include <thread>

#include "shell/app/setup.h"
#include "shell/platform/app.h"
#include "shell/platform/permissions.h"
#include "shell/platform/platform_commands.h"
#include "shell/platform/plugins/plugins.h"
#include "tests/shell/test_support.h"
#include "tests/support/temp_dir.h"

namespace shell {
namespace plugins_test {
namespace {

using platform::Json;
using testing::call;

namespace fs = std::filesystem;

using morvane::testing::TempDir;

// app_ is built in the initialiser list from options(), and only then does set_up_app register the
// plugins.
class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest() : app_(options()) { set_up_app(app_, ""); }
  static platform::AppOptions options() {
    platform::AppOptions o;
    // This is one fixed path under the system temp directory, not a TempDir, so every fixture test
    // uses the same data directory.
    o.data_dir = fs::temp_directory_path() / "morvane-plugins-test";
    return o;
  }
  platform::App app_;
};

TEST_F(PluginsTest, PluginCommandsOutsideThePermissionTableAreRefused) {
  // "plugin:event|Listen" differs from the granted "plugin:event|listen" only in case, so this
  // shows command names are matched exactly.
  for (const char* command : {"plugin:store|get", "plugin:store|set", "plugin:process|exit", "plugin:process|restart",
                              "plugin:updater|check", "plugin:updater|download_and_install", "plugin:shell|execute",
                              "plugin:shell|spawn", "plugin:fs|read_file", "plugin:event|Listen"}) {
    SCOPED_TRACE(command);
    auto outcome = call(app_, command, Json::object());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), std::string("Command ") + command + " not allowed: the interface has no permission for it");
  }
  // This pins the grant table at 101 entries, so adding or removing a grant means updating this
  // count.
  EXPECT_EQ(platform::granted_plugin_commands().size(), 101u);
}

// This is the converse of the test above: each name in the grant table must resolve to a
// registered handler.
TEST_F(PluginsTest, EveryGrantedPluginCommandHasAHandler) {
  for (std::string_view command : platform::granted_plugin_commands()) {
    EXPECT_NE(app_.registry().find(command), nullptr) << command;
  }
}

TEST_F(PluginsTest, EventsReachEverySubscribedConnectionOnceAndStopAfterUnlisten) {
  auto first = std::make_shared<testing::RecordingSink>();
  auto second = std::make_shared<testing::RecordingSink>();
  auto bystander = std::make_shared<testing::RecordingSink>();
  // connect returns the handle that call takes as the calling connection and that disconnect later
  // removes.
  auto a = app_.events().connect(first);
  auto b = app_.events().connect(second);
  auto c = app_.events().connect(bystander);

  // Listening twice on one connection gives two distinct ids. The emit below still delivers only
  // one message to that connection.
  auto first_id = call(app_, "plugin:event|listen", {{"event", "debug-echo"}}, a);
  auto first_again = call(app_, "plugin:event|listen", {{"event", "debug-echo"}}, a);
  ASSERT_TRUE(call(app_, "plugin:event|listen", {{"event", "debug-echo"}}, b).ok());
  ASSERT_TRUE(call(app_, "plugin:event|listen", {{"event", "other-event"}}, c).ok());
  ASSERT_TRUE(first_id.ok() && first_again.ok());
  EXPECT_NE(first_id.value(), first_again.value());

  // Both a and b listen to "debug-echo", so each gets one copy; c listens only to "other-event".
  ASSERT_TRUE(call(app_, "plugin:event|emit", {{"event", "debug-echo"}, {"payload", {{"count", 1}}}}, a).ok());
  Json expected = Json::parse(R"({"type":"event","event":"debug-echo","payload":{"count":1}})");
  ASSERT_EQ(first->messages().size(), 1u);  // two listeners, one message per connection
  EXPECT_EQ(Json::parse(first->messages()[0]), expected);
  ASSERT_EQ(second->messages().size(), 1u);
  EXPECT_TRUE(bystander->messages().empty());

  // emit_to the main window reaches the same pages; another label reaches none.
  ASSERT_TRUE(call(app_, "plugin:event|emit_to", {{"target", "main"}, {"event", "debug-echo"}}, b).ok());
  // An unknown target is not an error but delivers nothing. Second therefore ends at two messages:
  // the emit plus the emit_to aimed at "main".
  ASSERT_TRUE(call(app_, "plugin:event|emit_to", {{"target", "elsewhere"}, {"event", "debug-echo"}}, b).ok());
  EXPECT_EQ(second->messages().size(), 2u);

  // Both ids are removed before the direct emit below, after which connection a receives nothing
  // more.
  for (const auto& id : {first_id.value(), first_again.value()}) {
    ASSERT_TRUE(call(app_, "plugin:event|unlisten", {{"event", "debug-echo"}, {"eventId", id}}, a).ok());
  }
  // b is dropped by disconnecting instead of unlistening. The emit from the App itself, with a
  // null payload, then reaches neither page, so both counts stay at 2.
  app_.events().disconnect(b);
  app_.events().emit("debug-echo", nullptr);
  EXPECT_EQ(first->messages().size(), 2u);
  EXPECT_EQ(second->messages().size(), 2u);

  // A name with a space is refused when listening, with an error containing "is not a valid event
  // name".
  auto bad = call(app_, "plugin:event|listen", {{"event", "has space"}}, a);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("is not a valid event name"), std::string::npos);
}

TEST(Opener, OnlyWebAndMailAddressesCanBeOpened) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // The scheme matches regardless of case, but an address needs a host or, for mailto, a
  // recipient. A newline anywhere, other schemes, bare paths, option-like text and the empty
  // string are all refused.
  const Case cases[] = {
      {"https://example.com/docs", true},  {"HTTP://Example.com", true},   {"mailto:oncall@example.com", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"morvane://app/", false},
      {"/usr/bin/xterm", false},           {"-e evil", false},             {"https://", false},
      {"https:///local", false},           {"mailto:", false},             {"https://a.b/\nx", false},
      {"ftp://example.com", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_openable_address(c.address), c.allowed) << c.address;
}

// The fake xdg-open appends each argument on its own line, so one recorded line proves the whole
// address arrived as one argument. The space and the $(…) in the address would show up as
// splitting or shell expansion otherwise.
TEST_F(PluginsTest, OpenRunsXdgOpenWithTheAddressAsOneArgument) {
  TempDir bin_dir("morvane-opener");
  const fs::path& bin = bin_dir.path();
  fs::path record = bin / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string() << "'; done\n";
  }
  // owner_all includes execute, so the script can be run through PATH.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH must be set in the test environment. The fake directory is put first so its xdg-open is
  // found before the system one.
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  auto refused = call(app_, "plugin:shell|open", {{"path", "file:///etc/passwd"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Only http, https and mailto addresses can be opened: file:///etc/passwd");
  // Asking for a specific program through "with" is refused; only the failure is checked, not its
  // text.
  auto with_program = call(app_, "plugin:shell|open", {{"path", "https://example.com"}, {"with", "firefox"}});
  EXPECT_FALSE(with_program.ok());

  const std::string address = "https://example.com/a b?q=$(touch /tmp/x)&r=1";
  auto opened = call(app_, "plugin:shell|open", {{"path", address}});
  // PATH is restored before any assertion, so a failing ASSERT cannot leave it changed for later
  // tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.ok()) << opened.error();

  // The fake opener runs detached; wait for its record.
  std::string recorded;
  // The loop polls up to 200 times at 25 ms, about five seconds. getline with a '\0' delimiter
  // reads the whole file at once.
  for (int i = 0; i < 200 && recorded.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, recorded, '\0');
    if (recorded.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(recorded, address + "\n");
}

TEST_F(PluginsTest, FetchAllowsHttpsOnly) {
  // These cover plain http, other schemes, https with no host, and a scheme that only begins with
  // "https".
  for (const char* url : {"http://127.0.0.1:1/", "ftp://127.0.0.1/", "file:///etc/passwd", "https://", "httpsx://a"}) {
    auto outcome = call(app_, "plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}}}});
    ASSERT_FALSE(outcome.ok()) << url;
    EXPECT_EQ(outcome.error(), std::string("url not allowed: ") + url + " (only https addresses may be fetched)");
  }
  // An https address goes through the client; nothing listens on port 1.
  // The error names method, host and path, never the query or a header value.
  auto rid = call(app_, "plugin:http|fetch",
                  {{"clientConfig",
                    {{"method", "GET"},
                     {"url", "https://127.0.0.1:1/v1/check?token=s3cret-query"},
                     {"headers", Json::array({Json::array({"Authorization", "Bearer s3cret-header"})})},
                     {"connectTimeout", 2000}}}});
  // fetch only registers the request and returns its resource id; the connection is attempted in
  // fetch_send.
  ASSERT_TRUE(rid.ok()) << rid.error();
  auto sent = call(app_, "plugin:http|fetch_send", {{"rid", rid.value()}});
  ASSERT_FALSE(sent.ok());
  // rfind at position 0 is a prefix test. The error must name the method, host:port and path,
  // without the query.
  EXPECT_EQ(sent.error().rfind("Failed to fetch GET 127.0.0.1:1/v1/check: could not connect: ", 0), 0u) << sent.error();
  // Neither the query token nor the header token may appear anywhere in the error.
  EXPECT_EQ(sent.error().find("s3cret"), std::string::npos) << sent.error();
  // A request that failed is freed: no body is left to read.
  EXPECT_EQ(call(app_, "plugin:http|fetch_read_body", {{"rid", rid.value()}}).error(),
            "No request with id " + std::to_string(rid.value().get<uint64_t>()));

  // An id that was never issued gets the same "No request with id" error as a freed one.
  auto unknown = call(app_, "plugin:http|fetch_send", {{"rid", 987654}});
  EXPECT_EQ(unknown.error(), "No request with id 987654");
  // A header entry holding only a name, with no value, is refused.
  auto bad_headers = call(app_, "plugin:http|fetch",
                          {{"clientConfig", {{"url", "https://a.example"}, {"headers", {{"only-name"}}}}}});
  EXPECT_FALSE(bad_headers.ok());
}

TEST(Clerk, WithoutAKeyTheSignInLayerRunsInLocalMode) {
  // Each key gets a fresh App with default options. An empty key must report localMode true and a
  // non-empty one false, and both report the key back.
  for (const std::string key : {"", "pk_test_abc"}) {
    platform::App app(platform::AppOptions{});
    set_up_app(app, key);
    auto init = call(app, "plugin:clerk|initialize", Json::object());
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init.value()["publishableKey"], key);
    EXPECT_EQ(init.value()["localMode"], key.empty());
    // The authorization header starts as null and returns exactly what
    // set_client_authorization_header stored.
    EXPECT_TRUE(call(app, "plugin:clerk|get_client_authorization_header", Json::object()).value().is_null());
    ASSERT_TRUE(call(app, "plugin:clerk|set_client_authorization_header", {{"header", "Bearer t"}}).ok());
    EXPECT_EQ(call(app, "plugin:clerk|get_client_authorization_header", Json::object()).value(), "Bearer t");
  }
}

TEST(PlatformCommands, DirectoriesFollowXdgVariablesOnlyWhenTheyAreAbsolute) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int directory;
    std::optional<std::string> expected;  // nullopt: "unknown path"
  };
  // The cases show a trailing slash being dropped ("/c/" gives "/c") and a relative
  // XDG_CONFIG_HOME falling back to HOME. With no HOME, even the config case gives "unknown path".
  const std::vector<Case> cases = {
      {"config from XDG", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/xdg/conf"}}, 13, "/xdg/conf/com.morvane.morvane"},
      {"relative XDG is ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "conf"}}, 3, "/h/.config"},
      {"cache from XDG", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c/"}}, 2, "/c"},
      {"fonts below the data home", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, 20, "/d/fonts"},
      {"runtime", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, 22, "/run/user/7"},
      {"no home", {}, 21, std::nullopt},
      {"no home, no config", {}, 13, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data_dir;
    platform::AppOptions options;
    options.data_dir = data_dir.path();
    // The lambda keeps its own copy of the case's map, so lookups stay valid while the App lives.
    options.env = [env = c.env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    platform::App app(std::move(options));
    // Only the platform commands are registered here, without set_up_app.
    platform::register_platform_commands(app.registry());
    auto outcome = call(app, "plugin:path|resolve_directory", {{"directory", c.directory}});
    if (c.expected) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome.value(), *c.expected);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), "unknown path");
    }
  }
}

TEST_F(PluginsTest, ImagesAreHeldUpToTheirLimitAndClosingOneMakesRoom) {
  const Json pixel = {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}};
  uint64_t first = 0;
  // 256 one-pixel images must all succeed; the 257th is refused with a count message.
  for (int i = 0; i < 256; ++i) {
    auto rid = call(app_, "plugin:image|new", pixel);
    ASSERT_TRUE(rid.ok()) << i << ": " << rid.error();
    // The first id is kept so that closing it can prove one slot is freed for the next image|new.
    if (i == 0) first = rid.value().get<uint64_t>();
  }
  auto refused = call(app_, "plugin:image|new", pixel);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "256 images are held already; close one first");
  ASSERT_TRUE(call(app_, "plugin:resources|close", {{"rid", first}}).ok());
  EXPECT_TRUE(call(app_, "plugin:image|new", pixel).ok());
}

}  // namespace
}  // namespace plugins_test
}  // namespace shell
