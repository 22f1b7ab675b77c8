// Tool results lose every saved secret and every secret of a well-known form
// before they go to the model provider; look-alikes stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/investigation_agent/secret_redaction.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {
namespace secret_redaction_test {
namespace {

const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
    "-----END RSA PRIVATE KEY-----";

TEST(SecretRedaction, SavedValuesGoWhereverTheyStand) {
  const OrderedJson credentials = {
      {"grafana", {{"grafana_host", "https://grafana.example.test"}, {"grafana_api_key", "glsa_saved_grafana_key_1"}}},
      {"postgres", {{"host", "db.internal"}, {"user", "reader"}, {"password", "pg-saved-pass"}}},
      {"github", {{"token", "short"}}},  // under 8 characters: ordinary text may hold it
      {"gcp",
       {{"project_id", "my-project-1"},
        {"service_account_json", R"({"type":"service_account","private_key_id":"key-id-0123456789","client_email":"sa@x"})"}}},
      {"azure", {{"client_id", "client-0001"}, {"client_secret", "az\"secret\nwith-escapes"}}},
      // A saved kubeconfig: its secret lines count, its names do not.
      {"kubernetes",
       {{"kubeconfig",
         "users:\n- name: admin-user-01\n  user:\n    token: kube-token-canary-5\n"
         "    client-key-data: \"a2V5LWRhdGEtY2FuYXJ5\"\n"}}},
  };
  const SecretRedactor redactor = SecretRedactor::for_run(credentials, "provider-key-in-use-42");

  OrderedJson result = {{"success", true},
                 {"stdout", "api_key: glsa_saved_grafana_key_1\npassword=pg-saved-pass host=db.internal token=short"},
                 {"stderr", "key id key-id-0123456789 for my-project-1; auth provider-key-in-use-42"},
                 {"nested", {{"lines", {"x az\"secret\nwith-escapes y"}}}},
                 // A JSON text inside a result writes the value escaped.
                 {"body", R"({"secret": "az\"secret\nwith-escapes"})"},
                 {"kube", "admin-user-01 kube-token-canary-5 a2V5LWRhdGEtY2FuYXJ5"}};
  redactor.redact_result(result);
  EXPECT_EQ(result["stdout"], "api_key: [redacted]\npassword=[redacted] host=db.internal token=short");
  EXPECT_EQ(result["stderr"], "key id [redacted] for my-project-1; auth [redacted]");
  EXPECT_EQ(result["nested"]["lines"][0], "x [redacted] y");
  EXPECT_EQ(result["body"], R"({"secret": "[redacted]"})");
  EXPECT_EQ(result["kube"], "admin-user-01 [redacted] [redacted]");
  EXPECT_EQ(result["redacted"], "8 secrets were replaced by \"[redacted]\" in this result before it was shown to the model.");

