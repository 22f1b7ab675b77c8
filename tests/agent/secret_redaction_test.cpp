// Tool results lose every saved secret and every secret of a well-known form
// before they go to the model provider; look-alikes stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/secret_names.h"
#include "common/utf8.h"
#include "tests/support/named_secrets.h"
#include "tests/support/scoped_env.h"
#include "tests/support/secret_forms.h"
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
  // The key stays; its value goes, as a password's by its name (and so does
  // the cell beside the column of that name, whole).
  EXPECT_EQ(as_tree["redacted"], "5 secrets were replaced by \"[redacted]\" in this result before it was shown to the model.");
  EXPECT_NE(encode_line(as_text).find(R"({"pg-saved-pass": "[redacted]"})"), std::string::npos);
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
      // A JSON web token split over two lines, literally or escaped.
      {"jwt eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzYTpk\n  ZWZhdWx0In0.c2lnbmF0dXJlLXBhcnQtMTIz end",
       "jwt [redacted] end"},
      {R"({"t": "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzYTpkZWZh\ndWx0In0.c2lnbmF0dXJlLXBhcnQtMTIz"})", R"({"t": "[redacted]"})"},
      {"glpat-AbCdEf0123456789xyzW used", "[redacted] used"},
      {"    client-key-data: LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQpNSUlFcEFJQkFBS0NBUUVB\n",
       "    client-key-data: [redacted]\n"},
      {R"({\"client-key-data\": \"LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1I\"})",
       R"({\"client-key-data\": \"[redacted]\"})"},
      {"key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTkJna3Foa2lHOXcwQkFRRUZBQVND",
       "key: [redacted]"},
      {"users:\n- name: ci\n  user:\n    token: kXr7pL2mQ9vT4wZ8bN1cH6", "users:\n- name: ci\n  user:\n    token: [redacted]"},
      {"DefaultEndpointsProtocol=https;AccountName=prodlogs;AccountKey=Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA==;EndpointSuffix=core",
       "DefaultEndpointsProtocol=https;AccountName=prodlogs;AccountKey=[redacted];EndpointSuffix=core"},
      {"Endpoint=sb://bus.example/;SharedAccessKeyName=root;SharedAccessKey=q83hf9Q0a8dk2LdK+x/9Zq0z1mH2=",
       "Endpoint=sb://bus.example/;SharedAccessKeyName=root;SharedAccessKey=[redacted]"},
      {"https://acct.blob.example/c?sv=2022-11-02&se=2030&sig=aB3%2Bq9xZ0pLm4Yt7Wv%3D&sp=r",
       "https://acct.blob.example/c?sv=2022-11-02&se=2030&sig=[redacted]&sp=r"},
      {"DATABASE_URL=postgres://app:s3cr3t-pw@db.internal:5432/app", "DATABASE_URL=postgres://app:[redacted]@db.internal:5432/app"},
      {R"({"url": "amqp:\/\/guest:hunter2x@mq:5672\/"})", R"({"url": "amqp:\/\/guest:[redacted]@mq:5672\/"})"},
      {"Access key ID,Secret access key\nAKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "Access key ID,Secret access key\nAKIAIOSFODNN7EXAMPLE,[redacted]\n"},
      // A role's password in a dollar-quoted string.
      {"ALTER ROLE ci PASSWORD $$Dollar-pw1$$;", "ALTER ROLE ci PASSWORD $$[redacted]$$;"},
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
      "glpat-short",
      "see https://grafana.example.test:3000/d/abc?from=now-1h and ssh://git@github.example/org/repo",
      "postgres://reader@db.internal:5432/app and http://[::1]:8080/",
      "token: see-the-runbook-for-details",
      "client-key-data: REDACTED",
      "AccountKey=short",
      "client-certificate-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJrVENCK3dJSkFLSEJmcEV6",
      "the sig=abc of a short query",
  };
  for (const auto& input : kept) {
    std::string text = input;
    EXPECT_EQ(redactor.redact_text(text), 0u) << input;
    EXPECT_EQ(text, input);
  }
}

namespace encoded = morvane::testing::secret_forms;
namespace named = morvane::testing::named_secrets;
using morvane::testing::secret_forms::shows;

