// The approval rules that keep the cloud programs to reads and keep saved
// secrets on this machine: which cloud commands run unasked, and which file
// reads of the read-only programs and kubectl ask because they would print a
// secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/command_tools.h"
#include "worker/tools/secret_places.h"

namespace morvane::worker::tools {
namespace secret_rules_test {
namespace {

namespace fs = std::filesystem;

TEST(CloudApprovalRules, OnlyKnownReadsRunUnasked) {
  struct Case {
    const char* tool;
    const char* command;
  };
  const std::vector<Case> reads = {
      {"execute_aws_cli_script", "ec2 describe-instances --filters Name=tag:app,Values=web"},
      {"execute_aws_cli_script", "aws --region eu-west-1 --output json logs filter-log-events --log-group-name /x"},
      {"execute_aws_cli_script", "logs tail /aws/lambda/f --since 1h"},
      {"execute_aws_cli_script", "s3 ls"},
      {"execute_aws_cli_script", "cloudwatch get-metric-statistics --namespace AWS/EC2 --metric-name CPUUtilization"},
      {"execute_aws_cli_script", "sts get-caller-identity"},
      {"execute_aws_cli_script", "ecs list-clusters --query 'clusterArns[0]' | grep prod"},
      {"execute_aws_cli_script", "--no-cli-pager eks list-clusters"},
      {"execute_gcloud_cli_script", "compute instances list --project p"},
      {"execute_gcloud_cli_script", "gcloud container clusters list --zone z"},
      {"execute_gcloud_cli_script", "logging read 'severity>=ERROR' --limit 10"},
      {"execute_gcloud_cli_script", "beta run services list"},
      {"execute_gcloud_cli_script", "projects list"},
      {"execute_gcloud_cli_script", "compute zones list"},
      {"execute_gcloud_cli_script", "auth list"},
      {"execute_azure_cli_script", "vm list -g rg --query '[].name' -o tsv"},
      {"execute_azure_cli_script", "az group list"},
      {"execute_azure_cli_script", "monitor log-analytics query -w id --analytics-query 'AppRequests'"},
      {"execute_azure_cli_script", "account show"},
      {"execute_azure_cli_script", "monitor metrics list --resource /subscriptions/s/x --metric Percentage"},
  };
  for (const auto& c : reads) {
    EXPECT_FALSE(requires_approval(c.tool, OrderedJson{{"command", c.command}})) << c.tool << ": " << c.command;
  }
  const std::vector<Case> asks = {
      // Changes and remote code that no write word names.
      {"execute_aws_cli_script", "s3 cp s3://b/k ./k"},
      {"execute_aws_cli_script", "s3 mv s3://b/k s3://b/l"},
      {"execute_aws_cli_script", "ssm send-command --document-name AWS-RunShellScript --parameters commands=id"},
      {"execute_aws_cli_script", "lambda invoke --function-name f out.json"},
      {"execute_aws_cli_script", "ecs execute-command --cluster c --task t --command sh --interactive"},
      {"execute_aws_cli_script", "sqs purge-queue --queue-url https://q"},
      {"execute_aws_cli_script", "ec2 revoke-security-group-ingress --group-id sg-1 --protocol all"},
      {"execute_aws_cli_script", "cloudformation deploy --template-file t.yaml --stack-name s"},
      {"execute_aws_cli_script", "s3 presign s3://b/k"},
      {"execute_aws_cli_script", "s3api get-object --bucket b --key k /tmp/out"},
      {"execute_aws_cli_script", "/usr/bin/aws ec2 describe-instances"},
      {"execute_aws_cli_script", "--unknown ec2 describe-instances"},
      {"execute_gcloud_cli_script", "compute ssh vm --command id"},
      {"execute_gcloud_cli_script", "compute ssh list"},
      {"execute_gcloud_cli_script", "compute scp a vm:/tmp/a"},
      {"execute_gcloud_cli_script", "container clusters resize c --num-nodes 0"},
      {"execute_gcloud_cli_script", "functions call f --data '{}'"},
      {"execute_gcloud_cli_script", "pubsub topics publish t --message x"},
      {"execute_gcloud_cli_script", "container clusters get-credentials c"},
      {"execute_gcloud_cli_script", "--project p compute instances list"},
      {"execute_azure_cli_script", "aks get-credentials -n c -g rg"},
      {"execute_azure_cli_script", "vm run-command invoke -g rg -n vm --command-id RunShellScript --scripts id"},
      {"execute_azure_cli_script", "storage blob upload -f x -c c -n x"},
      {"execute_azure_cli_script", "aks scale -n c -g rg --node-count 0"},
      {"execute_azure_cli_script", "ad sp credential reset --id x"},
      {"execute_azure_cli_script", "rest -m put --url https://management.azure.com/x"},
      {"execute_azure_cli_script", "login --identity"},
      {"execute_azure_cli_script", "find list"},
      // Options that send the request elsewhere, change the identity, print
      // the signed requests or read a file; in full and shortened.
      {"execute_aws_cli_script", "--profile other ec2 describe-instances"},
      {"execute_aws_cli_script", "ec2 describe-instances --profile other"},
      {"execute_aws_cli_script", "ec2 describe-instances --endpoint-url=http://127.0.0.1:1"},
      {"execute_aws_cli_script", "ec2 describe-instances --endpoint http://127.0.0.1:1"},
      {"execute_aws_cli_script", "ec2 describe-instances --debug"},
      {"execute_aws_cli_script", "ec2 describe-instances --no-verify-ssl"},
      {"execute_aws_cli_script", "ec2 describe-instances --cli-input-json file:///home/u/.aws/credentials"},
      {"execute_aws_cli_script", "logs filter-log-events --filter-pattern FILE://x"},
      {"execute_gcloud_cli_script", "compute instances list --impersonate-service-account=sa@p.iam"},
      {"execute_gcloud_cli_script", "compute instances list --account other@x"},
      {"execute_gcloud_cli_script", "compute instances list --configuration=other"},
      {"execute_gcloud_cli_script", "compute instances list --access-token-file /tmp/t"},
      {"execute_gcloud_cli_script", "compute instances list --flags-file=f.yaml"},
      {"execute_gcloud_cli_script", "compute instances list --log-http"},
      {"execute_gcloud_cli_script", "compute instances list --impersonate=sa"},
      {"execute_azure_cli_script", "vm list --debug"},
      {"execute_azure_cli_script", "vm list --query @/home/u/.azure/msal_token_cache.json"},
      {"execute_azure_cli_script", "vm list --query=@q.txt"},
      // Operations that print secrets or tokens.
      {"execute_gcloud_cli_script", "auth print-access-token"},
      {"execute_gcloud_cli_script", "auth application-default print-access-token"},
      {"execute_gcloud_cli_script", "secrets versions access latest --secret s"},
      {"execute_gcloud_cli_script", "secrets list"},
      {"execute_gcloud_cli_script", "config config-helper"},
      {"execute_gcloud_cli_script", "auth describe sa@p.iam"},
      {"execute_aws_cli_script", "ec2 describe-instance-attribute --instance-id i-1 --attribute userData"},
      {"execute_aws_cli_script", "secretsmanager get-secret-value --secret-id s"},
      {"execute_aws_cli_script", "sts get-session-token"},
      {"execute_aws_cli_script", "ecr get-login-password"},
      {"execute_aws_cli_script", "configure get aws_secret_access_key"},
      {"execute_aws_cli_script", "ssm get-parameter --name p --with-decryption"},
      {"execute_aws_cli_script", "eks get-token --cluster-name c"},
      {"execute_azure_cli_script", "account get-access-token"},
      {"execute_azure_cli_script", "keyvault secret show --name s --vault-name v"},
      {"execute_azure_cli_script", "storage account keys list -n a"},
      {"execute_azure_cli_script", "storage account show-connection-string -n a"},
      {"execute_azure_cli_script", "webapp config appsettings list -n app -g rg"},
      {"execute_azure_cli_script", "acr credential show -n r"},
      // Arguments the rule cannot read.
      {"execute_aws_cli_script", ""},
  };
  for (const auto& c : asks) {
    EXPECT_TRUE(requires_approval(c.tool, OrderedJson{{"command", c.command}})) << c.tool << ": " << c.command;
  }
  EXPECT_TRUE(requires_approval("execute_aws_cli_script", OrderedJson::object()));
  EXPECT_TRUE(requires_approval("aws_cli.execute_script", OrderedJson{{"command", 5}}));

  // What the tool refuses itself is not asked about: the answer is the
  // refusal, with the same texts as before.
  const std::vector<std::pair<CloudCli, const char*>> refused = {
      {CloudCli::aws, "ec2 terminate-instances --instance-ids i-1"},
      {CloudCli::aws, "s3 rm s3://b/k"},
      {CloudCli::aws, "configure export-credentials"},
      {CloudCli::azure, "vm start -n x"},
      {CloudCli::gcloud, "compute instances delete x"},
      {CloudCli::aws, "s3 ls | sh"},
      {CloudCli::aws, "s3 ls > /tmp/x"},
      {CloudCli::aws, "s3 ls | sort -o /tmp/x"},
  };
  const char* names[] = {"aws_cli.execute_script", "azure_cli.execute_script", "gcloud_cli.execute_script"};
  for (const auto& [cli, command] : refused) {
    EXPECT_TRUE(is_refused_cloud_command(cli, command)) << command;
    EXPECT_FALSE(requires_approval(names[static_cast<int>(cli)], OrderedJson{{"command", command}})) << command;
  }
}

// A home, a data directory and a kubeconfig of the test's own, holding
// files with saved secrets.
class SecretFileRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* directory : {"home/.aws", "home/.ssh", "home/.kube", "home/.config/gcloud", "data", "work",
                                  "elsewhere"}) {
      fs::create_directories(root() / directory);
    }
    write("home/.aws/credentials", "[default]\naws_secret_access_key = x\n");
    write("home/.ssh/id_ed25519", "key");
    write("data/credentials.yaml", "grafana:\n  api_key: x\n");
    write("elsewhere/kubeconfig.yaml", "users: []\n");
    write("elsewhere/deploy-key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n");
    write("work/app.log", "error\n");
    write("work/notes.txt", "hello\n");
    // Credential files a project or a CI set-up keeps among its own.
    for (const char* directory : {"work/proj/.aws", "work/proj/ci/.docker", "work/proj/config", "work/morvane-azure-x1"}) {
      fs::create_directories(root() / directory);
    }
    write("work/proj/.aws/credentials", "[default]\naws_secret_access_key = x\n");
    write("work/proj/ci/.docker/config.json", "{\"auths\": {}}\n");
    write("work/proj/.yarnrc", "_authToken x\n");
    write("work/proj/prod.tfvars", "db_password = \"x\"\n");
    write("work/proj/config/database.yml", "production:\n  adapter: postgresql\n  password: hunter2\n");
    write("work/proj/config/secrets.yaml", "api:\n  url: https://x\n");
    write("work/proj/sa-export.json",
          "{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMII\\n\"}\n");
    write("work/krb5cc_1000", "ticket");
    write("work/morvane-azure-x1/client-secret", "x");
    fs::create_symlink(root() / "data/credentials.yaml", root() / "work/innocent.txt");
    fs::create_directory_symlink(root() / "home/.aws", root() / "work/cfg");
  }
  fs::path root() const { return dir_.path(); }
  std::string at(const char* relative) const { return (root() / relative).string(); }
  void write(const char* relative, const char* content) const { std::ofstream(root() / relative) << content; }

