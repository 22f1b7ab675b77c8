// AWS signatures checked against botocore's own signer (the Debian package,
// run at a fixed clock and key), against a loopback endpoint that recomputes
// them, and the role chain against a loopback STS.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/unique_fd.h"
#include "families/aws/aws_sigv4.h"
#include "core/utils/auth/signing.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit::auth {
namespace aws_signing_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// 2026-12-14T08:23:20Z.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797236600));
// Long-term keys with an empty session token, so neither signer adds X-Amz-Security-Token.
const AwsCredentials kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// Temporary keys whose secret and session token contain '/', '+' and '=', which must be encoded
// and signed correctly.
const AwsCredentials kTemporary{"ASIATEMPORARY", "temporary/secret+key", "FwoGZXIvYXdzE//session+token=="};

//! botocore's answers for `cases` (see tests/fakes/aws/reference_signer.py).
Json reference_signatures(const Json& cases) {
  // Writes the cases to a temp directory, runs the reference signer with its stdout going to
  // signed.json, waits for it, then parses that file.
  TempDir dir("morvane-aws-reference");
  const auto input = dir.path() / "cases.json";
  const auto output = dir.path() / "signed.json";
  std::ofstream(input) << cases.dump();
  // Opened write-only with truncate and mode 0600. The child gets this descriptor as its stdout.
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  SpawnOptions options;
  // Debian's python3 and its python3-botocore, whatever python3 PATH names.
  options.argv = {"/usr/bin/python3", MORVANE_AWS_REFERENCE_SIGNER, input.string()};
  options.stdout_fd = out.get();
  auto pid = spawn_process(options);
  EXPECT_TRUE(pid) << pid.error();
  // If the spawn fails, an empty array is returned, so the caller's size check fails instead of
  // the test reading garbage.
  if (!pid) return Json::array();
  auto status = wait_process(*pid);
  EXPECT_TRUE(status && *status == 0) << "the reference signer failed";
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  return Json::parse(text.str());
}

// Returns the value of the first header whose name matches exactly, or an empty string. A header
// absent on both sides therefore compares as equal.
std::string header_of(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return {};
}

// Describes the same request for the reference signer. Content-Type lives on the body rather than
// in the headers, so it is copied in to make both sides sign the same header set.
Json header_case(const http::Request& request, const AwsCredentials& keys, std::string_view region,
                 std::string_view service) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  if (request.body) headers["Content-Type"] = request.body->content_type;
  Json c = {{"kind", "header"},         {"method", request.method},         {"url", request.url.text()},
            {"headers", headers},       {"body", request.body ? request.body->bytes : ""},
            {"access_key", keys.access_key}, {"secret_key", keys.secret_key}, {"region", region},
            {"service", service},       {"timestamp", aws_timestamp(kNow)}};
  // The session token is passed only when present, matching the signer that omits it for kKeys.
  if (!keys.session_token.empty()) c["session_token"] = keys.session_token;
  return c;
}

