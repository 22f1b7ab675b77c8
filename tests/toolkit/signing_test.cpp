// RS256 JWTs checked against the public half of a key made in the test, and
// the service-account token source against a loopback token endpoint whose
// recorded requests are checked the way the token service checks them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/utils/auth/signing.h"
#include "common/http/client.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/rsa_test_key.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit::auth {
namespace signing_test {
namespace {

using morvane::testing::FixedHostVendor;
using morvane::testing::RsaTestKey;
using morvane::testing::TempDir;
using morvane::testing::TestCa;

constexpr const char* kTokenUri = "https://oauth2.googleapis.com/oauth2/token";

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBothForms) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\xfb\xff\xbf", 3), "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  EXPECT_EQ(base64url_decode("Zg==").value(), "f");
  for (const std::string bad : {"a+b/", "Z", "Zm9v!", "Zm 9v"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Rs256Jwt, SignsWithPkcs8AndPkcs1KeysAndVerifiesWithThePublicKey) {
  for (const bool pkcs1 : {false, true}) {
    const RsaTestKey key(pkcs1);
    auto jwt = sign_rs256_jwt({{"kid", "k1"}}, {{"iss", "12345"}, {"iat", 1700000000}}, key.private_pem());
    ASSERT_TRUE(jwt) << jwt.error();
    auto verified = key.verify(*jwt);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->header, (Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}}));
    EXPECT_EQ(verified->claims, (Json{{"iss", "12345"}, {"iat", 1700000000}}));
    // Another key's public half refuses it.
    EXPECT_FALSE(RsaTestKey().verify(*jwt));
  }
}

TEST(Rs256Jwt, ReadsAKeyWhoseLineBreaksAreEscaped) {
  const RsaTestKey key;
  std::string one_line;
  for (const char c : key.private_pem()) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
  auto jwt = sign_rs256_jwt(Json::object(), {{"iss", "1"}}, one_line);
  ASSERT_TRUE(jwt) << jwt.error();
  EXPECT_TRUE(key.verify(*jwt));
}

TEST(Rs256Jwt, RefusesWhatItCannotSignWithoutQuotingTheKey) {
  const std::string not_a_key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LXNlY3JldA==\n-----END PRIVATE KEY-----\n";
  const RsaTestKey key;
  struct Case {
    Json header;
    Json claims;
    std::string pem;
  } cases[] = {
      {Json::object(), {{"iss", "1"}}, not_a_key},
      {Json::object(), {{"iss", "1"}}, ""},
      {{{"alg", "none"}}, {{"iss", "1"}}, key.private_pem()},
      {Json::object(), Json::array(), key.private_pem()},
  };
  for (const auto& c : cases) {
    auto jwt = sign_rs256_jwt(c.header, c.claims, c.pem);
    ASSERT_FALSE(jwt) << c.header.dump();
    EXPECT_EQ(jwt.error().find("c2VjcmV0"), std::string::npos) << jwt.error();
    EXPECT_EQ(jwt.error().find("BEGIN"), std::string::npos) << jwt.error();
  }
}

//! The form body's fields (the assertion is base64url, which the form
//! encoding leaves as it is).
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const size_t equals = pair.find('=');
    fields[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
    start = end + 1;
  }
  return fields;
}

// The token endpoint is reached at Google's own host through the client's
// test hooks, since a key naming any other token address is refused.
class ServiceAccountTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa({"oauth2.googleapis.com"}); }
  static void TearDownTestSuite() { delete ca_; }
  void SetUp() override {
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  }
  void start(const Json& token_answers) {
    fake_ = std::make_unique<FixedHostVendor>(*ca_, "oauth2.googleapis.com", dir_.path(),
                                              Json{{"POST /oauth2/token", token_answers}});
  }
  Json key_file() const {
    return {{"type", "service_account"},
            {"client_email", "reader@proj.iam.gserviceaccount.com"},
            {"private_key", key_.private_pem()},
            {"token_uri", kTokenUri}};
  }
  std::shared_ptr<GoogleServiceAccountTokenSource> source() {
    auto made = GoogleServiceAccountTokenSource::from_key(
        key_file(), {"https://www.googleapis.com/auth/bigquery", "https://www.googleapis.com/auth/cloud-platform"},
        [this] { return now_; });
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  static inline TestCa* ca_ = nullptr;
  RsaTestKey key_;
  TempDir dir_{"morvane-signing"};
  std::unique_ptr<FixedHostVendor> fake_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1714557600)};
};