// Every row of the known forms masks what it says in its own example, and
// only that.
TEST(SecretRedaction, EachKnownFormMasksItsOwnExample) {
  const SecretRedactor redactor(std::vector<std::string>{});
  for (const SecretForm& form : known_secret_forms()) {
    const std::string example(form.example);
    const auto at = example.find(form.example_secret);
    ASSERT_NE(at, std::string::npos) << form.name;
    std::string expected = example;
    expected.replace(at, form.example_secret.size(), kRedacted);
    std::string text = example;
    EXPECT_EQ(redactor.redact_text(text), 1u) << form.name;
    EXPECT_EQ(text, expected) << form.name;
  }
}

// A form ends at a line break unless it is one that is split over lines: a
// token at a line's end keeps the next line's first word, and tokens one a
// line are each masked.
TEST(SecretRedaction, FormsStopAtLineBreaks) {
  const SecretRedactor redactor(std::vector<std::string>{});
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzYTpkZWZhdWx0In0.c2lnbmF0dXJlLXBhcnQtMTIz";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a " + jwt + "\nnext line", "a [redacted]\nnext line"},
      {jwt + "\r\n" + jwt + "\r\n", "[redacted]\r\n[redacted]\r\n"},
      {R"({"t": ")" + jwt + R"(\nnext"})", R"({"t": "[redacted]\nnext"})"},
      {"token sk_live_51HqLyjWDarjtT1zdp7dcXYZ\nwords", "token [redacted]\nwords"},
      {"Authorization: Bearer 9f8e7d6c5b4a39281706f5e4d3c2b1a0\nHost: x", "Authorization: Bearer [redacted]\nHost: x"},
      {"DD_API_KEY=\nDD_SITE=datadoghq.eu", "DD_API_KEY=\nDD_SITE=datadoghq.eu"},
      {"password=\nnext", "password=\nnext"},
      {"db://app:\npw@host", "db://app:\npw@host"},
      // A token wrapped over lines goes whole: its continuation lines hold
      // only its alphabet.
      {"a " + jwt.substr(0, 60) + "\n  " + jwt.substr(60) + "\nnext line", "a [redacted]\nnext line"},
      {R"({"t": ")" + jwt.substr(0, 60) + R"(\n)" + jwt.substr(60) + R"("})", R"({"t": "[redacted]"})"},
      {jwt.substr(0, 30) + "\n" + jwt.substr(30, 30) + "\n" + jwt.substr(60) + "\n" + jwt, "[redacted]\n[redacted]"},
  };
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    redactor.redact_text(text);
    EXPECT_EQ(text, expected) << input;
  }

  // One token a line, each its own: every one masked, none eats the next.
  constexpr int kTokens = 100'000;
  std::string lines;
  for (int number = 0; number < kTokens; ++number) {
    lines += "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLSIs" + std::to_string(100000 + number) + "In0.c2ln" +
             std::to_string(number) + "bmF0dXJl\n";
  }
  EXPECT_EQ(redactor.redact_text(lines), static_cast<std::size_t>(kTokens));
  std::string expected;
  for (int number = 0; number < kTokens; ++number) expected += "[redacted]\n";
  EXPECT_TRUE(lines == expected) << lines.substr(0, 200);
}

// A saved value goes where it stands in its own case, inside a word too; the
// same letters in another case are another word and stay. Hex has no case of
// its own and goes in any.
TEST(SecretRedaction, SavedValuesKeepTheirLetterCase) {
  const SecretRedactor redactor({"postgres", "kubernetes"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PostgreSQL 15 ready", "PostgreSQL 15 ready"},
      {"POSTGRES and Kubernetes and KUBERNETES", "POSTGRES and Kubernetes and KUBERNETES"},
      {"login postgres failed", "login [redacted] failed"},
      {"xkubernetesx", "x[redacted]x"},
      {"hex " + encoded::hex("postgres", false) + " " + encoded::hex("postgres", true) + " 6B756265726e65746573",
       "hex [redacted] [redacted] [redacted]"},
      {"b64 " + encoded::base64("postgres"), "b64 [redacted]"},
      {"b64 other case " + encoded::cased(encoded::base64("postgres"), false),
       "b64 other case " + encoded::cased(encoded::base64("postgres"), false)},
  };
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    redactor.redact_text(text);
    EXPECT_EQ(text, expected) << input;
  }
}