TEST(AwsSigV4, EqualsBotocoreForTheQueryAndJsonProtocolsAPresignedObjectAndAnEksToken) {
  // GetMetricStatistics: query protocol, form body with dimensions.
  auto metrics = http::Request::post(*http::Url::parse("https://monitoring.us-east-1.amazonaws.com/"),
                                     http::Body::form({{"Action", "GetMetricStatistics"},
                                                       {"Version", "2010-08-01"},
                                                       {"Namespace", "AWS/EC2"},
                                                       {"MetricName", "CPUUtilization"},
                                                       {"Dimensions.member.1.Name", "InstanceId"},
                                                       {"Dimensions.member.1.Value", "i-0abc 12/3"},
                                                       {"Statistics.member.1", "Average"}}));
  // StartQuery: JSON 1.1 with a session token.
  auto logs = http::Request::post(
      *http::Url::parse("https://logs.eu-west-1.amazonaws.com/"),
      http::Body::raw("application/x-amz-json-1.1",
                      R"({"logGroupName":"/aws/lambda/x","queryString":"fields @message | limit 5"})"));
  // A signed header, so changing it later must break the signature.
  logs.headers.emplace_back("X-Amz-Target", "Logs_20140328.StartQuery");
  // An S3 object key with spaces, slashes and a query to keep.
  auto object = *http::Url::parse("https://reports.s3.us-west-2.amazonaws.com/");
  // A space, '+' and parentheses in the path, plus '~' and a space in the query, would change the
  // signature if the encoding differed from the reference.
  object.segment("daily reports").segment("2026+12 (final).csv").query("versionId", "v1~a b");
  const auto eks_sts = *http::Url::parse("https://sts.us-west-2.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15");

  Json cases = Json::array();
  cases.push_back(header_case(metrics, kKeys, "us-east-1", "monitoring"));
  cases.push_back(header_case(logs, kTemporary, "eu-west-1", "logs"));
  cases.push_back({{"kind", "presign"}, {"method", "GET"}, {"url", object.text()}, {"access_key", kTemporary.access_key},
                   {"secret_key", kTemporary.secret_key}, {"session_token", kTemporary.session_token},
                   {"region", "us-west-2"}, {"service", "s3"}, {"expires", 3600}, {"timestamp", aws_timestamp(kNow)}});
  cases.push_back({{"kind", "presign"}, {"method", "GET"}, {"url", eks_sts.text()},
                   {"headers", {{"x-k8s-aws-id", "prod-cluster"}}}, {"access_key", kKeys.access_key},
                   {"secret_key", kKeys.secret_key}, {"region", "us-west-2"}, {"service", "sts"}, {"expires", 60},
                   {"timestamp", aws_timestamp(kNow)}});
  const Json expected = reference_signatures(cases);
  // One reference answer per case, in push order.
  ASSERT_EQ(expected.size(), 4u);

  ASSERT_TRUE(sigv4_sign(metrics, kKeys, "us-east-1", "monitoring", kNow));
  ASSERT_TRUE(sigv4_sign(logs, kTemporary, "eu-west-1", "logs", kNow));
  // For kKeys both sides lack X-Amz-Security-Token and compare as empty strings.
  for (const auto& [request, reference] : {std::pair{&metrics, expected[0]}, std::pair{&logs, expected[1]}}) {
    for (const auto* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token"}) {
      EXPECT_EQ(header_of(*request, name), reference["headers"].value(name, "")) << name;
    }
  }
  auto presigned = sigv4_presign_get(object, kTemporary, "us-west-2", "s3", std::chrono::seconds(3600), kNow);
  ASSERT_TRUE(presigned) << presigned.error();
  // The presigned URL must match the reference byte for byte.
  EXPECT_EQ(*presigned, expected[2]["url"].get<std::string>());

  auto token = eks_token("prod-cluster", kKeys, "us-west-2", kNow);
  ASSERT_TRUE(token) << token.error();
  // The token is "k8s-aws-v1." (11 characters) followed by base64url text; decoded, that must
  // equal the reference's presigned STS URL.
  ASSERT_EQ(token->rfind("k8s-aws-v1.", 0), 0u);
  auto decoded = base64url_decode(token->substr(11));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, expected[3]["url"].get<std::string>());
}

