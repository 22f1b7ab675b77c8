// The interface's fetch commands against a loopback HTTPS fake whose
// certificate is trusted through the development CA hook.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "shell/app/setup.h"
#include "shell/platform/app.h"
#include "tests/support/fake_vendor.h"
#include "tests/shell/test_support.h"
#include "tests/support/temp_dir.h"

#ifndef MORVANE_MAKE_TEST_CA
#error "MORVANE_MAKE_TEST_CA must name tests/fakes/make_test_ca.sh"
#endif

namespace shell {
namespace http_plugin_test {
namespace {

using platform::Json;
using testing::call;
using morvane::testing::FakeVendor;
using morvane::testing::TestCa;
using morvane::testing::TempDir;

// Runs the http plugin's fetch commands against a FakeVendor over HTTPS. The test CA is made once
// per suite, and its file is handed to the client through MORVANE_TEST_CA_FILE.
class HttpPlugin : public ::testing::Test {
 protected:
  // The CA is shared by every test in the suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() { certificates_ = new TestCa; }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override {
    // Without the development hook the client would not trust the fake's certificate, so the test
    // is skipped rather than failed.
    if (!morvane::http::test_hooks_enabled()) GTEST_SKIP() << "the test CA hook exists in development builds only";
    ::setenv("MORVANE_TEST_CA_FILE", certificates_->ca_file().c_str(), 1);
    set_up_app(app_, "");
  }
  void TearDown() override { ::unsetenv("MORVANE_TEST_CA_FILE"); }

  // emplace replaces any fake already serving; the routes map paths to canned answers, redirects
  // or repeated bodies.
  void serve(const Json& routes) {
    fake_.emplace(dir_.path(), Json{{"tls", certificates_->tls()}, {"routes", routes}});
  }
  // The fake builds an https URL for `path` on its own loopback port.
  std::string address(const std::string& path) { return fake_->url(path, "https"); }

  //! fetch with `config` (the url made from `path`), then fetch_send.
  std::pair<uint64_t, platform::CommandOutcome> send(const std::string& path, Json config = Json::object()) {
    config["url"] = address(path);
    auto rid = call(app_, "plugin:http|fetch", {{"clientConfig", config}});
    EXPECT_TRUE(rid.ok()) << rid.error();
    if (!rid.ok()) return {0, rid};
    const uint64_t id = rid.value().get<uint64_t>();
    return {id, call(app_, "plugin:http|fetch_send", {{"rid", id}})};
  }
  // fetch_read_body answers base64 text; reading it also frees the request, so a second read fails
  // with "No request with id".
  std::string body(uint64_t rid) {
    auto read = call(app_, "plugin:http|fetch_read_body", {{"rid", rid}});
    if (!read.ok()) return "error: " + read.error();
    auto bytes = morvane::base64_decode(read.value().get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "not base64";
  }

  static inline TestCa* certificates_ = nullptr;
  TempDir dir_{"morvane-http-plugin"};
  std::optional<FakeVendor> fake_;
  // Default options: these tests do not depend on a data directory.
  platform::App app_{platform::AppOptions{}};
};

// One request's life: fetch answers an id, fetch_send answers status, statusText, the final URL
// with its query, the id and header pairs, and fetch_read_body answers the body once.
TEST_F(HttpPlugin, AnAnswerGivesStatusHeadersAndBodyOnceThenItsIdIsFree) {
  serve({{"/version", {{"status", 201}, {"headers", {{"X-Release", "stable"}}}, {"body", R"({"version":"1.2.3"})"}}}});
  const std::string url = address("/version") + "?channel=beta";
  auto rid = call(app_, "plugin:http|fetch", {{"clientConfig", {{"url", url}}}});
  ASSERT_TRUE(rid.ok()) << rid.error();
  const uint64_t id = rid.value().get<uint64_t>();
  auto sent = call(app_, "plugin:http|fetch_send", {{"rid", id}});
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value()["status"], 201);
  EXPECT_EQ(sent.value()["statusText"], "Created");
  EXPECT_EQ(sent.value()["url"], url);
  EXPECT_EQ(sent.value()["rid"], id);
  bool release = false;
  // Headers arrive as [name, value] pairs; the test only needs the fake's X-Release header to be
  // among them.
  for (const auto& header : sent.value()["headers"]) {
    release = release || (header[0].get<std::string>() == "X-Release" && header[1] == "stable");
  }
  EXPECT_TRUE(release) << sent.value()["headers"].dump();
  // An id can be sent only once.
  EXPECT_EQ(call(app_, "plugin:http|fetch_send", {{"rid", id}}).error(),
            "Request " + std::to_string(id) + " was already sent");