// What a vendor echoes of a saved URL or header without the rest: a
// webhook's path, a URL's password, the token of a saved header JSON (and
// its base64).
TEST(SecretRedaction, PartsOfSavedUrlsAndHeadersGoOnTheirOwn) {
  const std::string teams_path =
      "webhookb2/1a2b3c4d-0000-1111-2222-333344445555@9f8e7d6c-aaaa-bbbb-cccc-ddddeeeeffff/IncomingWebhook/"
      "0123456789abcdef0123456789abcdef/77776666-5555-4444-3333-222211110000";
  const OrderedJson credentials = {
      {"ms_teams", {{"webhook_url", "https://contoso.webhook.office.com/" + teams_path}}},
      {"mongodb", {{"connection_string", "mongodb://app:Pa55-word-x1@db.internal:27017/app"}}},
      {"victoria_logs", {{"headers", R"({"Authorization": "Bearer vl-tok-0123456789abcdef"})"}}},
  };
  const SecretRedactor redactor = SecretRedactor::for_run(credentials, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"404 for /" + teams_path + " (gone)", "404 for /[redacted] (gone)"},
      {"segment 0123456789abcdef0123456789abcdef seen", "segment [redacted] seen"},
      {"auth failed for app with Pa55-word-x1", "auth failed for app with [redacted]"},
      {"header vl-tok-0123456789abcdef sent", "header [redacted] sent"},
      {"echo " + encoded::base64("vl-tok-0123456789abcdef") + " done", "echo [redacted] done"},
      {"host db.internal, database app, user app", "host db.internal, database app, user app"},
  };
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    redactor.redact_text(text);
    EXPECT_EQ(text, expected) << input;
  }
}

TEST(SecretRedaction, SavedValuesGoInEveryEncodedForm) {
  const std::string key = R"(Cn4ry/Key+Val"ue\9z)";
  const OrderedJson credentials = {{"elasticsearch", {{"api_key_id", "es-key-id-42"}, {"api_key", key}}},
                                   {"opensearch", {{"username", "svc-reader"}, {"password", "Pw-Canary-0011"}}}};
  const SecretRedactor redactor = SecretRedactor::for_run(credentials, "");
  auto forms = encoded::every_form(key, "es-key-id-42");
  forms.emplace_back("base64 of id:key in a header", "Authorization: ApiKey " + encoded::base64("es-key-id-42:" + key));
  forms.emplace_back("base64 of user:password in a header", "Authorization: Basic " + encoded::base64("svc-reader:Pw-Canary-0011"));
  for (const auto& [name, form] : forms) {
    // Escapes and line breaks before the value move it in the folded copy.
    const std::string before = R"(before \"quoted\" 100%25 C:\\dir)" "\n    ";
    std::string text = before + form + " after";
    EXPECT_GT(redactor.redact_text(text), 0u) << name;
    EXPECT_EQ(text.find(form), std::string::npos) << name << ": " << text;
    EXPECT_FALSE(shows(text, key)) << name << ": " << text;
    EXPECT_FALSE(shows(text, "Pw-Canary-0011")) << name << ": " << text;
    EXPECT_TRUE(text.starts_with(before)) << name << ": " << text;
    EXPECT_TRUE(text.ends_with(" after")) << name << ": " << text;
  }
  // The whole credential of a header goes, the key id with it.
  std::string header = "Authorization: ApiKey " + encoded::base64("es-key-id-42:" + key) + "\n";
  redactor.redact_text(header);
  EXPECT_EQ(header, "Authorization: ApiKey [redacted]\n");
}

