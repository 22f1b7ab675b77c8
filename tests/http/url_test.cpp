// Addresses: parts from outside are encoded, never pasted; what error texts
// show of an address holds no user-info or query.
#include "common/http/url.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morvane::http {
namespace url_test {
namespace {

Url base(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) throw std::runtime_error(url.error());
  return std::move(url).value();
}

TEST(HttpUrl, SegmentsAreEncodedSoTheyCannotChangeThePathOrQuery) {
  struct Case {
    std::string_view segment;
    std::string_view path;
  };
  const Case cases[] = {
      {"pod-1_a.b~c", "/v1/pod-1_a.b~c"},
      {"a/b", "/v1/a%2Fb"},
      {"x?admin=1", "/v1/x%3Fadmin%3D1"},
      {"x#frag", "/v1/x%23frag"},
      {"...", "/v1/..."},
      {".x", "/v1/.x"},
      {"../../etc", "/v1/..%2F..%2Fetc"},
      {"%2e%2e", "/v1/%252e%252e"},
      {"100%", "/v1/100%25"},
      {"a b+c", "/v1/a%20b%2Bc"},
      {"é", "/v1/%C3%A9"},
      {"line\r\nHost: evil", "/v1/line%0D%0AHost%3A%20evil"},
  };
  for (const auto& c : cases) {
    const Url url = base("https://api.example.com/v1").segment(c.segment);
    EXPECT_EQ(url.path(), c.path) << c.segment;
    EXPECT_EQ(url.text(), "https://api.example.com" + std::string(c.path)) << c.segment;
    // The same encoding for addresses written out by hand.
    EXPECT_EQ("/v1/" + path_segment(c.segment), c.path) << c.segment;
  }
}

TEST(HttpUrl, BaseWithTrailingSlashAndSeveralSegmentsJoinWithOneSlash) {
  EXPECT_EQ(base("https://h.example/api/").segments({"ns", "pods"}).text(), "https://h.example/api/ns/pods");
  EXPECT_EQ(base("http://127.0.0.1:8080").segment("x").text(), "http://127.0.0.1:8080/x");
}

TEST(HttpUrl, AnEmptySegmentMakesTheAddressUnusable) {
  const Url url = base("https://h.example/items").segment("");
  EXPECT_FALSE(url.problem().empty());
  EXPECT_TRUE(base("https://h.example/items").segment("7").problem().empty());
}

// A whole "." or ".." is a path step to a server or a normalising proxy
// however it is encoded: the address is refused, and so is the hand-written
// segment.
TEST(HttpUrl, DotSegmentsMakeTheAddressUnusable) {
  for (std::string_view dots : {".", ".."}) {
    const Url url = base("https://h.example/items").segment(dots).segment("x");
    EXPECT_EQ(url.problem(), "an id that is exactly \"" + std::string(dots) + "\", which a server or proxy reads as a path step");
    EXPECT_THROW((void)path_segment(dots), std::invalid_argument);
  }
}

TEST(HttpUrl, QueryNamesAndValuesAreEncodedAndAppended) {
  const Url url = base("https://h.example/search?fixed=1").query("q", "a&b=c #d").query("ü", "/");
  EXPECT_EQ(url.text(), "https://h.example/search?fixed=1&q=a%26b%3Dc%20%23d&%C3%BC=%2F");
}

TEST(HttpUrl, OnlyHttpAndHttpsWithAHostAndNoFragmentAreAccepted) {
  for (std::string_view bad : {"", "ftp://h.example/", "file:///etc/passwd", "https://h.example/#x", "h.example/x",
                               "https:///path", "https://h.example/a b", "gopher://h.example"}) {
    auto url = Url::parse(bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_EQ(url.error().find("h.example"), std::string::npos) << "the error repeats the address: " << url.error();
  }
  EXPECT_TRUE(Url::parse("HTTPS://H.Example:8443/x"));
}

TEST(HttpUrl, DescribeShowsHostPortAndPathButNoUserInfoOrQuery) {
  const Url url = base("https://user:s3cret-pass@h.example:8443/v1?token=abcd1234").segment("x").query("key", "k-999");
  EXPECT_EQ(url.describe(), "h.example:8443/v1/x");
  EXPECT_NE(url.text().find("s3cret-pass"), std::string::npos);
  const auto secrets = url.secrets();
  for (std::string_view secret : {"s3cret-pass", "abcd1234", "k-999"}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), secret), secrets.end()) << secret;
  }
}

}  // namespace
}  // namespace url_test
}  // namespace morvane::http
