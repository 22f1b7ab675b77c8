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
      // Pairs: a name and its value in two members, whichever comes first.
      {"env:\n- name: DB_PASSWORD\n  value: Kube-env-pw1\n- name: LOG_LEVEL\n  value: debug\n",
       "env:\n- name: DB_PASSWORD\n  value: [redacted]\n- name: LOG_LEVEL\n  value: debug\n"},
      {R"({"env": [{"name": "DB_PASSWORD", "value": "Kube-env-pw2"}, {"name": "PORT", "value": "8080"}]})",
       R"({"env": [{"name": "DB_PASSWORD", "value": "[redacted]"}, {"name": "PORT", "value": "8080"}]})"},
      {R"({"environment": [{"value": "ecs-stripe-key-0001", "name": "STRIPE_API_KEY"}, {"value": "eu-west-1", "name": "AWS_REGION"}]})",
       R"({"environment": [{"value": "[redacted]", "name": "STRIPE_API_KEY"}, {"value": "eu-west-1", "name": "AWS_REGION"}]})"},
      {R"([{"ParameterKey": "DbPassword", "ParameterValue": "Cfn-pw1"}, {"ParameterKey": "Env", "ParameterValue": "prod"}])",
       R"([{"ParameterKey": "DbPassword", "ParameterValue": "[redacted]"}, {"ParameterKey": "Env", "ParameterValue": "prod"}])"},
      {R"([{"creationTime": "2026-01-01T00:00:00Z", "keyName": "key1", "permissions": "FULL", "value": "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2Rl"}])",
       R"([{"creationTime": "2026-01-01T00:00:00Z", "keyName": "key1", "permissions": "FULL", "value": "[redacted]"}])"},
      {R"({"db_password": {"sensitive": true, "type": "string", "value": "Tf-out-pw1"}, "conn": {"sensitive": true, "type": "string", "value": "Tf-out-pw2"}, "url": {"sensitive": false, "type": "string", "value": "https://app"}})",
       R"({"db_password": {"sensitive": true, "type": "string", "value": "[redacted]"}, "conn": {"sensitive": true, "type": "string", "value": "[redacted]"}, "url": {"sensitive": false, "type": "string", "value": "https://app"}})"},
      {R"({"type": "random_password", "name": "db", "instances": [{"attributes": {"length": 16, "result": "Tf-state-pw1"}}]})",
       R"({"type": "random_password", "name": "db", "instances": [{"attributes": {"length": 16, "result": "[redacted]"}}]})"},
      {R"({"propertySources": [{"name": "applicationConfig", "properties": {"spring.datasource.password": {"value": "Spring-pw1", "origin": "jar"}}}]})",
       R"({"propertySources": [{"name": "applicationConfig", "properties": {"spring.datasource.password": {"value": "[redacted]", "origin": "jar"}}}]})"},
      {R"([{"LockIndex": 0, "Key": "service/payments/db_password", "Flags": 0, "Value": "Q29uc3VsLXB3MQ==", "CreateIndex": 12}])",
       R"([{"LockIndex": 0, "Key": "service/payments/db_password", "Flags": 0, "Value": "[redacted]", "CreateIndex": 12}])"},
      {R"({"name": "prom", "secureJsonData": {"basicAuthPassword": "Graf-pw1", "httpHeaderValue1": "Bearer graf-tok-0001"}})",
       R"({"name": "prom", "secureJsonData": {"basicAuthPassword": "[redacted]", "httpHeaderValue1": "[redacted]"}})"},
      {"<appSettings>\n  <add key=\"ApiKey\" value=\"dotnet-api-key-0001\" />\n  <add key=\"LogLevel\" value=\"Warning\" />\n</appSettings>",
       "<appSettings>\n  <add key=\"ApiKey\" value=\"[redacted]\" />\n  <add key=\"LogLevel\" value=\"Warning\" />\n</appSettings>"},
      {"<connection><user>app</user><password>Xml-pw1</password></connection>\n<property name=\"db.password\" value=\"Xml-pw2\"/>",
       "<connection><user>app</user><password>[redacted]</password></connection>\n<property name=\"db.password\" value=\"[redacted]\"/>"},
      // Tables: a header above its column, a Key/Value table's rows.
      {"====== Data ======\nKey         Value\n---         -----\napi_key     vault-api-key-0001\npassword    Vault-pw1\nregion      eu-west-1\n",
       "====== Data ======\nKey         Value\n---         -----\napi_key     [redacted]\npassword    [redacted]\nregion      eu-west-1\n"},
      {"PARAMETERS\tarn:aws:ssm:eu-west-1:123:parameter/prod/db\tText\t1767225600.0\t/prod/db\tSecureString\tSsm-text-pw1\t3\n",
       "PARAMETERS\tarn:aws:ssm:eu-west-1:123:parameter/prod/db\tText\t1767225600.0\t/prod/db\tSecureString\t[redacted]\t3\n"},
      {"id,username,password,created_at\n1,alice,Csv-pw1,2026-01-01\n2,bob,Csv-pw2,2026-01-02\n",
       "id,username,password,created_at\n1,alice,[redacted],2026-01-01\n2,bob,[redacted],2026-01-02\n"},
      {" id |  name  |      api_key\n----+--------+-------------------\n  1 | stripe | psql-api-key-0001\n  2 | github | psql-api-key-0002\n(2 rows)\n",
       " id |  name  |      api_key\n----+--------+-------------------\n  1 | stripe | [redacted]\n  2 | github | [redacted]\n(2 rows)\n"},
      {"+----+--------------+\n| id | password     |\n+----+--------------+\n|  1 | My-table-pw1 |\n+----+--------------+\n1 row in set\n",
       "+----+--------------+\n| id | password     |\n+----+--------------+\n|  1 | [redacted] |\n+----+--------------+\n1 row in set\n"},
      // A copy inside a string: a secret's data in its last applied
      // configuration.
      {R"({"apiVersion": "v1", "data": {"password": "S3ViZS1wdzE="}, "kind": "Secret", "metadata": {"annotations": {"kubectl.kubernetes.io/last-applied-configuration": "{\"apiVersion\":\"v1\",\"data\":{\"config.yaml\":\"Y29weS12YWx1ZS0x\"},\"kind\":\"Secret\",\"metadata\":{\"name\":\"db\"}}\n"}, "name": "db"}})",
       R"({"apiVersion": "v1", "data": {"password": "[redacted]"}, "kind": "Secret", "metadata": {"annotations": {"kubectl.kubernetes.io/last-applied-configuration": "{\"apiVersion\":\"v1\",\"data\":{\"config.yaml\":\"[redacted]\"},\"kind\":\"Secret\",\"metadata\":{\"name\":\"db\"}}\n"}, "name": "db"}})"},
      // A container cut with its line masks the rest of the line, and the
      // text after it as without it.
      {"{\"auths\": {\"registry.internal\": {\"auth\": \"dXNlcjpwYXNz\npassword=Cut-line-pw1\napi_key: cut-line-key-0001\n",
       "{\"auths\": {[redacted]\npassword=[redacted]\napi_key: [redacted]\n"},
      {"{\"kind\": \"Secret\", \"data\": {\"tls.key\": \"Q3V0LWRhdGEtMQ==\", \"b\": \"Y\nDB_PASSWORD=Cut-data-pw1\n",
       "{\"kind\": \"Secret\", \"data\": {\"tls.key\": \"[redacted]\", \"b\": \"Y\nDB_PASSWORD=[redacted]\n"},
      // Passwords in SQL text.
      {"LOG:  statement: ALTER ROLE oncall WITH ENCRYPTED PASSWORD 'Role-pw1';",
       "LOG:  statement: ALTER ROLE oncall WITH ENCRYPTED PASSWORD '[redacted]';"},
      {"SELECT 'ALTER ROLE ci PASSWORD ''Quoted-pw1''' AS query", "SELECT 'ALTER ROLE ci PASSWORD ''[redacted]''' AS query"},
      {"CREATE USER reporting PASSWORD 'Role-pw2' VALID UNTIL '2027-01-01'",
       "CREATE USER reporting PASSWORD '[redacted]' VALID UNTIL '2027-01-01'"},
      {"SET PASSWORD FOR 'app'@'%' = 'My-pw3'; SET PASSWORD = PASSWORD('My-pw6')",
       "SET PASSWORD FOR 'app'@'%' = '[redacted]'; SET PASSWORD = PASSWORD('[redacted]')"},
      {"GRANT ALL ON *.* TO 'app'@'%' IDENTIFIED BY 'My-pw4'; ALTER USER scott IDENTIFIED BY Tiger-pw5;",
       "GRANT ALL ON *.* TO 'app'@'%' IDENTIFIED BY '[redacted]'; ALTER USER scott IDENTIFIED BY [redacted];"},
      // Passwords on command lines and in connection strings.
      {"root 4121 0.0 sshpass -p Ssh-pw9 ssh ops@bastion\nci 4122 0.0 curl -sS -u admin:Curl-pw9 https://api.internal/health",
       "root 4121 0.0 sshpass -p [redacted] ssh ops@bastion\nci 4122 0.0 curl -sS -u admin:[redacted] https://api.internal/health"},
      {"Driver={ODBC Driver 18};Server=db;Uid=sa;Pwd=Odbc-pw1;", "Driver={ODBC Driver 18};Server=db;Uid=sa;Pwd=[redacted];"},
      {"REDIS_PASS=hunter2 DB_PASS=Pass-pw1\nrequirepass Redis-pw9\n", "REDIS_PASS=[redacted] DB_PASS=[redacted]\nrequirepass [redacted]\n"},
      // One character or a run of x's is still a password; stars are what a
      // tool prints for one it hid.
      {"password=x\nDB_PASSWORD: xxx\npassword: ********\n", "password=[redacted]\nDB_PASSWORD: [redacted]\npassword: ********\n"},
      {R"({"admin_conn": {"sensitive": true, "type": "string", "value": "x"}})",
       R"({"admin_conn": {"sensitive": true, "type": "string", "value": "[redacted]"}})"},
      // A pair apart by a whole object between (`az keyvault secret show`).
      {R"({"id": "https://kv.vault.azure.net/secrets/db-password/01", "name": "db-password", "tags": {"env": "prod"}, "value": "Kv-secret-pw1"})",
       R"({"id": "https://kv.vault.azure.net/secrets/db-password/01", "name": "db-password", "tags": {"env": "prod"}, "value": "[redacted]"})"},
      // Records printed a row per member: `az storage account keys list -o
      // table`, `consul kv get -detailed`, `aws ssm get-parameter --output
      // table`, `psql -x`; CSV cut by semicolons.
      {"CreationTime                      KeyName    Permissions    Value\n"
       "--------------------------------  ---------  -------------  ----------------------------------------------\n"
       "2026-01-01T00:00:00.000000+00:00  key1       FULL           Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWpr\n",
       "CreationTime                      KeyName    Permissions    Value\n"
       "--------------------------------  ---------  -------------  ----------------------------------------------\n"
       "2026-01-01T00:00:00.000000+00:00  key1       FULL           [redacted]\n"},
      {"CreateIndex      12\nFlags            0\nKey              service/payments/db_password\nLockIndex        0\n"
       "Session          -\nValue            Consul-det-pw1\n",
       "CreateIndex      12\nFlags            0\nKey              service/payments/db_password\nLockIndex        0\n"
       "Session          -\nValue            [redacted]\n"},
      {"||  Name             |  /prod/db/pw                 ||\n||  Type             |  SecureString                ||\n"
       "||  Value            |  Ssm-table-pw1               ||\n||  Version          |  3                           ||\n",
       "||  Name             |  /prod/db/pw                 ||\n||  Type             |  SecureString                ||\n"
       "||  Value            |  [redacted]               ||\n||  Version          |  3                           ||\n"},
      {"-[ RECORD 1 ]-+-------------------\nid            | 1\nname          | stripe\napi_key       | psql-x-key-0001abc\n"
       "password      | Psql-x-pw1\nregion        | eu-west-1\n",
       "-[ RECORD 1 ]-+-------------------\nid            | 1\nname          | stripe\napi_key       | [redacted]\n"
       "password      | [redacted]\nregion        | eu-west-1\n"},
      {"id;user;password\n1;alice;Csv-semi-pw1\n", "id;user;password\n1;alice;[redacted]\n"},
      {"$ cat users.csv\nid,username,password\n1,alice,Csv-late-pw1\n", "$ cat users.csv\nid,username,password\n1,alice,[redacted]\n"},
      // Grafana's provisioned secure settings, whatever their names.
      {"    secureJsonData:\n      httpHeaderValue1: 'Bearer graf-yaml-tok-0001'\n      tlsClientKey: graf-yaml-key\n"
       "    jsonData:\n      tlsAuth: true\n",
       "    secureJsonData:\n      httpHeaderValue1: '[redacted]'\n      tlsClientKey: [redacted]\n"
       "    jsonData:\n      tlsAuth: true\n"},
      // XML text: in CDATA, on lines of its own, named by an attribute or by
      // a `<name>` element beside it.
      {"<Password><![CDATA[Xml-cdata-pw1]]></Password>\n<password>\n  Xml-line-pw1\n</password>\n"
       "<entry key=\"db.password\">Xml-entry-pw1</entry>\n",
       "<Password><![CDATA[[redacted]]]></Password>\n<password>\n  [redacted]\n</password>\n"
       "<entry key=\"db.password\">[redacted]</entry>\n"},
      {"<property>\n  <name>fs.s3a.secret.key</name>\n  <value>Xml-hadoop-key1</value>\n</property>\n"
       "<property><name>fs.s3a.endpoint</name><value>s3.eu-west-1.example</value></property>\n"
       "<setting name=\"ApiKey\" serializeAs=\"String\"><value>xml-setting-key-0001</value></setting>\n",
       "<property>\n  <name>fs.s3a.secret.key</name>\n  <value>[redacted]</value>\n</property>\n"
       "<property><name>fs.s3a.endpoint</name><value>s3.eu-west-1.example</value></property>\n"
       "<setting name=\"ApiKey\" serializeAs=\"String\"><value>[redacted]</value></setting>\n"},
      // SQL strings of other kinds, other servers' passwords.
      {"ALTER LOGIN sa WITH PASSWORD = N'Mssql-pw2' OLD_PASSWORD = N'Mssql-pw3';\nALTER ROLE \"oncall\" PASSWORD E'Escaped-pw1';",
       "ALTER LOGIN sa WITH PASSWORD = N'[redacted]' OLD_PASSWORD = N'[redacted]';\nALTER ROLE \"oncall\" PASSWORD E'[redacted]';"},
      {"CONFIG SET masterauth Redis-ma-pw1\nsentinel auth-pass mymaster Sentinel-pw1\ndb.changeUserPassword(\"app\", \"Mongo-cup-pw1\")",
       "CONFIG SET masterauth [redacted]\nsentinel auth-pass mymaster [redacted]\ndb.changeUserPassword(\"app\", \"[redacted]\")"},
      // More programs' passwords on command lines.
      {"mysql -h db -u root -p'Mysql-q-pw1' app\nhtpasswd -bc /etc/nginx/.htpasswd admin Htp-pw1\n"
       "rabbitmqctl change_password app Rmqctl-pw1\nxfreerdp /u:admin /p:Rdp-pw1 /v:win01\n"
       "expdp system/Expdp-pw1@orcl directory=dump\n",
       "mysql -h db -u root -p'[redacted]' app\nhtpasswd -bc /etc/nginx/.htpasswd admin [redacted]\n"
       "rabbitmqctl change_password app [redacted]\nxfreerdp /u:admin /p:[redacted] /v:win01\n"
       "expdp system/[redacted]@orcl directory=dump\n"},
      {"Driver={ODBC Driver 18};Server=db;Uid=sa;Pwd={Odbc-br;pw1};Encrypt=yes;",
       "Driver={ODBC Driver 18};Server=db;Uid=sa;Pwd={[redacted]};Encrypt=yes;"},
      {"CREDENTIALS\tASIAIOSFODNN7EXAMPLE\t2026-01-02T03:04:05+00:00\twJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\tFwoGZXIvYXdzEJr0123\n",
       "CREDENTIALS\tASIAIOSFODNN7EXAMPLE\t2026-01-02T03:04:05+00:00\t[redacted]\n"},
      // Passwords under short names, a plan's changed values after wide
      // alignment.
      {"psk=\"Wpa-psk-pw1\"\nbindpw Nslcd-pw1\nldap_default_authtok = Sssd-pw1\nDB_PW=Short-pw1\n",
       "psk=\"[redacted]\"\nbindpw [redacted]\nldap_default_authtok = [redacted]\nDB_PW=[redacted]\n"},
      {"      + password             = (sensitive value)\n      ~ admin_token          = \"old-tok-0001abcdef\" -> \"new-tok-0001abcdef\"\n",
       "      + password             = (sensitive value)\n      ~ admin_token          = \"[redacted]\" -> \"[redacted]\"\n"},
      // Copies of a secret deeper inside strings: stringData after the
      // metadata in a last applied configuration, data escaped three levels
      // deep, a YAML data block with escaped Windows line breaks.
      {R"(    kubectl.kubernetes.io/last-applied-configuration: |
      {"apiVersion":"v1","kind":"Secret","metadata":{"annotations":{},"name":"db"},"stringData":{"note":"Str-data-v1"},"type":"Opaque"})",
       R"(    kubectl.kubernetes.io/last-applied-configuration: |
      {"apiVersion":"v1","kind":"Secret","metadata":{"annotations":{},"name":"db"},"stringData":{"note":"[redacted]"},"type":"Opaque"})"},
      {R"({"a": "{\"b\": \"{\\\"c\\\": \\\"{\\\\\\\"kind\\\\\\\":\\\\\\\"Secret\\\\\\\",\\\\\\\"data\\\\\\\":{\\\\\\\"pw\\\\\\\":\\\\\\\"TDMtcHcx\\\\\\\"}}\\\"}\"}"})",
       R"({"a": "{\"b\": \"{\\\"c\\\": \\\"{\\\\\\\"kind\\\\\\\":\\\\\\\"Secret\\\\\\\",\\\\\\\"data\\\\\\\":{\\\\\\\"pw\\\\\\\":\\\\\\\"[redacted]\\\\\\\"}}\\\"}\"}"})"},
      {R"({"log": "kind: Secret\r\ndata:\r\n  pw: Q1JMRi1wdzE=\r\n"})", R"({"log": "kind: Secret\r\ndata:\r\n  pw: [redacted]\r\n"})"},
      // A word on the line after a token is no part of it.
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\nDone\n",
       "[redacted]\nDone\n"},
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
      // Identifiers, hashes, public keys and sync tokens under names that
      // sound secret; dates, regions and counts under names about a secret.
      "cache_key: 9c56cc51b374c3ba189210d5b6d4bf57790d351c",
      R"({"Key": "cas/sha256/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "Size": 1024})",
      R"({"sort_key": "01HZX3V6Q8K2M4N7P9R5T1W3Y6", "Idempotency-Key": "5f1c9a2e-7b3d-4e8f-9a0b-1c2d3e4f5a6b"})",
      R"({"request_key": "5f1c9a2e-7b3d-4e8f-9a0b-1c2d3e4f5a6b", "nextSyncToken": "CPDAlvWDx70CEPDAlvWDx70CGAU="})",
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 10.0.0.2/32\n",
      R"({"public_key": "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="})",
      "access_key_1_last_rotated: 2026-01-02T03:04:05Z password_changed_at=2026-01-02",
      R"({"prompt_tokens_total": "123456789", "secret_region": "eu-west-1", "token_count": "12"})",
      R"([{"name": "LOG_LEVEL", "value": "debug"}, {"name": "db-password-rotation", "value": "weekly"}])",
      "docker run -p 8080:80 nginx; ps -p 4121 -o pid; curl -u admin https://api.internal/",
      "PWD=C:\\Users\\app\nBYPASS=enabled-for-tests-only",
      // Content hashes and ULIDs after words, an ARN's parts, and dates
      // and algorithms under names about a secret.
      "restore cache key: node-modules-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "Cache hit for key: npm-Linux-x64-3f2a9c1e4b5d6f7a8b9c0d1e2f3a4b5c",
      R"({"message_key": "order-01HZX3V6Q8K2M4N7P9R5T1W3Y6", "SecretArn": "arn:aws:secretsmanager:eu-west-1:123:secret:prod/db-AbCdEf"})",
      "api_key_created: 2026-01-02 password_hash_algorithm: bcrypt",
      "passwordless login enabled; password reset link sent",
      // A first line with commas that is a sentence, not a header.
      "We retried, token refresh failed\nthen, it worked\n",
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