// The text is searched 64 KiB at a time: a value is found wherever it falls
// across the end of one piece and the start of the next, written as it is,
// escaped, encoded or split, with escapes and line breaks before it.
TEST(SecretRedaction, SavedValuesGoWhereverTheyFallInALongText) {
  const std::string key = R"(Cn4ry/Key+Val"ue\9z)";
  const SecretRedactor redactor(std::vector<std::string>{key});
  std::string filler;
  while (filler.size() < 64 * 1024) filler += R"(line \"q\" 5%25 ok)" "\n";
  filler.resize(64 * 1024 - 64);
  const std::set<std::string> straddling = {"as it is",    "JSON twice",  "percent, every byte", "hex, upper",
                                            "base64 inside a longer text, offset 1", "split by CRLF with indentation",
                                            "split, JSON-escaped"};
  for (const auto& [name, form] : encoded::every_form(key)) {
    if (!straddling.contains(name)) continue;
    // The value starts from 50 bytes before the piece's end to right at it.
    for (const std::size_t pad : {13, 40, 52, 58, 62, 63}) {
      std::string text = filler + std::string(pad, 'x') + " " + form + " after";
      EXPECT_GT(redactor.redact_text(text), 0u) << name << " at " << pad;
      EXPECT_FALSE(shows(text, key)) << name << " at " << pad;
      EXPECT_TRUE(text.starts_with(filler)) << name << " at " << pad;
      EXPECT_TRUE(text.ends_with(" after")) << name << " at " << pad;
    }
  }
}

// The scans that read 32 bytes at a time find what the narrow ones find:
// texts made of pieces of secrets, names, escapes and the bytes the scans
// stop at, each redacted both ways, give the same text.
TEST(SecretRedaction, WideAndNarrowScansFindTheSame) {
  const std::string key = R"(Cn4ry/Key+Val"ue\9z)";
  // Forms shorter and longer than 16 bytes are looked for apart.
  const SecretRedactor redactor(std::vector<std::string>{key, "second-saved-value-77", "Pw8-ch4r-x2y"});
  std::vector<std::string> pieces = {"=", ":", "-", ">", "\n", "\r\n", " ", "\t", "\"", "'", "[", ",", "{", "}",
                                     "\\", "\\n", "%2F", "10:00:00", "--", " -p", "a-b", "page=2", "kty", "k: v",
                                     "://", "eyJ", "AKIA", "sk-", "password", "token: ", "data:\n  a: YWRtaW4=\n"};
  for (const auto& [input, expected] : named::secrets_by_name()) pieces.push_back(input);
  for (const SecretForm& form : known_secret_forms()) pieces.emplace_back(form.example);
  for (const auto& [name, form] : encoded::every_form(key)) pieces.push_back(form);
  for (const auto& [name, form] : encoded::every_form("Pw8-ch4r-x2y")) pieces.push_back(form);
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // A few texts longer than the 64 KiB the saved values are searched in
    // at a time.
    const std::size_t count = round % 150 == 0 ? 2000 : 1 + next() % 40;
    for (std::size_t index = 0; index < count; ++index) {
      // Plain letters between pieces move them across the 32-byte blocks.
      text += std::string(next() % 40, static_cast<char>('a' + next() % 26));
      text += pieces[next() % pieces.size()];
    }
    std::string wide = text;
    std::string narrow = text;
    set_wide_scans(true);
    const std::size_t wide_count = redactor.redact_text(wide);
    set_wide_scans(false);
    const std::size_t narrow_count = redactor.redact_text(narrow);
    set_wide_scans(true);
    ASSERT_EQ(wide, narrow) << text;
    ASSERT_EQ(wide_count, narrow_count) << text;
  }
}

