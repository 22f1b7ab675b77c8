// Whole calls against the loopback fake: bodies, answers, limits, redirects,
// retries, streams and cancellation, and the error-text policy.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/http/client.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::http {
namespace client_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

//! Every line the client logs during a test.
class CapturedLog {
 public:
  CapturedLog() {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { set_log_sink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HttpClient : public ::testing::Test {
 protected:
  Url url(const FakeVendor& fake, std::string_view path = "") {
    auto parsed = Url::parse(fake.url(path));
    if (!parsed) throw std::runtime_error(parsed.error());
    return std::move(parsed).value();
  }

  TempDir dir_{"morvane-http"};
  CapturedLog log_;
};

TEST_F(HttpClient, BodiesAreSentWithTheirContentTypes) {
  FakeVendor fake(dir_.path(), {{"routes", {{"/in", {{"body", "{}"}}}}}});
  struct Case {
    Body body;
    std::string content_type;
    std::string sent;
  };
  const Case cases[] = {
      {Body::json({{"q", "a&b"}, {"n", 1}}), "application/json", R"({"n":1,"q":"a&b"})"},
      {Body::form({{"grant_type", "client credentials"}, {"scope", "a&b=c"}}),
       "application/x-www-form-urlencoded", "grant_type=client+credentials&scope=a%26b%3Dc"},
      {Body::raw("text/plain; charset=utf-8", "line 1\nline 2"), "text/plain; charset=utf-8", "line 1\nline 2"},
  };
  for (const auto& c : cases) {
    Request request = Request::post(url(fake, "/in"), c.body);
    request.method = "PUT";
    ASSERT_TRUE(fetch_json(request)) << c.sent;
    const Json sent = fake.requests().back();
    EXPECT_EQ(sent["method"], "PUT");
    EXPECT_EQ(sent["headers"]["content-type"], c.content_type);
    EXPECT_EQ(sent["body"], c.sent);
  }
  Request empty = Request::get(url(fake, "/in"));
  empty.method = "POST";
  ASSERT_TRUE(fetch_json(empty));
  EXPECT_EQ(fake.requests().back()["headers"]["content-length"], "0");
}

TEST_F(HttpClient, EncodedSegmentsAndQueryReachTheServerAsSent) {
  FakeVendor fake(dir_.path(), {{"routes", Json::object()}});
  const Url target = url(fake, "/api").segments({"a/b", "...", "x?y#z"}).query("q", "1&2");
  EXPECT_EQ(send(Request::get(target))->status, 404);
  EXPECT_EQ(fake.requests().at(0)["url"], "/api/a%2Fb/.../x%3Fy%23z?q=1%262");
  // A whole ".." is refused before anything is sent.
  const auto refused = send(Request::get(url(fake, "/api").segment("..")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("exactly \"..\""), std::string::npos) << refused.error().text;
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(HttpClient, AnswersAreReadAsTextJsonAndJsonLines) {
  FakeVendor fake(dir_.path(), {{"routes",
                               {{"/text", {{"body", "plain"}}},
                                {"/json", {{"body", R"({"items":[1,2]})"}}},
                                {"/lines", {{"body", "{\"a\":1}\n\n{\"a\":2}\r\n"}}},
                                {"/bad-lines", {{"body", "{\"a\":1}\nnot json\n"}}},
                                {"/deep", {{"json_depth", 513}}},
                                {"/ok-depth", {{"json_depth", 512}}}}}});
  EXPECT_EQ(*fetch_text(Request::get(url(fake, "/text"))), "plain");
  EXPECT_EQ(fetch_json(Request::get(url(fake, "/json")))->at("items").size(), 2u);
  auto lines = fetch_json_lines(Request::get(url(fake, "/lines")));
  ASSERT_TRUE(lines) << lines.error().text;
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1]["a"], 2);

  auto bad = fetch_json_lines(Request::get(url(fake, "/bad-lines")));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("line 2"), std::string::npos) << bad.error().text;

  auto deep = fetch_json(Request::get(url(fake, "/deep")));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::bad_answer);
  EXPECT_NE(deep.error().text.find("deeper than 512"), std::string::npos) << deep.error().text;
  EXPECT_TRUE(fetch_json(Request::get(url(fake, "/ok-depth"))));
}

TEST_F(HttpClient, AStatusOutside2xxNamesMethodHostAndPathAndQuotesAtMost2000Characters) {
  const std::string long_body = std::string(1999, 'x') + "é" + std::string(3000, 'y');
  FakeVendor fake(dir_.path(), {{"routes", {{"/missing", {{"status", 404}, {"body", long_body}}}}}});
  auto answer = fetch_text(Request::get(url(fake, "/missing").query("page", "2")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::status);
  EXPECT_EQ(answer.error().status, 404);
  const std::string& text = answer.error().text;
  EXPECT_TRUE(text.starts_with("GET 127.0.0.1:" + std::to_string(fake.port()) + "/missing: the server answered 404: "))
      << text;
  EXPECT_NE(text.find(std::string(1999, 'x') + "é […"), std::string::npos) << "cut after 2,000 characters";
  EXPECT_EQ(text.find("yy"), std::string::npos);
  EXPECT_EQ(text.find("page"), std::string::npos);
  EXPECT_EQ(text, "GET 127.0.0.1:" + std::to_string(fake.port()) + "/missing: " + answer.error().cause)
      << "the cause alone names no address";
  // send() itself answers the status.
  EXPECT_EQ(send(Request::get(url(fake, "/missing")))->status, 404);
}

TEST_F(HttpClient, AnswersOverTheSizeCapFail) {
  FakeVendor fake(dir_.path(), {{"routes",
                               {{"/declared", {{"repeat", "0123456789"}, {"times", 200'000}}},
                                {"/streamed", {{"chunks", Json::array({std::string(600'000, 'a'),
                                                                       std::string(600'000, 'b')})}}}}}});
  for (const char* path : {"/declared", "/streamed"}) {
    Request request = Request::get(url(fake, path));
    request.max_answer_bytes = 1024 * 1024;
    auto answer = send(request);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind, ErrorKind::too_large);
    EXPECT_NE(answer.error().text.find("larger than 1 MiB"), std::string::npos) << answer.error().text;
    request.max_answer_bytes = 2 * 1024 * 1024;
    ASSERT_TRUE(send(request)) << path;
  }
}

// A header of the answer, or a request, longer than libcurl takes is told
// as what it is, never as libcurl's "Out of memory".
TEST_F(HttpClient, AHeaderOrAnAddressTooLongIsToldAsSuch) {
  FakeVendor fake(dir_.path(), {{"routes",
                               {{"/linked", {{"headers", {{"Link", "<https://x.test/?c=" + std::string(1024 * 1024, 'c') +
                                                                       ">; rel=\"next\""}}},
                                             {"json", Json::array()}}},
                                {"/long", {{"json", Json::array()}}}}}});
  auto answer = send(Request::get(url(fake, "/linked")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::too_large);
  EXPECT_NE(answer.error().text.find("a header of the answer is longer than the 100 KiB a header may have"),
            std::string::npos)
      << answer.error().text;

  Url long_address = url(fake, "/long");
  long_address.query("token", std::string(1024 * 1024, 't'));
  answer = send(Request::get(long_address));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text.find("Out of memory"), std::string::npos) << answer.error().text;
  EXPECT_NE(answer.error().text.find("longer than a request may be"), std::string::npos) << answer.error().text;
}

TEST_F(HttpClient, TimeOutsEndCallsThatHang) {
  FakeVendor fake(dir_.path(), {{"routes",
                               {{"/never", {{"stall", true}}},
                                {"/trickle", {{"chunks", Json::array({"first"})}, {"stall", true}}}}}});
  Request never = Request::get(url(fake, "/never"));
  never.total_timeout = milliseconds(300);
  auto answer = send(never);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::timeout);
  EXPECT_NE(answer.error().text.find("time-out of 300 ms"), std::string::npos) << answer.error().text;

  Request idle = Request::get(url(fake, "/trickle"));
  idle.idle_timeout = seconds(1);
  std::string received;
  answer = stream(idle, [&](std::string_view chunk) {
    received += chunk;
    return true;
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::idle);
  EXPECT_NE(answer.error().text.find("no data for 1 s"), std::string::npos) << answer.error().text;
  EXPECT_EQ(received, "first");
}

TEST_F(HttpClient, AServerThatFallsSilentOnAKeptConnectionIsToldAsSilentNotUnreachable) {
  // The first call leaves its connection open; the second goes over it and
  // the server never answers. A reused connection reports no connect time,
  // and that must not read as a connection that was never made.
  FakeVendor fake(dir_.path(), {{"routes", {{"/again", Json::array({{{"json", {{"n", 1}}}}, {{"stall", true}}})}}}});
  Request request = Request::get(url(fake, "/again"));
  request.connect_timeout = milliseconds(100);
  request.total_timeout = milliseconds(600);
  request.retry.max_retries = 3;
  ASSERT_TRUE(fetch_json(request));
  auto answer = send(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::timeout) << answer.error().text;
  EXPECT_NE(answer.error().text.find("reached but sent no answer within the call's time-out of 600 ms"),
            std::string::npos)
      << answer.error().text;
  EXPECT_EQ(answer.error().text.find("connect"), std::string::npos) << answer.error().text;
  // Nothing was sent again: the request went out once.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(HttpClient, AConnectionRefusedIsAConnectError) {
  // A port that was free a moment ago: the fake listened there and is gone.
  int port = 0;
  {
    FakeVendor gone(dir_.path(), {{"routes", Json::object()}});
    port = gone.port();
  }
  auto answer = send(Request::get(*Url::parse("http://127.0.0.1:" + std::to_string(port) + "/x")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::connect);
}

TEST_F(HttpClient, RedirectsAreNotFollowedUnlessAskedAndThenOnlyToTheSameHost) {
  FakeVendor fake(dir_.path(),
                {{"routes",
                  {{"/old", {{"redirect", "/new?x=1"}, {"status", 301}}},
                   {"/new", {{"body", "\"moved\""}}},
                   {"/post", {{"redirect", "/new"}, {"status", 303}}},
                   {"/keep", {{"redirect", "/new"}, {"status", 307}}},
                   {"/away", {{"redirect", "http://other.example/new"}}},
                   {"/other-port", {{"redirect", "http://127.0.0.1:1/new"}}},
                   {"/downgrade-scheme", {{"redirect", "ftp://127.0.0.1/new"}}},
                   {"/loop", {{"redirect", "/loop"}}}}}});
  auto plain = send(Request::get(url(fake, "/old")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 301);
  EXPECT_EQ(fake.requests().size(), 1u);

  Request follow = Request::get(url(fake, "/old"));
  follow.follow_redirects = true;
  EXPECT_EQ(*fetch_json(follow), "moved");
  EXPECT_EQ(fake.requests().back()["url"], "/new?x=1");

  Request post = Request::post(url(fake, "/post"), Body::json({{"a", 1}}));
  post.follow_redirects = true;
  ASSERT_TRUE(fetch_json(post));
  EXPECT_EQ(fake.requests().back()["method"], "GET");
  Request keep = Request::post(url(fake, "/keep"), Body::json({{"a", 1}}));
  keep.follow_redirects = true;
  ASSERT_TRUE(fetch_json(keep));
  EXPECT_EQ(fake.requests().back()["method"], "POST");
  EXPECT_EQ(fake.requests().back()["body"], R"({"a":1})");

  for (const char* path : {"/away", "/other-port", "/downgrade-scheme", "/loop"}) {
    const size_t before = fake.requests().size();
    Request request = Request::get(url(fake, path));
    request.follow_redirects = true;
    auto answer = send(request);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind, ErrorKind::redirect) << path;
    if (std::string_view(path) != "/loop") {
      EXPECT_EQ(fake.requests().size(), before + 1) << path;
    }
  }
}

TEST_F(HttpClient, RetriesFollowTheServersWaitWithinTheCallsTime) {
  const auto epoch_now = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto busy_then_ok = [](Json headers) {
    return Json::array({{{"status", 429}, {"headers", headers}, {"body", "slow down"}}, {{"body", "\"done\""}}});
  };
  FakeVendor fake(dir_.path(),
                {{"routes",
                  {{"/seconds", busy_then_ok({{"Retry-After", "0"}})},
                   {"/epoch", busy_then_ok({{"X-RateLimit-Reset", std::to_string(epoch_now.count() - 5)}})},
                   {"/unavailable", Json::array({{{"status", 503}, {"headers", {{"RateLimit-Reset", "0"}}}},
                                                 {{"status", 503}, {"headers", {{"RateLimit-Reset", "0"}}}},
                                                 {{"body", "\"done\""}}})},
                   {"/always", {{"status", 429}, {"headers", {{"Retry-After", "0"}}}}},
                   {"/huge", {{"status", 429}, {"headers", {{"X-RateLimit-Reset", "99999999999999999999"}}}}},
                   {"/far", {{"status", 429}, {"headers", {{"Retry-After", "3600"}}}}}}}});
  auto calls_to = [&](std::string_view path) {
    size_t count = 0;
    for (const auto& request : fake.requests()) count += request["url"] == path;
    return count;
  };
  for (const char* path : {"/seconds", "/epoch", "/unavailable"}) {
    Request request = Request::get(url(fake, path));
    request.retry.max_retries = 3;
    auto answer = fetch_json(request);
    ASSERT_TRUE(answer) << path << ": " << answer.error().text;
    EXPECT_EQ(*answer, "done");
  }
  EXPECT_EQ(calls_to("/unavailable"), 3u);

  // Not asked: no retry.
  EXPECT_EQ(send(Request::get(url(fake, "/seconds")))->status, 200);  // the route moved on to 200 already
  EXPECT_EQ(send(Request::get(url(fake, "/always")))->status, 429);
  EXPECT_EQ(calls_to("/always"), 1u);

  // At most three retries, however large the number asked.
  Request always = Request::get(url(fake, "/always"));
  always.retry.max_retries = 50;
  EXPECT_EQ(send(always)->status, 429);
  EXPECT_EQ(calls_to("/always"), 1u + 4u);

  // A wait that would pass the call's time-out is not waited: the 429 comes back.
  for (const char* path : {"/huge", "/far"}) {
    Request request = Request::get(url(fake, path));
    request.retry.max_retries = 3;
    request.total_timeout = seconds(30);
    auto answer = fetch_text(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 429);
    EXPECT_EQ(calls_to(path), 1u);
  }
}

TEST_F(HttpClient, CancellingEndsARetryWait) {
  FakeVendor fake(dir_.path(), {{"routes", {{"/busy", {{"status", 503}, {"headers", {{"Retry-After", "50"}}}}}}}});
  CancelToken token;
  Request request = Request::get(url(fake, "/busy"));
  request.retry.max_retries = 1;
  request.cancel = &token;
  std::thread canceller([&] {
    // Once the first answer came and the client logged its wait.
    while (log_.lines().empty()) std::this_thread::yield();
    token.cancel();
  });
  auto answer = send(request);
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(log_.lines().at(0).find("answered 503; trying again in 50 s"), std::string::npos) << log_.lines().at(0);
}

TEST_F(HttpClient, StreamsDeliverChunksAndStopWhenCancelled) {
  FakeVendor fake(dir_.path(),
                {{"routes",
                  {{"/events", {{"chunks", Json::array({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"})}}},
                   {"/open", {{"chunks", Json::array({"data: 1\n\n"})}, {"stall", true}}},
                   {"/refused", {{"status", 401}, {"body", "{\"error\":\"bad key\"}"}}}}}});
  std::string received;
  auto answer = stream(Request::get(url(fake, "/events")), [&](std::string_view chunk) {
    received += chunk;
    return true;
  });
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(received, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_TRUE(answer->body.empty());

  // The callback says stop.
  answer = stream(Request::get(url(fake, "/events")), [](std::string_view) { return false; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::cancelled);

  // Another thread cancels a stream that waits for data.
  CancelToken token;
  Request open = Request::get(url(fake, "/open"));
  open.cancel = &token;
  std::atomic<bool> first{false};
  std::thread canceller([&] {
    while (!first.load()) std::this_thread::yield();
    token.cancel();
  });
  answer = stream(open, [&](std::string_view) {
    first = true;
    return true;
  });
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::cancelled);

  // An error answer is collected for the caller, not streamed.
  bool called = false;
  answer = stream(Request::get(url(fake, "/refused")), [&](std::string_view) { return called = true; });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(called);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "{\"error\":\"bad key\"}");
}

TEST_F(HttpClient, NoKeyReachesAnErrorTextOrTheLog) {
  const std::string key = "sk-live-4f9a8b7c6d5e";
  FakeVendor fake(dir_.path(),
                {{"routes",
                  {{"/echo", Json::array({{{"status", 503}, {"headers", {{"Retry-After", "0"}}}},
                                          {{"status", 401}, {"body", "invalid key " + key + " for user:pw-7712"}}})},
                   {"/never", {{"stall", true}}}}}});
  const std::string base = "http://user:pw-7712@127.0.0.1:" + std::to_string(fake.port());
  std::vector<std::string> texts;
  for (const char* path : {"/echo", "/never", "/missing"}) {
    Request request = Request::get(Url::parse(base + path)->query("api_key", key));
    request.headers = {{"Authorization", "Bearer " + key}, {"X-Api-Key", key}};
    request.retry.max_retries = 1;
    request.total_timeout = milliseconds(500);
    auto answer = fetch_json(request);
    ASSERT_FALSE(answer) << path;
    texts.push_back(answer.error().text);
    texts.push_back(answer.error().cause);
  }
  Request broken = Request::get(Url::parse(base + "/x")->query("api_key", key));
  broken.headers = {{"Authorization", "Bearer " + key + "\r\nX-Injected: 1"}};
  auto refused = send(broken);
  ASSERT_FALSE(refused);
  texts.push_back(refused.error().text);
  texts.push_back(refused.error().cause);

  ASSERT_FALSE(log_.lines().empty()) << "the retry is logged";
  for (const auto& line : log_.lines()) texts.push_back(line);
  for (const auto& text : texts) {
    for (std::string_view secret : {std::string_view(key), std::string_view("pw-7712")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    }
  }
  EXPECT_NE(texts[0].find("invalid key [hidden]"), std::string::npos) << texts[0];
  EXPECT_EQ(fake.requests().at(0)["headers"]["authorization"], "Bearer " + key) << "the key is still sent";
}

TEST_F(HttpClient, ManyThreadsCallAtOnce) {
  FakeVendor fake(dir_.path(), {{"routes", {{"/n", {{"body", "{\"ok\":true}"}}}}}}, false);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto answer = fetch_json(Request::get(url(fake, "/n").query("t", std::to_string(t))));
        if (answer && (*answer)["ok"] == true) ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 8 * 25);
}

TEST_F(HttpClient, RequestsThatCannotBeSentAsAskedAreRefusedBeforeSending) {
  FakeVendor fake(dir_.path(), {{"routes", Json::object()}});
  struct Case {
    const char* what;
    Request request;
  };
  auto with = [&](std::string method, Headers headers) {
    Request request = Request::get(url(fake));
    request.method = std::move(method);
    request.headers = std::move(headers);
    return request;
  };
  Case cases[] = {
      {"no address", Request{}},
      {"empty segment", Request::get(url(fake, "/items").segment(""))},
      {"bad method", with("GET /x HTTP/1.1\r\n", {})},
      {"bad header name", with("GET", {{"Bad Name", "v"}})},
      {"header line break", with("GET", {{"X-A", "v\nX-B: w"}})},
  };
  for (auto& c : cases) {
    auto answer = send(c.request);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().kind, ErrorKind::invalid_request) << c.what;
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace client_test
}  // namespace morvane::http