  EXPECT_EQ(body(id), R"({"version":"1.2.3"})");
  EXPECT_EQ(body(id), "error: No request with id " + std::to_string(id));
}

// A same-host redirect is followed and its body is read under the first request's id; a redirect
// to another host fails the send and frees the id.
TEST_F(HttpPlugin, RedirectsAreFollowedOnlyWithinTheHost) {
  serve({{"/old", {{"redirect", "/version"}, {"status", 301}}},
         {"/away", {{"redirect", "https://elsewhere.example/version"}, {"status", 302}}},
         {"/version", {{"body", "current"}}}});
  auto [moved, followed] = send("/old");
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed.value()["status"], 200);
  // The answer's url is the address that was finally fetched, not the one requested.
  EXPECT_EQ(followed.value()["url"], address("/version"));
  EXPECT_EQ(body(moved), "current");

  // maxRedirections 0: the redirect itself is the answer.
  auto [kept, redirect] = send("/old", {{"maxRedirections", 0}});
  ASSERT_TRUE(redirect.ok()) << redirect.error();
  EXPECT_EQ(redirect.value()["status"], 301);
  EXPECT_EQ(redirect.value()["statusText"], "Moved Permanently");

  auto [away, refused] = send("/away");
  ASSERT_FALSE(refused.ok());
  // The error names method, host, port and path, then the reason; only this prefix is fixed.
  EXPECT_TRUE(refused.error().starts_with("Failed to fetch GET 127.0.0.1:" + std::to_string(fake_->port()) +
                                          "/away: the server redirected (302) to another host"))
      << refused.error();
  EXPECT_EQ(body(away), "error: No request with id " + std::to_string(away));
}

TEST_F(HttpPlugin, AnAnswerOver8MiBIsRefused) {
  // The body is one byte more than 8 MiB (8388609 bytes), so this route is just over the limit.
  serve({{"/big", {{"repeat", "x"}, {"times", 8 * 1024 * 1024 + 1}}}});
  auto [rid, sent] = send("/big");
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().find("/big: the answer is larger than 8 MiB"), std::string::npos) << sent.error();
}

// Holding 33 unread requests drops the first one: at most 32 answered requests wait for their
// bodies, and the oldest is dropped first.
TEST_F(HttpPlugin, RequestsWhoseBodyIsNeverReadAreDroppedOldestFirst) {
  serve({{"/version", {{"body", "v"}}}});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 33; ++i) {
    auto [rid, sent] = send("/version");
    ASSERT_TRUE(sent.ok()) << sent.error();
    ids.push_back(rid);
  }
  // 32 are held: the first went when the 33rd came.
  EXPECT_EQ(body(ids[0]), "error: No request with id " + std::to_string(ids[0]));
  // Reads of ids[1] and ids[32] show that only the oldest request was dropped.
  EXPECT_EQ(body(ids[1]), "v");
  EXPECT_EQ(body(ids[32]), "v");
  // A request dropped by fetch_cancel_body is gone too.
  auto rid = call(app_, "plugin:http|fetch", {{"clientConfig", {{"url", address("/version")}}}});
  ASSERT_TRUE(rid.ok());
  // fetch_cancel_body also works on a request that was never sent, and frees its id at once.
  ASSERT_TRUE(call(app_, "plugin:http|fetch_cancel_body", {{"rid", rid.value()}}).ok());
  EXPECT_EQ(call(app_, "plugin:http|fetch_send", {{"rid", rid.value()}}).error(),
            "No request with id " + std::to_string(rid.value().get<uint64_t>()));
}

}  // namespace
}  // namespace http_plugin_test
}  // namespace shell