TEST_F(ServiceAccountTokens, PostsASignedJwtBearerGrantAndReusesTheTokenUntilFiveMinutesBeforeExpiry) {
  start(Json::array({{{"json", {{"access_token", "ya29.first"}, {"expires_in", 3600}, {"token_type", "Bearer"}}}},
                     {{"json", {{"access_token", "ya29.second"}, {"expires_in", 3600}}}}}));
  auto tokens = source();

  EXPECT_EQ(tokens->access_token().value(), "ya29.first");
  now_ += std::chrono::minutes(54) + std::chrono::seconds(59);
  EXPECT_EQ(tokens->access_token().value(), "ya29.first");
  ASSERT_EQ(fake_->requests().size(), 1u);
  now_ += std::chrono::seconds(1);  // 55 minutes after: five minutes before expiry
  EXPECT_EQ(tokens->access_token().value(), "ya29.second");

  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  const auto fields = form_fields(sent[0]["body"].get<std::string>());
  EXPECT_EQ(fields.at("grant_type"), "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer");
  auto verified = key_.verify(fields.at("assertion"));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->header["alg"], "RS256");
  EXPECT_EQ(verified->claims, (Json{{"iss", "reader@proj.iam.gserviceaccount.com"},
                                    {"scope",
                                     "https://www.googleapis.com/auth/bigquery "
                                     "https://www.googleapis.com/auth/cloud-platform"},
                                    {"aud", kTokenUri},
                                    {"iat", 1714557600},
                                    {"exp", 1714557600 + 3600}}));
  // The second grant is signed at its own time.
  auto renewed = key_.verify(form_fields(sent[1]["body"].get<std::string>()).at("assertion"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->claims["iat"], 1714557600 + 55 * 60);
}

TEST_F(ServiceAccountTokens, FailuresNameTheHostAndStatusNeverTheKeyOrAssertion) {
  start(Json::array({{{"status", 400}, {"json", {{"error", "invalid_grant"}}}},
                     {{"status", 401},
                      {"json", {{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}}}},
                     {{"json", {{"token_type", "Bearer"}}}},
                     {{"json", {{"access_token", "ya29.late"}}}}}));
  auto tokens = source();
  // Google's refusal is told with its status and its own words.
  auto refused = tokens->access_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Token request to oauth2.googleapis.com answered 400: invalid_grant");
  auto described = tokens->access_token();
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error(),
            "Token request to oauth2.googleapis.com answered 401: invalid_client (The OAuth client was not found.)");
  auto empty = tokens->access_token();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Token answer from oauth2.googleapis.com holds no access_token");
  // A failure is not cached: the next call asks again.
  EXPECT_EQ(tokens->access_token().value(), "ya29.late");
  const auto assertion = form_fields(fake_->requests().at(0)["body"].get<std::string>()).at("assertion");
  for (const auto& text : {refused.error(), described.error(), empty.error()}) {
    EXPECT_EQ(text.find(assertion.substr(0, 20)), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }
}

// A key's token address decides where a signed assertion goes: only https on
// a Google host is accepted, and anything else is refused before any signing.
TEST(ServiceAccountKey, RefusesAKeyWithoutItsMembersOrWithAForeignTokenAddress) {
  const Json complete = {{"client_email", "a@b"}, {"private_key", "k"}, {"token_uri", kTokenUri}};
  const std::string foreign = "The service account key's token_uri is not an https address on a Google host";
  struct Case {
    const char* drop;
    std::string token_uri;
    std::string error;
  } cases[] = {
      {"client_email", "", "The service account key has no client_email"},
      {"private_key", "", "The service account key has no private_key"},
      {"token_uri", "", "The service account key has no token_uri"},
      {"", "file:///etc/passwd", "The service account key's token_uri is not an http(s) address"},
      {"", "http://oauth2.googleapis.com/token", foreign},
      {"", "https://oauth2.example/token", foreign},
      {"", "https://127.0.0.1:8443/token", foreign},
      {"", "https://googleapis.com.evil.test/token", foreign},
      {"", "https://evilgoogleapis.com/token", foreign},
      {"", "https://oauth2.googleapis.com@evil.test/token", foreign},
      {"", "https://user@oauth2.googleapis.com/token", foreign},
      {"", "https://oauth2.googleapis.com:8443/token", foreign},
  };
  for (const auto& c : cases) {
    Json key = complete;
    if (*c.drop) key.erase(c.drop);
    if (!c.token_uri.empty()) key["token_uri"] = c.token_uri;
    auto made = GoogleServiceAccountTokenSource::from_key(key, {});
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error(), c.error);
  }
  EXPECT_FALSE(GoogleServiceAccountTokenSource::from_key(Json::array(), {}));
  for (const char* accepted : {"https://oauth2.googleapis.com/token", "https://www.googleapis.com/oauth2/v4/token",
                               "https://accounts.google.com/o/oauth2/token", "https://OAuth2.GoogleAPIs.com/token"}) {
    Json key = complete;
    key["token_uri"] = accepted;
    EXPECT_TRUE(GoogleServiceAccountTokenSource::from_key(key, {})) << accepted;
  }
}

}  // namespace
}  // namespace signing_test
}  // namespace morvane::toolkit::auth