// The fake recomputes SigV4 from the keys it was given and answers 403 when the signatures differ.
TEST(AwsSigV4, TheEndpointAcceptsSignedRequestsAndRefusesTamperedOnes) {
  TempDir dir;
  FakeVendor fake(dir.path(),
                  {{"sigv4", {{"access_key", kKeys.access_key}, {"secret_key", kKeys.secret_key}}},
                   {"routes", {{"POST /", {{"json", {{"ok", true}}}}}, {"GET /bucket/a%20b.txt", {{"body", "file"}}}}}});
  const auto signed_post = [&](const std::string& target, const AwsCredentials& keys) {
    auto request = http::Request::post(*http::Url::parse(fake.url("/")),
                                       http::Body::raw("application/x-amz-json-1.1", R"({"limit":1})"));
    request.headers.emplace_back("X-Amz-Target", target);
    EXPECT_TRUE(sigv4_sign(request, keys, "us-east-1", "logs", kNow));
    return request;
  };

  auto good = signed_post("Logs_20140328.StartQuery", kKeys);
  EXPECT_EQ(http::send(good)->status, 200);

  auto body_changed = signed_post("Logs_20140328.StartQuery", kKeys);
  // Changing the body after signing changes its hash, so the signature no longer matches.
  body_changed.body->bytes = R"({"limit":2})";
  auto header_changed = signed_post("Logs_20140328.StartQuery", kKeys);
  for (auto& [name, value] : header_changed.headers) {
    if (name == "X-Amz-Target") value = "Logs_20140328.StopQuery";
  }
  auto wrong_secret = signed_post("Logs_20140328.StartQuery", {kKeys.access_key, "not-the-secret", ""});
  // Each tampered request gets a 403 with SignatureDoesNotMatch in the body.
  for (const auto* tampered : {&body_changed, &header_changed, &wrong_secret}) {
    auto answer = http::send(*tampered);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_NE(answer->body.find("SignatureDoesNotMatch"), std::string::npos);
  }

  auto object = *http::Url::parse(fake.url());
  // The segments become /bucket/a%20b.txt, the only object route on the fake.
  object.segments({"bucket", "a b.txt"});
  auto presigned = sigv4_presign_get(object, kKeys, "us-west-2", "s3", std::chrono::seconds(3600), kNow);
  ASSERT_TRUE(presigned);
  EXPECT_EQ(http::fetch_text(http::Request::get(*http::Url::parse(*presigned))).value(), "file");
  std::string other_expiry = *presigned;
  // "X-Amz-Expires=3600" is 18 characters. Swapping in 7200 alters a signed query value, so the
  // request is refused.
  other_expiry.replace(other_expiry.find("X-Amz-Expires=3600"), 18, "X-Amz-Expires=7200");
  EXPECT_EQ(http::send(http::Request::get(*http::Url::parse(other_expiry)))->status, 403);
}

TEST(AwsSigV4, RefusesIncompleteKeysWithoutQuotingThem) {
  auto request = http::Request::get(*http::Url::parse("https://monitoring.us-east-1.amazonaws.com/"));
  // An empty secret is refused, and the error must not quote the access key.
  auto refused = sigv4_sign(request, {"AKIDONLY", "", ""}, "us-east-1", "monitoring", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("AKIDONLY"), std::string::npos);
  // An empty cluster name gives no token.
  EXPECT_FALSE(eks_token("", kKeys, "us-west-2", kNow));
}

// Builds an STS AssumeRole XML answer that carries the given keys.
std::string assume_role_answer(const AwsCredentials& keys) {
  return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult><Credentials>"
         "<AccessKeyId>" + keys.access_key + "</AccessKeyId><SecretAccessKey>" + keys.secret_key +
         "</SecretAccessKey><SessionToken>" + keys.session_token +
         "</SessionToken><Expiration>2026-12-14T09:23:20Z</Expiration></Credentials></AssumeRoleResult>"
         "</AssumeRoleResponse>";
}