TEST(SecretRedaction, ShortValuesAndOrdinaryTextStay) {
  const OrderedJson credentials = {{"github", {{"token", "short7!"}}},
                                   {"postgres", {{"user", "reader"}, {"password", "Pw-Canary-0011"}}}};
  const SecretRedactor redactor = SecretRedactor::for_run(credentials, "");
  const std::vector<std::string> kept = {
      "short7! and SHORT7! and " + encoded::base64("short7!") + " and " + encoded::hex("short7!", false),
      "Pw-Canar is part of it, as is " + encoded::base64("Pw-Cana"),
      "The reader connected; 42 rows in 0.3 s.\n  next line\r\n\tindented",
      R"({"message": "GET /api/v1/users?page=2&q=a%20b HTTP/1.1 200", "path": "C:\\new\\folder"})",
      "c2hvcnQ3IQ== is the base64 of something short; 50% of 0x7f3a",
      "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  };
  for (const auto& input : kept) {
    std::string text = input;
    EXPECT_EQ(redactor.redact_text(text), 0u) << input;
    EXPECT_EQ(text, input);
  }
}

// Secrets by where they stand: each structure an answer uses, with several
// spellings of each name; the masked text is exact, so what stays beside the
// secret is checked as well.
TEST(SecretRedaction, SecretsGoByTheNameThatHoldsThem) {
  const SecretRedactor redactor(std::vector<std::string>{});
  for (const auto& [input, expected] : named::secrets_by_name()) {
    std::string text = input;
    EXPECT_GT(redactor.redact_text(text), 0u) << input;
    EXPECT_EQ(text, expected) << input;
  }
}

// Ordinary words under names that hold a secret only sometimes, names about
// a secret, and prose: the model needs them as they are.
TEST(SecretRedaction, OrdinaryWordsUnderSecretNamesStay) {
  const SecretRedactor redactor(std::vector<std::string>{});
  for (const auto& input : named::ordinary_texts()) {
    std::string text = input;
    EXPECT_EQ(redactor.redact_text(text), 0u) << input;
    EXPECT_EQ(text, input);
  }
}

// A parsed answer is redacted by its members' names too, and a JSON text
// value (rows kept as text) alike.
TEST(SecretRedaction, ParsedAnswersGoByMemberNames) {
  const SecretRedactor redactor(std::vector<std::string>{});
  const OrderedJson answer = OrderedJson::parse(R"({
    "items": [{"kind": "Secret", "data": {"ca.crt": "Y2E=", "token": "dG9rZW4tdmFsdWUtMDEyMzQ1"},
               "metadata": {"name": "sa-token"}},
              {"Type": "SecureString", "Value": "plain", "Name": "/x"},
              {"auths": {"r.example": {"auth": "dXNlcjpwYXNz"}}},
              {"kty": "oct", "k": "GawgguFyGrWKav7AX4VKUg"},
              {"password": "hunter2", "token": "short", "MAX_KEY": "100", "Authorization": "Bearer tok0123456789abcdef"}]})");
  OrderedJson as_tree = answer;
  redactor.redact_result(as_tree);
  EXPECT_EQ(encode_line(as_tree["items"]),
            R"([{"kind": "Secret", "data": {"ca.crt": "[redacted]", "token": "[redacted]"}, "metadata": {"name": "sa-token"}}, )"
            R"({"Type": "SecureString", "Value": "[redacted]", "Name": "/x"}, {"auths": {"r.example": {"auth": "[redacted]"}}}, )"
            R"({"kty": "oct", "k": "[redacted]"}, )"
            R"({"password": "[redacted]", "token": "short", "MAX_KEY": "100", "Authorization": "Bearer [redacted]"}])");
  // Member names reach the edit of a JSON text value; the object around
  // them does not, so only the names count there.
  const std::string text = R"({"password": "hunter2", "rows": [{"api_key": "0123456789abcdef"}]})";
  OrderedJson as_text = json_text_value<OrderedJson>({text.begin(), text.end()});
  redactor.redact_result(as_text);
  EXPECT_EQ(encode_line(as_text), R"({"password": "[redacted]", "rows": [{"api_key": "[redacted]"}]})");
}

// Every row of the programs' password options masks what it says in its
// own example, and only that.
TEST(SecretRedaction, EachPasswordOptionMasksItsOwnExample) {
  const SecretRedactor redactor(std::vector<std::string>{});
  for (const PasswordOption& option : password_options()) {
    const std::string example(option.example);
    const auto at = example.find(option.example_secret);
    ASSERT_NE(at, std::string::npos) << option.programs;
    std::string expected = example;
    expected.replace(at, option.example_secret.size(), kRedacted);
    std::string text = example;
    redactor.redact_text(text);
    EXPECT_EQ(text, expected) << option.programs;
  }
}

