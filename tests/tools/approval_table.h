// Which tool calls wait for the user: one row per case, read by the
// approval rules' own test and by the tool call test, which runs each row
// through the gate and the executor.
#pragma once

#include <vector>

#include "worker/json_encoding.h"

namespace morvane::worker::tools {

struct ApprovalCase {
  const char* tool;
  OrderedJson args;  // an object, or the arguments' JSON text
  bool expected;
};

inline std::vector<ApprovalCase> approval_table() {
  return {
      // kubectl: known reads run, writes wait, wherever the verb stands.
      {"kubectl.execute_local", {{"command", "get pods -A"}}, false},
      {"kubectl.execute_local", {{"command", "describe pod x"}}, false},
      {"kubectl.execute_local", {{"command", "logs pod-x"}}, false},
      {"kubectl.execute_local", {{"command", "rollout restart deployment/api"}}, true},
      {"kubectl.execute_local", {{"command", "kubectl label node n1 disk=ssd"}}, true},
      {"kubectl.execute_local", {{"command", "  KUBECTL  DELETE pod x"}}, true},
      {"kubectl.execute_local", {{"command", "apply -f x.yaml"}}, true},
      {"kubectl.execute_local", {{"command", "scale deploy x --replicas=2"}}, true},
      {"kubectl.execute_local", {{"command", "setup"}}, true},
      {"kubectl.execute_local", {{"command", "-n prod delete pod x"}}, true},
      {"kubectl.execute_local", {{"command", "kubectl --namespace=prod --context stage exec -it x -- sh"}}, true},
      {"kubectl.execute_local", {{"command", "--kubeconfig /tmp/k -v 6 patch svc x -p '{}'"}}, true},
      {"kubectl.execute_local", {{"command", "--insecure-skip-tls-verify get pods"}}, false},
      {"kubectl.execute_local", {{"command", "-n prod 'delete' pod x"}}, true},
      {"kubectl.execute_local", {{"command", "-n 'prod"}}, true},  // cannot be split: asks
      {"kubectl.execute_local", OrderedJson::object(), false},
      // Model-side spellings and arguments as JSON text.
      {"kubectl_execute_local", {{"command", "delete pod x"}}, true},
      {"kubectl_execute_local", OrderedJson("{\"command\": \"cordon node-1\"}"), true},
      {"kubectl_execute_local", OrderedJson("{\"command\": \"get nodes\"}"), false},
      {"kubectl_execute_local", OrderedJson("{not json"), false},
      // bash: one simple allow-listed command runs; anything else waits.
      {"bash.execute_command", {{"command", "ls -la /var/log"}}, false},
      {"bash_execute_command", {{"command", "df -h"}}, false},
      {"bash.execute_command", {{"command", "grep -i error '/var/log/app log.txt'"}}, false},
      {"bash.execute_command", {{"command", "hostname -f"}}, false},
      {"bash.execute_command", {{"command", "date -u"}}, false},
      {"bash.execute_command", {{"command", "echo hi"}}, true},
      {"bash.execute_command", {{"command", "/bin/ls"}}, true},
      {"bash.execute_command", {{"command", "ls; rm -f x"}}, true},
      {"bash.execute_command", {{"command", "ls && rm -f x"}}, true},
      {"bash.execute_command", {{"command", "cat a | sh"}}, true},
      {"bash.execute_command", {{"command", "ls $(rm x)"}}, true},
      {"bash.execute_command", {{"command", "ls `rm x`"}}, true},
      {"bash.execute_command", {{"command", "cat x > /etc/passwd"}}, true},
      {"bash.execute_command", {{"command", "ls\nrm x"}}, true},
      {"bash.execute_command", {{"command", "date -s 2020-01-01"}}, true},
      {"bash.execute_command", {{"command", "hostname evil"}}, true},
      {"bash.execute_command", OrderedJson::object(), true},
      {"bash.execute_command", OrderedJson("{not json"), true},
      // Other tools never wait: the cloud tools refuse writes themselves.
      {"aws_cli.execute_script", {{"command", "ec2 terminate-instances --instance-ids i-1"}}, false},
      {"execute_gcloud_cli_script", {{"command", "compute instances delete x"}}, false},
      {"grafana.promql_query", {{"command", "delete pod x"}}, false},
      {"no_such_tool", {{"command", "delete pod x"}}, false},
  };
}

}  // namespace morvane::worker::tools
