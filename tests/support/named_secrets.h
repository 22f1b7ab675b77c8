// Secrets that answers hold by the name of what holds them (members,
// settings, options, headers, cookies, files), each with the text it must
// become, and ordinary texts under such names that must stay: one table for
// the redactor's own tests and for an answer that goes through a real tool.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::testing::named_secrets {

//! (text, the text redacted).
inline const std::vector<std::pair<std::string, std::string>>& secrets_by_name() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      // JSON members, compact, spaced and escaped inside a JSON text.
      {R"({"password": "hunter2", "user": "app"})", R"({"password": "[redacted]", "user": "app"})"},
      {R"({"client_secret":"Zq8~abc.def-123","clientSecret":"cs-0123456789abcdef"})",
       R"({"client_secret":"[redacted]","clientSecret":"[redacted]"})"},
      {R"({"apiKey": "ak_0123456789abcd", "api_key": "0123456789abcdef", "X-API-KEY": "k-0123456789abc"})",
       R"({"apiKey": "[redacted]", "api_key": "[redacted]", "X-API-KEY": "[redacted]"})"},
      {R"({"access_token": "at.0123456789abcdef", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "rt-0123456789abcdef"})",
       R"({"access_token": "[redacted]", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "[redacted]"})"},
      {R"({"private_key_id": "4f1c2e3d4b5a69788796a5b4c3d2e1f0a9b8c7d6", "client_email": "sa@p.iam"})",
       R"({"private_key_id": "[redacted]", "client_email": "sa@p.iam"})"},
      {R"({"Name": "prod/db", "SecretString": "{\"username\":\"app\",\"password\":\"s3cr3t!\"}"})",
       R"({"Name": "prod/db", "SecretString": "[redacted]"})"},
      {R"({"basicAuthPassword": "graf-pass-1", "signing_secret": "8f7e6d5c4b3a", "routing_key": "R0123456789ABCDEF0123456789ABCDE"})",
       R"({"basicAuthPassword": "[redacted]", "signing_secret": "[redacted]", "routing_key": "[redacted]"})"},
      {R"(level=info msg="{\"token\": \"tk-0123456789abcdef\", \"user\": \"bob\"}")",
       R"(level=info msg="{\"token\": \"[redacted]\", \"user\": \"bob\"}")"},
      // By the object they are in: an SSM SecureString, a JSON web key.
      {R"({"Parameter": {"Name": "/prod/db/pw", "Type": "SecureString", "Value": "pl41n-v4lue"}})",
       R"({"Parameter": {"Name": "/prod/db/pw", "Type": "SecureString", "Value": "[redacted]"}})"},
      {R"({"kty": "RSA", "e": "AQAB", "d": "X4cTteJY_gn4FYPsXB8rdXix5vwsg1FLN45"})",
       R"({"kty": "RSA", "e": "AQAB", "d": "[redacted]"})"},
      // A Kubernetes secret's data, whatever its keys, in JSON and YAML; a
      // docker config's registries whole.
      {R"({"apiVersion": "v1", "data": {"tls.crt": "LS0tLS1CRUdJTg==", "username": "YWRtaW4="}, "kind": "Secret"})",
       R"({"apiVersion": "v1", "data": {"tls.crt": "[redacted]", "username": "[redacted]"}, "kind": "Secret"})"},
      {"apiVersion: v1\ndata:\n  tls.crt: LS0tLS1CRUdJTg==\n  username: YWRtaW4=\nkind: Secret\nmetadata:\n  name: db\n",
       "apiVersion: v1\ndata:\n  tls.crt: [redacted]\n  username: [redacted]\nkind: Secret\nmetadata:\n  name: db\n"},
      // Only the data beside the kind: an answer's own data around it stays.
      {R"({"data": {"items": [{"data": {"pw": "cGFzcw=="}, "kind": "Secret"}], "note": "kept-note"}})",
       R"({"data": {"items": [{"data": {"pw": "[redacted]"}, "kind": "Secret"}], "note": "kept-note"}})"},
      {"items:\n- data:\n    pw: cGFzcw==\n  kind: Secret\n- data:\n    LOG_LEVEL: debug\n  kind: ConfigMap\n",
       "items:\n- data:\n    pw: [redacted]\n  kind: Secret\n- data:\n    LOG_LEVEL: debug\n  kind: ConfigMap\n"},
      {R"({"auths": {"registry.example": {"auth": "dXNlcjpwYXNz"}}, "currentContext": "x"})",
       R"({"auths": {[redacted]}, "currentContext": "x"})"},
      {"  .dockerconfigjson: eyJhdXRocyI6eyJyZWciOnt9fX0=\n", "  .dockerconfigjson: [redacted]\n"},
      // YAML and settings.
      {"db:\n  password: hunter2\n  api_key: 0123456789abcdef\n  secret: s3cr3t-value\n  host: db\n",
       "db:\n  password: [redacted]\n  api_key: [redacted]\n  secret: [redacted]\n  host: db\n"},
      {"PGPASSWORD=pgpw1 psql -h db; MYSQL_PWD=my-pw mysql", "PGPASSWORD=[redacted] psql -h db; MYSQL_PWD=[redacted] mysql"},
      {"SECRET_KEY_BASE=9f8e7d6c5b4a3928 APIKEY=ak0123456789 TOKEN=tok0123456789 db_password=dbpw",
       "SECRET_KEY_BASE=[redacted] APIKEY=[redacted] TOKEN=[redacted] db_password=[redacted]"},
      {"java -Djavax.net.ssl.keyStorePassword=changeit -jar app.jar", "java -Djavax.net.ssl.keyStorePassword=[redacted] -jar app.jar"},
      {"Server=db;Database=app;User Id=sa;Password=Pa55;Encrypt=true", "Server=db;Database=app;User Id=sa;Password=[redacted];Encrypt=true"},
      {"[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nListenPort = 51820\n",
       "[Interface]\nPrivateKey = [redacted]\nListenPort = 51820\n"},
      // Command-line options.
      {"mysql -uroot -pS3cret-pw app", "mysql -uroot -p[redacted] app"},
      {"sudo /usr/bin/mysqldump -u app -pDump-pw1 shop | gzip -9 > shop.sql.gz",
       "sudo /usr/bin/mysqldump -u app -p[redacted] shop | gzip -9 > shop.sql.gz"},
      {"mysql -uroot -pFirst-pw1 app; ls -planet\n\"mariadb -pSecond-pw2\\nls -planet\"",
       "mysql -uroot -p[redacted] app; ls -planet\n\"mariadb -p[redacted]\\nls -planet\""},
      {"vault login --token tok0123456789abc --address https://v", "vault login --token [redacted] --address https://v"},
      {"cli --password=hunter2 --verbose", "cli --password=[redacted] --verbose"},
      // HTTP headers and cookies.
      {"Authorization: token ghx0123456789abcdef\r\n", "Authorization: token [redacted]\r\n"},
      {"Authorization: Token token=pd0123456789abcdef", "Authorization: Token [redacted]"},
      {"authorization: SSWS 00abcdefghijklmnopqrstuvwxyz012345\n", "authorization: SSWS [redacted]\n"},
      {"-H 'Authorization: Splunk 1234abcd-12ab-34cd-56ef-1234567890ab'", "-H 'Authorization: Splunk [redacted]'"},
      {"X-Api-Key: 0123456789abcdef\nDD-API-KEY: 0123456789abcdef0123456789abcdef\nX-Auth-Token: xa0123456789\n"
       "X-Auth-Key: 0123456789abcdefghij\nAccept: */*",
       "X-Api-Key: [redacted]\nDD-API-KEY: [redacted]\nX-Auth-Token: [redacted]\nX-Auth-Key: [redacted]\nAccept: */*"},
      {"Cookie: session=abc123def456ghi789; theme=dark\nHost: x", "Cookie: [redacted]\nHost: x"},
      {"Set-Cookie: JSESSIONID=9A8B7C6D5E4F3A2B1C0D; Path=/", "Set-Cookie: [redacted]"},
      {"sessionid=q9w8e7r6t5y4u3i2 connect.sid=s%3AQk9X2mL8pR4tV7wZ1yB3nC6dF0gH.Sig5",
       "sessionid=[redacted] connect.sid=[redacted]"},
      // URLs and files.
      {"GET /export?format=csv&access_token=0a1b2c3d4e5f6a7b&page=2", "GET /export?format=csv&access_token=[redacted]&page=2"},
      {"//registry.npmjs.org/:_authToken=npm-tok-0123456789\n", "//registry.npmjs.org/:_authToken=[redacted]\n"},
      {"machine api.example.test login ci password n3tRc-Pa55\n", "machine api.example.test login ci password [redacted]\n"},
      {"db.internal:5432:app:reader:pgp4ss-w0rd\n*:*:*:admin:adm1n\n", "db.internal:5432:app:reader:[redacted]\n*:*:*:admin:[redacted]\n"},
      {"127.0.0.1:6379> AUTH default r3dis-Pa55\nOK", "127.0.0.1:6379> AUTH default [redacted]\nOK"},
  };  return cases;
}

