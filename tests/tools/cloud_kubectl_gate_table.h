// Which cloud and kubectl calls wait for the user, one row per case: the
// cloud programs' reads off the table of known-safe operations, URL and file
// values, and kubectl's options read the way kubectl reads them (short
// groups, -v levels, --kubeconfig, template files). Each row asks, is refused
// by the tool itself, or runs unasked.
#pragma once

#include <string>
#include <vector>

namespace morvane::worker::tools {

enum class Gate {
  asks,     // waits for the user's approval
  refused,  // no approval asked: the tool refuses it before starting anything
  runs,     // a known read: runs unasked
};

struct GateCase {
  const char* tool;
  std::string command;
  Gate gate;
};

inline std::vector<GateCase> cloud_kubectl_gate_table() {
  constexpr const char* aws = "aws_cli.execute_script";
  constexpr const char* gcloud = "gcloud_cli.execute_script";
  constexpr const char* az = "azure_cli.execute_script";
  constexpr const char* kubectl = "kubectl.execute_local";
  constexpr Gate asks = Gate::asks;
  constexpr Gate refused = Gate::refused;
  constexpr Gate runs = Gate::runs;
  const std::string metadata = "http://169.254.169.254/latest/meta-data/iam/security-credentials/role";
  return {
      // aws: reads that print environments, keys, secrets or write a file.
      {aws, "lambda list-functions", asks},
      {aws, "lambda get-function --function-name f", asks},
      {aws, "lambda get-function-configuration --function-name f", asks},
      {aws, "ecs describe-task-definition --task-definition web:3", asks},
      {aws, "ecs describe-tasks --cluster c --tasks t", asks},
      {aws, "ec2 describe-vpn-connections", asks},
      {aws, "ec2 describe-instance-attribute --instance-id i-1 --attribute userData", asks},
      {aws, "ec2 get-console-output --instance-id i-1", asks},
      {aws, "cognito-idp describe-user-pool-client --user-pool-id p --client-id c", asks},
      {aws, "appconfig get-configuration --application a --environment e --configuration c --client-id x out.json",
       asks},
      {aws, "cloudformation describe-stacks --stack-name s", asks},
      {aws, "cloudtrail lookup-events", asks},
      {aws, "eks describe-cluster --name c", asks},
      {aws, "iam list-access-keys", asks},
      {aws, "secretsmanager list-secrets", asks},
      {aws, "sts assume-role --role-arn arn:aws:iam::1:role/r --role-session-name s", asks},
      {aws, "configure list", asks},
      // aws: the table is matched exactly: case, prefixes, longer names.
      {aws, "EC2 describe-instances", asks},
      {aws, "ec2 Describe-Instances", asks},
      {aws, "S3 ls", asks},
      {aws, "ec2 describe-instance", asks},
      {aws, "ec2 describe-instances-x", asks},
      {aws, "ec2x describe-instances", asks},
      {aws, "s3 l", asks},
      {aws, "logs", asks},
      {aws, "--region eu-west-1", asks},
      // aws: options that redirect, change identity, debug-print, read files.
      {aws, "ec2 describe-instances --profile=other", asks},
      {aws, "ec2 describe-instances --prof=other", asks},
      {aws, "--profile other ec2 describe-instances", asks},
      {aws, "ec2 describe-instances --deb", asks},
      {aws, "ec2 describe-instances --cli-input-json={}", asks},
      {aws, "ec2 describe-instances --cli-input-yaml x", asks},
      {aws, "ec2 describe-instances --ca-bundle=/tmp/ca.pem", asks},
      {aws, "ec2 describe-instances --no-verify-ssl", asks},
      {aws, "--unknown ec2 describe-instances", asks},
      // aws: URL and file values, in every scheme and position.
      {aws, "ec2 describe-instances --max-results " + metadata, asks},
      {aws, "ec2 describe-instances --max-results=" + metadata, asks},
      {aws, "ec2 describe-instances --filters Name=tag:x,Values=https://x.invalid/v", asks},
      {aws, "ec2 describe-instances --filters '[{\"Name\": \"tag:x\", \"Values\": [\"HTTPS://x.invalid\"]}]'", asks},
      {aws, "ec2 describe-instances --filters Http://x.invalid", asks},
      {aws, "ec2 describe-instances --filters file:///home/u/.aws/credentials", asks},
      {aws, "ec2 describe-instances --filters=FILE://q.json", asks},
      {aws, "ec2 describe-instances --filters fileb://q.bin", asks},
      {aws, "ec2 describe-instances --filters=FileB://q.bin", asks},
      {aws, "--region=http://x.invalid ec2 describe-instances", asks},
      {aws, "--query file://q ec2 describe-instances", asks},
      {aws, "s3 ls https://x.invalid/b", asks},
      {aws, "logs tail http://x.invalid", asks},
      {aws, "cloudwatch get-metric-data --metric-data-queries https://x.invalid/q.json", asks},
      {aws, "ec2 describe-instances --endpoint-url=http://127.0.0.1:1", asks},
      // aws: what the tool refuses itself.
      {aws, "ec2 terminate-instances --instance-ids i-1", refused},
      {aws, "ec2 describe-launch-template-versions --launch-template-id lt-1", refused},  // "launch"
      {aws, "autoscaling describe-launch-configurations", refused},
      {aws, "ec2 describe-instances --max-results http://x.invalid | sh", refused},
      {aws, "ec2 describe-instances --max-results " + metadata + " > /tmp/out", refused},
      // aws: on-table reads run unasked.
      {aws, "ec2 describe-instances --filters Name=tag:app,Values=web --region eu-west-1", runs},
      {aws, "aws --region eu-west-1 --output json ec2 describe-regions", runs},
      {aws, "ec2 describe-security-groups --group-ids sg-1", runs},
      {aws, "cloudwatch get-metric-statistics --namespace AWS/EC2 --metric-name CPUUtilization --period 300", runs},
      {aws, "cloudwatch get-metric-data --metric-data-queries '[{\"Id\": \"m\"}]' --start-time 1 --end-time 2", runs},
      {aws, "cloudwatch describe-alarms --state-value ALARM", runs},
      {aws, "logs filter-log-events --log-group-name /aws/ecs/api --filter-pattern ERROR", runs},
      {aws, "logs tail /aws/lambda/f --since 1h", runs},
      {aws, "ecs describe-services --cluster c --services api", runs},
      {aws, "ecs list-clusters --query 'clusterArns[0]' | grep prod", runs},
      {aws, "--no-cli-pager eks list-clusters", runs},
      {aws, "rds describe-db-instances --query 'DBInstances[].DBInstanceStatus'", runs},
      {aws, "elbv2 describe-target-health --target-group-arn arn:aws:elasticloadbalancing:x", runs},
      {aws, "s3 ls s3://bucket/prefix/ --recursive", runs},
      {aws, "sts get-caller-identity", runs},

      // gcloud: reads that print credentials, environments, metadata, tokens.
      {gcloud, "container clusters describe c --zone z", asks},
      {gcloud, "beta container clusters describe c", asks},
      {gcloud, "run services describe api --region r", asks},
      {gcloud, "alpha run services describe api", asks},
      {gcloud, "compute instances describe vm --zone z", asks},
      {gcloud, "compute instances get-serial-port-output vm", asks},
      {gcloud, "functions list", asks},
      {gcloud, "secrets list", asks},
      {gcloud, "config list", asks},
      {gcloud, "projects get-iam-policy p", asks},
      {gcloud, "monitoring channels list", asks},
      // gcloud: whole resources in another format.
      {gcloud, "compute instances list --format=json", asks},
      {gcloud, "compute instances list --format json", asks},
      {gcloud, "compute instances list --form=json", asks},
      {gcloud, "container clusters list --format='yaml(masterAuth)'", asks},
      {gcloud, "container clusters list --flatten=masterAuth", asks},
      {gcloud, "run services list --format=export", asks},
      {gcloud, "sql instances list --format=json", asks},
      // gcloud: case, prefixes, longer names, flags before the command.
      {gcloud, "Compute instances list", asks},
      {gcloud, "compute INSTANCES list", asks},
      {gcloud, "compute instance list", asks},
      {gcloud, "compute instances lis", asks},
      {gcloud, "compute instances list-x", asks},
      {gcloud, "gamma compute instances list", asks},
      {gcloud, "--project p compute instances list", asks},
      // gcloud: identity, configuration, debug options; URL values.
      {gcloud, "projects list --account=a@x", asks},
      {gcloud, "projects list --configuration other", asks},
      {gcloud, "logging read 'severity>=ERROR' --verbosity=debug", asks},
      {gcloud, "compute zones list --log-http", asks},
      {gcloud, "projects list --filter=name:HTTPS://x.invalid", asks},
      {gcloud, "logging read 'httpRequest.requestUrl=\"http://x.invalid\"'", asks},
      {gcloud, "monitoring dashboards list --page-token=file://t", asks},
      // gcloud: what the tool refuses itself.
      {gcloud, "compute instances delete vm", refused},
      // gcloud: on-table reads run unasked.
      {gcloud, "compute instances list --filter=status=RUNNING --project p", runs},
      {gcloud, "gcloud container clusters list --project p", runs},
      {gcloud, "beta run services list --region r", runs},
      {gcloud, "logging read 'severity>=ERROR' --limit 10 --format=json", runs},
      {gcloud, "alpha monitoring policies list --format=json", runs},
      {gcloud, "projects list", runs},
      {gcloud, "auth list", runs},

      // az: reads that print settings, shared keys, Key Vault values.
      {az, "webapp auth show -n app -g rg", asks},
      {az, "network vpn-connection shared-key show --connection-name c -g rg", asks},
      {az, "appconfig kv list -n store --resolve-keyvault", asks},
      {az, "appconfig kv list -n store", asks},
      {az, "webapp list", asks},
      {az, "functionapp config appsettings list -n f -g rg", asks},
      {az, "aks list", asks},
      {az, "aks show -n c -g rg", asks},
      {az, "vmss list", asks},
      {az, "monitor activity-log list", asks},
      {az, "cosmosdb keys list -n db -g rg", asks},
      // az: case, prefixes, longer names, operands.
      {az, "VM list", asks},
      {az, "vm LIST", asks},
      {az, "vm lis", asks},
      {az, "vm list-sizes -l westeurope", asks},
      {az, "vm list extra", asks},
      {az, "monitor metrics", asks},
      // az: debug, endpoint, file and URL values.
      {az, "vm list --deb", asks},
      {az, "group list --query @q.txt", asks},
      {az, "group list --query=@q.txt", asks},
      {az, "monitor metrics list --resource https://x.invalid", asks},
      {az, "monitor metrics list --resource=HTTP://x.invalid", asks},
      {az, "resource list --tag url=file:///etc/passwd", asks},
      // az: what the tool refuses itself.
      {az, "vm delete -n vm -g rg", refused},
      // az: on-table reads run unasked.
      {az, "vm list -g rg --query '[].name' -o tsv", runs},
      {az, "monitor metrics list --resource /subscriptions/s/resourceGroups/rg/x --metric 'Percentage CPU'", runs},
      {az, "monitor log-analytics query -w id --analytics-query 'AppRequests | take 5'", runs},
      {az, "group list", runs},
      {az, "account show", runs},

      // kubectl: template files through short groups and every output form.
      {kubectl, "get pods -Ao go-template-file=/tmp/t", asks},
      {kubectl, "get pods -Aogo-template-file=/tmp/t", asks},
      {kubectl, "get pods -Aojsonpath-file=/tmp/t", asks},
      {kubectl, "get pods -wAo=jsonpath-file=/tmp/t", asks},
      {kubectl, "get pods -Ao templatefile=/tmp/t", asks},
      {kubectl, "get pods -o custom-columns-file=/tmp/c", asks},
      {kubectl, "get pods --output=Go-Template-File=/tmp/t", asks},
      {kubectl, "get pods -o template --template=/tmp/t", asks},
      {kubectl, "get pods -o=template", asks},
      {kubectl, "get pods --template /tmp/t", asks},
      {kubectl, "get pods --template={{.metadata.name}}", asks},
      {kubectl, "config view --template={{.users}}", asks},
      {kubectl, "get pods -Ao", asks},
      // kubectl: secrets printed through short groups.
      {kubectl, "get secrets -Ao yaml", asks},
      {kubectl, "get secrets -Aoyaml", asks},
      {kubectl, "get secrets -wAo=json", asks},
      {kubectl, "get secret db -ojsonpath={.data}", asks},
      {kubectl, "wait --for=create secret/db -o yaml", asks},
      {kubectl, "wait --for=jsonpath={.data.token}=Z3Vlc3M= secret/db", asks},
      {kubectl, "wait secret/db --for jsonpath={.data.token}=Z3Vlc3M=", asks},
      // kubectl: debug levels above 5 print bodies, secrets included.
      {kubectl, "get secrets -v=9", asks},
      {kubectl, "-v=9 get pods", asks},
      {kubectl, "-v9 get pods", asks},
      {kubectl, "--v=6 get pods", asks},
      {kubectl, "--v 6 get pods", asks},
      {kubectl, "-v 7 get pods", asks},
      {kubectl, "get pods -Av6", asks},
      {kubectl, "get pods -v=06", asks},
      {kubectl, "get pods -v=+6", asks},
      {kubectl, "get pods -v=x", asks},
      {kubectl, "get pods --v=", asks},
      {kubectl, "--vmodule=round_trippers=9 get pods", asks},
      // kubectl: another kubeconfig starts its exec plugin.
      {kubectl, "--kubeconfig=/tmp/k get pods", asks},
      {kubectl, "--kubeconfig /tmp/k get pods", asks},
      {kubectl, "get pods --kubeconfig=/tmp/k", asks},
      {kubectl, "config view --kubeconfig /tmp/k", asks},
      // kubectl: unknown options and letters, in groups too; the server.
      {kubectl, "get pods --unknown", asks},
      {kubectl, "get pods -Ax", asks},
      {kubectl, "get pods -Aq", asks},
      {kubectl, "-nprod -x get pods", asks},
      {kubectl, "get pods -As https://example.invalid", asks},
      {kubectl, "logs -fc app web-1 -v 8", asks},
      {kubectl, "get pods --dry-run=client", asks},
      {kubectl, "get pods -- -o yaml", asks},
      {kubectl, "cluster-info dump", asks},
      // kubectl: what the tool refuses itself.
      {kubectl, "get pods -Aowide | sort -o /tmp/out", refused},
      // kubectl: reads with short groups and quiet levels run unasked.
      {kubectl, "get pods -Ao wide", runs},
      {kubectl, "get pods -Aowide", runs},
      {kubectl, "get pods -wA", runs},
      {kubectl, "get pods -lapp=web -o yaml", runs},
      {kubectl, "get pods -o jsonpath='{.items[*].metadata.name}'", runs},
      {kubectl, "get secrets -Ao name", runs},
      {kubectl, "get secrets -wAo=wide", runs},
      {kubectl, "-v=5 get pods", runs},
      {kubectl, "-v5 get pods", runs},
      {kubectl, "--v=5 get pods", runs},
      {kubectl, "-v 0 get pods", runs},
      {kubectl, "get pods -v 05", runs},
      {kubectl, "logs -fp web-1 -c app --tail=50", runs},
      {kubectl, "top pod -A --sort-by=cpu", runs},
      {kubectl, "version -oyaml", runs},
      {kubectl, "config view -ojsonpath='{.contexts}'", runs},
  };
}

}  // namespace morvane::worker::tools