TEST(AwsRoleChain, AssumesTheCloudRoleThenTheCustomersRoleWithItsTemporaryKeys) {
  const AwsCredentials first{"ASIAFIRST", "first/secret", "first-token"};
  const AwsCredentials second{"ASIASECOND", "second/secret", "second-token"};
  TempDir dir;
  // The single route answers the two AssumeRole calls in turn: first the cloud role's keys, then
  // the customer role's.
  FakeVendor sts(dir.path(), {{"routes", {{"POST /", Json::array({{{"body", assume_role_answer(first)}},
                                                                   {{"body", assume_role_answer(second)}}})}}}});
  const RoleChainSettings settings{kKeys, "eu-central-1", sts.url("/")};
  // The second argument is assumed first with kKeys. The first hop's keys then assume the first
  // argument, and the result is the second hop's keys.
  auto keys = generate_aws_access_secret_session_key("arn:aws:iam::111:role/customer", "arn:aws:iam::222:role/cloud",
                                                     settings, kNow);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->access_key, second.access_key);
  EXPECT_EQ(keys->secret_key, second.secret_key);
  EXPECT_EQ(keys->session_token, second.session_token);

  const auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto authorization = [&](size_t at) { return requests[at]["headers"]["authorization"].get<std::string>(); };
  // The first hop is signed with kKeys in the settings region.
  EXPECT_NE(authorization(0).find("Credential=AKIDEXAMPLE/20261214/eu-central-1/sts/aws4_request"), std::string::npos);
  EXPECT_NE(requests[0]["body"].get<std::string>().find("RoleArn=arn%3Aaws%3Aiam%3A%3A222%3Arole%2Fcloud"),
            std::string::npos);
  // The session name is mrv_session followed by kNow in milliseconds, 1797236600 × 1000.
  EXPECT_NE(requests[0]["body"].get<std::string>().find("RoleSessionName=mrv_session1797236600000"),
            std::string::npos);
  // The second hop signs with the first hop's keys and us-west-2, sends its session token, and
  // uses the session name client_session.
  EXPECT_NE(authorization(1).find("Credential=ASIAFIRST/20261214/us-west-2/sts/aws4_request"), std::string::npos);
  EXPECT_EQ(requests[1]["headers"]["x-amz-security-token"], "first-token");
  EXPECT_NE(requests[1]["body"].get<std::string>().find("RoleSessionName=client_session"), std::string::npos);
}

TEST(AwsRoleChain, FailsClearlyWithoutTheWorkersKeysAndOnARefusalWithoutQuotingSecrets) {
  TempDir dir;
  FakeVendor sts(dir.path(),
                 {{"routes",
                   {{"POST /",
                     {{"status", 403},
                      {"body", "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not allowed</Message></Error>"
                               "</ErrorResponse>"}}}}}});
  // With empty base keys and an empty region, the chain fails before sending anything, and the
  // error names AWS_ACCESS_KEY_ID.
  auto no_keys = generate_aws_access_secret_session_key("arn:a", "arn:b", {{}, "", sts.url("/")}, kNow);
  ASSERT_FALSE(no_keys);
  EXPECT_NE(no_keys.error().find("AWS_ACCESS_KEY_ID"), std::string::npos);
  EXPECT_TRUE(sts.requests().empty());

  auto refused = generate_aws_access_secret_session_key("arn:a", "arn:b", {kKeys, "", sts.url("/")}, kNow);
  ASSERT_FALSE(refused);
  // A 403 is told as its status and error code. Neither the access key nor the secret appears in
  // the text.
  EXPECT_NE(refused.error().find("403, AccessDenied"), std::string::npos) << refused.error();
  for (const auto& secret : {kKeys.access_key, kKeys.secret_key}) {
    EXPECT_EQ(refused.error().find(secret), std::string::npos);
  }
}

TEST(AwsXml, ReadsListsAndRefusesDocumentTypesAndDeepNesting) {
  auto parsed = aws_xml_to_json(
      "<R><Result><Datapoints><member><Average>1.5</Average></member></Datapoints>"
      "<Labels><member>a</member><member>b</member></Labels><Empty/></Result></R>");
  ASSERT_TRUE(parsed) << parsed.error();
  // Repeated or single member elements become arrays, text stays a string, and an empty element
  // becomes "".
  EXPECT_EQ((*parsed)["R"]["Result"],
            (Json{{"Datapoints", Json::array({{{"Average", "1.5"}}})}, {"Labels", {"a", "b"}}, {"Empty", ""}}));

  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><R>&b;</R>";
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // Entity declarations, 100 levels of nesting, an unclosed tag and empty input are all refused.
  for (const auto& bad : {laughs, deep, std::string("<R><unclosed></R>"), std::string()}) {
    EXPECT_FALSE(aws_xml_to_json(bad)) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace aws_signing_test
}  // namespace morvane::toolkit::auth