// A pair's value goes by the name beside it in a parsed answer and in rows
// held as JSON text (the SQL tools' {"name": …, "value": …} cells), whatever
// the order in a parsed object; names that say nothing keep their values.
TEST(SecretRedaction, PairsGoByTheNameBesideTheirValue) {
  const SecretRedactor redactor(std::vector<std::string>{});
  const std::string rows =
      R"({"rows": [{"columns": [{"name": "id", "value": "1"}, {"name": "api_key", "value": "sk-row-0001-abcdef"}, )"
      R"({"name": "password", "value": "Row-pw1"}, {"name": "host", "value": "db.internal"}, )"
      R"({"name": "token", "value": "NULL"}]}]})";
  const std::string masked =
      R"({"rows": [{"columns": [{"name": "id", "value": "1"}, {"name": "api_key", "value": "[redacted]"}, )"
      R"({"name": "password", "value": "[redacted]"}, {"name": "host", "value": "db.internal"}, )"
      R"({"name": "token", "value": "NULL"}]}]})";
  OrderedJson as_text = json_text_value<OrderedJson>({rows.begin(), rows.end()});
  EXPECT_EQ(redactor.redact(as_text), 2u);
  EXPECT_EQ(encode_line(as_text), masked);
  OrderedJson as_tree = OrderedJson::parse(rows);
  EXPECT_EQ(redactor.redact(as_tree), 2u);
  EXPECT_EQ(encode_line(as_tree), masked);

  OrderedJson others = OrderedJson::parse(
      R"({"env": [{"value": "Env-pw1", "name": "DB_PASSWORD"}], "out": {"sensitive": true, "value": "Out-pw1"},)"
      R"( "spring.datasource.password": {"value": "Spring-pw1"}, "plain": {"sensitive": false, "value": "kept-1"}})");
  redactor.redact(others);
  EXPECT_EQ(encode_line(others),
            R"({"env": [{"value": "[redacted]", "name": "DB_PASSWORD"}], "out": {"sensitive": true, "value": "[redacted]"},)"
            R"( "spring.datasource.password": {"value": "[redacted]"}, "plain": {"sensitive": false, "value": "kept-1"}})");
  const std::string terraform = R"({"db_password": {"sensitive": true, "type": "string", "value": "Tf-pw1"}})";
  OrderedJson terraform_text = json_text_value<OrderedJson>({terraform.begin(), terraform.end()});
  redactor.redact(terraform_text);
  EXPECT_EQ(encode_line(terraform_text), R"({"db_password": {"sensitive": true, "type": "string", "value": "[redacted]"}})");
}

// A line cut inside a container that never closes masks no less after it
// than the same text without that line; a container holding a quote of
// another level is read past it, to its end.
TEST(SecretRedaction, ACutContainerNeverTurnsMaskingOff) {
  const SecretRedactor redactor(std::vector<std::string>{});
  const std::string after = "password=Cut-pw1\n{\"token\": \"cut-token-0001\"}\nkey: \"ZxCv1234AsDf5678QwEr\"\n";
  std::string alone = after;
  const std::size_t count = redactor.redact_text(alone);
  ASSERT_EQ(count, 3u) << alone;
  for (const std::string cut : {"{\"auths\": {\"r.example\": {\"auth\": \"dXNlcjpw\n",
                                "{\\\"auths\\\": {\\\"r\\\": {\n", "{\"kind\": \"Secret\", \"data\": {\"a\": \"YQ==\"\n",
                                "\"secureJsonData\": {\"x\": \"y\n", "{\"name\": \"DB_PASSWORD\", \"value\": {\n",
                                // A quote of another level inside an escaped container.
                                "msg=\"{\\\"auths\\\": {\"r\": 1}}\"\n", "{\"m\": \"{\\\"secureJsonData\\\": {\"a\"}}\"}\n",
                                "{\"m\": \"{\\\"kind\\\": \\\"Secret\\\", \\\"data\\\": {\"a\" \\\"b\\\": 1}}\"}\n"}) {
    std::string text = cut + after;
    redactor.redact_text(text);
    EXPECT_TRUE(text.ends_with(alone)) << text;
  }
}