  OrderedJson clean = {{"success", true}, {"stdout", "nothing here"}};
  redactor.redact_result(clean);
  EXPECT_FALSE(clean.contains("redacted"));
}

// Rows that travel as JSON text are redacted as the same rows in a tree are:
// the same count and the same text afterwards; keys stay.
TEST(SecretRedaction, RowsHeldAsJsonTextAreRedactedAsATreeIs) {
  const SecretRedactor redactor({"pg-saved-pass", "az\"secret\nwith-escapes"});
  const auto cell = [](const std::string& name, const std::string& value) {
    return OrderedJson{{"name", name}, {"value", value}};
  };
  const OrderedJson rows = OrderedJson::array(
      {OrderedJson{{"columns", {cell("pg-saved-pass", "pw=pg-saved-pass; again pg-saved-pass")}}},
       OrderedJson{{"columns", {cell("note", "az\"secret\nwith-escapes"), cell("key", kPem.substr(0, 45))}}},
       OrderedJson{{"pg-saved-pass", "plain"}}});
  const std::string text = encode_line(rows);
  OrderedJson as_tree = {{"success", true}, {"data", {{"rows", rows}}}};
  OrderedJson as_text = {{"success", true}, {"data", {{"rows", json_text_value<OrderedJson>({text.begin(), text.end()})}}}};
  redactor.redact_result(as_tree);
  redactor.redact_result(as_text);
  EXPECT_EQ(encode_line(as_text), encode_line(as_tree));
  EXPECT_EQ(as_text["redacted"], as_tree["redacted"]);
  EXPECT_EQ(as_tree["redacted"], "5 secrets were replaced by \"[redacted]\" in this result before it was shown to the model.");
  EXPECT_NE(encode_line(as_text).find(R"({"pg-saved-pass": "plain"})"), std::string::npos);
}

TEST(SecretRedaction, EnvironmentAndSharedCredentialsFile) {
  testing::TempDir dir{"morvane-redaction"};
  const auto file = dir.path() / "credentials";
  std::ofstream(file) << "[default]\naws_access_key_id = AKIAFILECANARY0001\naws_secret_access_key=fileSecretCanary\n";
  testing::ScopedEnv shared{"AWS_SHARED_CREDENTIALS_FILE", file.string()};
  testing::ScopedEnv token{"SOME_SERVICE_TOKEN", "env-token-canary-77"};
  testing::ScopedEnv plain{"SOME_SERVICE_REGION", "eu-west-1-region"};
  testing::ScopedEnv path{"SOME_KEYRING_SOCKET_KEY", "/run/user/1000/keyring"};
  const SecretRedactor redactor = SecretRedactor::for_run(OrderedJson::object(), "");
  std::string text = "AKIAFILECANARY0001 fileSecretCanary env-token-canary-77 eu-west-1-region /run/user/1000/keyring";
  EXPECT_EQ(redactor.redact_text(text), 3u);
  EXPECT_EQ(text, "[redacted] [redacted] [redacted] eu-west-1-region /run/user/1000/keyring");
}

TEST(SecretRedaction, WellKnownFormsGoAndLookAlikesStay) {
  const SecretRedactor redactor(std::vector<std::string>{});
  const std::vector<std::pair<std::string, std::string>> redacted = {
      {"key:\n" + kPem + "\nafter", "key:\n[redacted]\nafter"},
      {"cut: -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAAS", "cut: [redacted]"},
      {"{\"k\": \"-----BEGIN EC PRIVATE KEY-----\\nMHcCAQEE\\n-----END EC PRIVATE KEY-----\\n\"}",
       "{\"k\": \"[redacted]\\n\"}"},
      {"token ghp_0123456789abcdefghijABCDEFGHIJ0123456789 used", "token [redacted] used"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", "[redacted]"},
      {"ANTHROPIC_API_KEY=sk-ant-api03-AbCdEfGh0123456789_xyz-QRST", "ANTHROPIC_API_KEY=[redacted]"},
      {"key sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z", "key [redacted]"},
      {"sk-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb3dEf6hIj9kLm2n", "[redacted]"},
      {"slack xoxb-123456789012-abcdefABCDEF", "slack [redacted]"},
      {"AIzaSyA1234567890abcdefghijklmnopqrstuv", "[redacted]"},
      {"Authorization: Bearer ya29.a0AfH6SMBxyz0123456789-abcdefABCDEF", "Authorization: Bearer [redacted]"},
      {"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzYTpkZWZhdWx0In0.c2lnbmF0dXJlLXBhcnQtMTIz",
       "[redacted]"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n", "aws_secret_access_key = [redacted]\n"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "AWS_SECRET_ACCESS_KEY=[redacted]"},
      {"aws_session_token: FwoGZXIvYXdzEJr//////////wEaDAbCdEf", "aws_session_token: [redacted]"},
      {R"({"SecretAccessKey": "wJalrXUtnFEMIK7MDENG", "SessionToken": "FwoGZXIvYXdzEJr"})",
       R"({"SecretAccessKey": "[redacted]", "SessionToken": "[redacted]"})"},
      {R"({\"SecretAccessKey\": \"wJalrXUtnFEMIK7MDENG\"})", R"({\"SecretAccessKey\": \"[redacted]\"})"},
  };
  for (const auto& [input, expected] : redacted) {
    std::string text = input;
    EXPECT_GT(redactor.redact_text(text), 0u) << input;
    EXPECT_EQ(text, expected) << input;
  }
  const std::vector<std::string> kept = {
      "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "commit 3f2a9c1e4b5d6f7a8b9c0d1e2f3a4b5c6d7e8f90 merged",
      "request 123e4567-e89b-12d3-a456-426614174000",
      "trace_id=4bf92f3577b34da6a3ce929d0e0e4736 span_id=00f067aa0ba902b7",
      "AKIAIOSFODNN7EXAMPLE",
      "pod disk-pressure-monitor-7d9f8b6c5-x2x4z",
      "deployment sk-payments-gateway-production-eu-west",
      "ghp_short",
      "eyJhbGciOiJIUzI1NiJ9 alone",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
      "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
      "aws_secret_access_key is not set",
      "password: see the vault",
      "ya29 is a prefix",
  };
  for (const auto& input : kept) {
    std::string text = input;
    EXPECT_EQ(redactor.redact_text(text), 0u) << input;
    EXPECT_EQ(text, input);
  }
}

}  // namespace
}  // namespace secret_redaction_test
}  // namespace morvane::worker::investigation_agent