//! Texts the redactor leaves as they are.
inline const std::vector<std::string>& ordinary_texts() {
  static const std::vector<std::string> kept = {
      "MAX_KEY=100 CACHE_KEY=user-profile-v2 SORT_KEY=created_at",
      "GET /browse?key=PAY-1234 and /get?key=reports/2026/12/summary.csv",
      "cluster sk-ProdCluster2026-eu-west-1 is healthy",
      "the password = changes every 90 days",
      "password: see the vault",
      "token: see-the-runbook-for-details",
      R"({"token_type": "Bearer", "expires_in": 3600, "max_tokens": 4096})",
      R"({"nextPageToken": "CiAKGjBpNDd2Nmp2Zml2cXRwYjBpOXA3", "PasswordLastUsed": "2026-01-02T03:04:05Z"})",
      R"({"AccessKeyId": "AKIAIOSFODNN7EXAMPLE", "Status": "Active"})",
      R"({"secretName": "db-credentials", "SecretId": "prod/db", "token": "short"})",
      "PWD=/home/app OLDPWD=/tmp session=default password_policy=strict",
      "dockerd --password-file /run/secrets/db --tls",
      "kind: ConfigMap\ndata:\n  LOG_LEVEL: debug\n",
      R"({"key": "metrics/cpu.json", "sort_key": "created_at", "primary_key": "id"})",
      "mysql -h db -P 3306 app; time=12:30:45 a==b x!=y",
      // A `-p` of another command on a line that names mysql.
      "mysql -h db app < dump.sql; grep -planet notes.txt",
      "gcc $(mysql_config --cflags) -pthread -o app app.c",
      "Authorization: Bearer [redacted]",
      "login failed for user bob",
  };  return kept;
}

//! The parts of `input` that `redacted` shows as "[redacted]".
inline std::vector<std::string> masked_parts(std::string_view input, std::string_view redacted) {
  constexpr std::string_view kMark = "[redacted]";
  std::vector<std::string> parts;
  std::size_t in = 0;
  std::size_t out = 0;
  while (true) {
    const auto mark = redacted.find(kMark, out);
    const std::string_view kept = redacted.substr(out, mark == std::string_view::npos ? std::string_view::npos : mark - out);
    in += kept.size();
    if (mark == std::string_view::npos) break;
    out = mark + kMark.size();
    // The masked part ends where the text after the mark resumes.
    const auto next = redacted.find(kMark, out);
    const std::string_view after = redacted.substr(out, next == std::string_view::npos ? std::string_view::npos : next - out);
    const std::size_t resume = next == std::string_view::npos ? input.size() - after.size() : input.find(after, in);
    parts.emplace_back(input.substr(in, resume - in));
    in = resume;
  }
  return parts;
}

}  // namespace morvane::testing::named_secrets