// A YAML document inside a string (an annotation, a log line, a ConfigMap's
// value) is masked as the document itself: a secret's data block by its
// kind in the same string, and names after an escaped line break as at a
// line's start; a ConfigMap's data beside a secret elsewhere stays.
TEST(SecretRedaction, YamlInsideAStringIsMaskedAsTheDocument) {
  const SecretRedactor redactor(std::vector<std::string>{});
  const std::pair<std::string, std::string> cases[] = {
      {R"({"annotations": {"last-applied": "apiVersion: v1\ndata:\n  username: YWRtaW4=\n  tls.crt: LS0tLS1CRUdJTg==\nkind: Secret\n"}})",
       R"({"annotations": {"last-applied": "apiVersion: v1\ndata:\n  username: [redacted]\n  tls.crt: [redacted]\nkind: Secret\n"}})"},
      {R"({"line": "kind: Secret\ntype: Opaque\nstringData:\n  user: app\n  DB_HOST: db.internal\n"})",
       R"({"line": "kind: Secret\ntype: Opaque\nstringData:\n  user: [redacted]\n  DB_HOST: [redacted]\n"})"},
      {R"({"log": "items:\n- data:\n    pw: cGFzcw==\n  kind: Secret\n- data:\n    LOG_LEVEL: debug\n  kind: ConfigMap\n"})",
       R"({"log": "items:\n- data:\n    pw: [redacted]\n  kind: Secret\n- data:\n    LOG_LEVEL: debug\n  kind: ConfigMap\n"})"},
      {R"({"m": "{\"x\": \"data:\\n  username: YWRtaW4=\\nkind: Secret\\n\"}"})",
       R"({"m": "{\"x\": \"data:\\n  username: [redacted]\\nkind: Secret\\n\"}"})"},
      {R"({"data": {"app.yaml": "db:\n  host: db\n  password: hunter2\n"}, "kind": "ConfigMap"})",
       R"({"data": {"app.yaml": "db:\n  host: db\n  password: [redacted]\n"}, "kind": "ConfigMap"})"},
      {R"({"jwk": "kty: RSA\nd: X4cTteJY_gn4FYPsXB8rdXix5vwsg1FLN45\n"})",
       R"({"jwk": "kty: RSA\nd: [redacted]\n"})"},
      {R"({"a": "data:\n  LOG_LEVEL: debug\nkind: ConfigMap\n", "b": "kind: Secret"})",
       R"({"a": "data:\n  LOG_LEVEL: debug\nkind: ConfigMap\n", "b": "kind: Secret"})"},
  };
  for (const auto& [input, expected] : cases) {
    std::string text = input;
    redactor.redact_text(text);
    EXPECT_EQ(text, expected) << input;
  }
}

// Python's json.dumps writes every character outside ASCII as \uXXXX (a
// surrogate pair above U+FFFF): a saved value is found so written too, in
// its own case only.
TEST(SecretRedaction, SavedValuesOutsideAsciiGoAsJsonEscapes) {
  const SecretRedactor redactor({"p\u00e4ssw\u00f6rd-\u03a9-\U0001F600x"});
  std::string text = R"({"p": "p\u00e4ssw\u00f6rd-\u03A9-\ud83d\ude00x", "q": "P\u00c4SSW\u00d6RD-\u03a9-\ud83d\ude00x"})";
  EXPECT_EQ(redactor.redact_text(text), 1u);
  EXPECT_EQ(text, R"({"p": "[redacted]", "q": "P\u00c4SSW\u00d6RD-\u03a9-\ud83d\ude00x"})");
}

// A private key block that runs on is masked up to its longest length, and
// the cut takes whole characters: what is left is still UTF-8, whichever
// byte the cut falls on.
TEST(SecretRedaction, ACutNeverSplitsACharacter) {
  const SecretRedactor redactor(std::vector<std::string>{});
  for (const std::string filler : {"", "x"}) {
    std::string text = "-----BEGIN PRIVATE KEY-----\n" + filler;
    for (int count = 0; count < 40'000; ++count) text += "\u00e9";
    ASSERT_TRUE(is_valid_utf8(text));
    redactor.redact_text(text);
    EXPECT_TRUE(text.starts_with("[redacted]")) << filler;
    EXPECT_TRUE(is_valid_utf8(text)) << filler;
  }
}

}  // namespace
}  // namespace secret_redaction_test
}  // namespace morvane::worker::investigation_agent