  testing::TempDir dir_{"morvane-secret-rules"};
  testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testing::ScopedEnv data_{"MORVANE_DATA_DIR", (dir_.path() / "data").string()};
  testing::ScopedEnv kubeconfig_{"KUBECONFIG", "/nonexistent/a:" + (dir_.path() / "elsewhere/kubeconfig.yaml").string()};
};

TEST_F(SecretFileRules, ReadsOfSecretPlacesAsk) {
  const std::string work = at("work");
  const std::vector<std::string> asks = {
      "cat " + at("data/credentials.yaml"),
      "cat ~/.aws/credentials",
      "cat ~/.kube/config",
      "head -n 5 ~/.ssh/id_ed25519",
      "tail " + at("home/.config/gcloud") + "/credentials.db",
      "cat /proc/self/environ",
      "cat /proc/1/cmdline",
      "cat /proc/self/root" + at("data/credentials.yaml"),
      "cat /etc/shadow",
      "cat " + at("elsewhere/kubeconfig.yaml"),
      "cat " + at("elsewhere/deploy-key.txt"),
      "cat innocent.txt",          // a link into the data directory
      "cat cfg/credentials",       // a link to ~/.aws
      "cat ../data/credentials.yaml",
      "cat " + work + "/../home/.aws/credentials",
      "cat ~/.a*/cred*",
      "cat ~/.aws/not-there-yet",
      "grep -r secret ~",
      "grep -R key " + at(""),
      "grep --directories=recurse key /",
      "grep -f ~/.aws/credentials " + work + "/app.log",
      "grep --file=" + at("data/credentials.yaml") + " app.log",
      "wc --files0-from=" + at("data/credentials.yaml"),
      "du -X " + at("data/credentials.yaml") + " .",
      "ls -la ~/.ssh",
      "cat notes.txt /proc/self/environ",
      "cat *.txt",  // innocent.txt among them
      "grep -r error .",  // the links below reach the data directory and ~/.aws
      "du -sh " + at(""),  // du walks the tree, the home's dot-folders in it
      // Credential files outside the home, by name, place or content.
      "cat proj/.aws/credentials",
      "cat proj/ci/.docker/config.json",
      "cat proj/.yarnrc",
      "cat proj/prod.tfvars",
      "cat proj/config/database.yml",
      "head proj/sa-export.json",
      "cat krb5cc_1000",
      "cat morvane-azure-x1/client-secret",
      "grep -r aws proj",
  };
  for (const auto& command : asks) {
    const OrderedJson args = {{"command", command}, {"working_directory", work}};
    EXPECT_TRUE(requires_approval("bash_execute_command", args)) << command;
  }
  const std::vector<std::string> reads = {
      "cat notes.txt",
      "grep -n error app.log",
      "cat *.log",
      "ls -la " + at(""),
      "cat /proc/loadavg",
      "cat /proc/self/status",
      "head ~/nothing-secret",
      "cat proj/config/secrets.yaml",  // named for secrets, but gives none
  };
  for (const auto& command : reads) {
    const OrderedJson args = {{"command", command}, {"working_directory", work}};
    EXPECT_FALSE(requires_approval("bash_execute_command", args)) << command;
  }
}

TEST_F(SecretFileRules, KubectlFileFormatsAndSecretFilesAsk) {
  const std::vector<std::string> asks = {
      "get pods -o go-template-file=/tmp/t",
      "get pods -o jsonpath-file=/tmp/t",
      "get pods -ojsonpath-file=/tmp/t",
      "get pods --output=go-template-file --template=/tmp/t",
      "get -f " + at("data/credentials.yaml"),
      "get --filename=" + at("home/.aws/credentials"),
      "describe -f ~/.kube/config",
      "get -k " + at("home"),
      // Any file: kubectl reads it outside the walls.
      "get -f " + at("work/app.log"),
      "get pods -o jsonpath='{.items[*].metadata.name}'",
      "get pods -o custom-columns=N:.metadata.name",
  };
  for (const auto& command : asks) {
    EXPECT_TRUE(requires_approval("kubectl_execute_local", OrderedJson{{"command", command}})) << command;
  }
  for (const std::string& command : std::vector<std::string>{"get pods -o name", "get pods -o wide"}) {
    EXPECT_FALSE(requires_approval("kubectl_execute_local", OrderedJson{{"command", command}})) << command;
  }
}

}  // namespace
}  // namespace secret_rules_test
}  // namespace morvane::worker::tools
