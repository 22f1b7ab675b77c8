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
      {"kubectl.execute_local", {{"command", "describe node x"}}, false},
      {"kubectl.execute_local", {{"command", "describe pod x"}}, true},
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
      {"kubectl.execute_local", {{"command", "--insecure-skip-tls-verify get pods"}}, true},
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
      {"bash_execute_command", {{"command", "df -h /var"}}, false},
      // Without a path df lists the walls' own mounts, so it asks.
      {"bash_execute_command", {{"command", "df -h"}}, true},
      {"bash.execute_command", {{"command", "grep -i error '/var/log/app log.txt'"}}, false},
      {"bash.execute_command", {{"command", "hostname -f"}}, false},
      {"bash.execute_command", {{"command", "date -u"}}, false},
      {"bash.execute_command", {{"command", "echo hi"}}, true},
      {"bash.execute_command", {{"command", "/bin/ls"}}, true},
      {"bash.execute_command", {{"command", "ls; rm -f x"}}, true},
      {"bash.execute_command", {{"command", "ls && rm -f x"}}, true},
      {"bash.execute_command", {{"command", "cat a | sh"}}, false},  // a blocked pattern: the tool refuses it
      {"bash.execute_command", {{"command", "ls $(rm x)"}}, true},
      {"bash.execute_command", {{"command", "ls `rm x`"}}, true},
      {"bash.execute_command", {{"command", "cat x > /etc/passwd"}}, true},
      // Refused by the tool before any card: a line break, a blocked pattern.
      {"bash.execute_command", {{"command", "ls\nrm x"}}, false},
      {"bash.execute_command", {{"command", "cat /etc/hostname\nrm -rf ~"}}, false},
      {"bash.execute_command", {{"command", "rm -rf /tmp/x"}}, false},
      // DNS lookups ask in every form: the looked-up name itself leaves the
      // machine for the resolver.
      {"bash.execute_command", {{"command", "dig @127.0.0.1 -p 5353 label.of.data"}}, true},
      {"bash.execute_command", {{"command", "nslookup example.com 127.0.0.1"}}, true},
      {"bash.execute_command", {{"command", "dig +short example.com MX"}}, true},
      {"bash.execute_command", {{"command", "nslookup -type=mx example.com"}}, true},
      // kubectl reads of files or URLs ask; a line break is refused before
      // any card.
      {"kubectl.execute_local", {{"command", "get -f pods.yaml -o name"}}, true},
      {"kubectl.execute_local", {{"command", "get -k overlay"}}, true},
      {"kubectl.execute_local", {{"command", "get pods\ndelete pod web-1"}}, false},
      // A pattern the gate cannot judge within its bounds asks.
      {"bash.execute_command", {{"command", "cat /*/*/*/*/*/*/*"}}, true},
      {"bash.execute_command", {{"command", "cat ~root/x"}}, true},
      // Reads that buffer without end are bounded by the walls' memory limit.
      {"bash.execute_command", {{"command", "tail -n 1 /dev/zero"}}, false},
      {"bash.execute_command", {{"command", "date -s 2020-01-01"}}, true},
      {"bash.execute_command", {{"command", "hostname evil"}}, true},
      {"bash.execute_command", OrderedJson::object(), true},
      {"bash.execute_command", OrderedJson("{not json"), true},
      // bash reads that could print a saved secret or another process's
      // command line wait; plain files, logs and /etc are read.
      {"bash.execute_command", {{"command", "cat ~/.vault-token"}}, true},
      {"bash.execute_command", {{"command", "head -n 20 ~/.config/doctl/config.yaml"}}, true},
      {"bash.execute_command", {{"command", "cat ~/.bash_history"}}, true},
      {"bash.execute_command", {{"command", "cat /srv/app/.env.production"}}, true},
      {"bash.execute_command", {{"command", "tail /var/lib/postgresql/.psql_history"}}, true},
      {"bash.execute_command", {{"command", "cat /etc/gshadow"}}, true},
      {"bash.execute_command", {{"command", "grep -R token ~"}}, true},
      {"bash.execute_command", {{"command", "ps -ef"}}, true},
      {"bash.execute_command", {{"command", "ps aux"}}, true},
      {"bash.execute_command", {{"command", "ps -eo pid,args"}}, true},
      // ps, in any form, would be shown the machine's processes: it asks.
      {"bash.execute_command", {{"command", "ps -eo pid,comm,%cpu,%mem --sort=-%cpu"}}, true},
      {"bash.execute_command", {{"command", "ps auxc"}}, true},
      {"bash.execute_command", {{"command", "cat /etc/hostname"}}, false},
      {"bash.execute_command", {{"command", "ls -la ~"}}, false},
      // PostgreSQL under read_only: a function beside the known reads waits.
      {"postgresql.sql_query", {{"query", "SELECT lo_from_bytea(0, 'x')"}}, true},
      {"postgresql.sql_query", {{"query", "SELECT pg_terminate_backend(4242)"}, {"read_only", true}}, true},
      {"postgresql.sql_query", {{"query", "SELECT dblink_exec('dbname=x', 'DELETE FROM t')"}}, true},
      {"postgresql.sql_query", {{"query", "SELECT pg_advisory_lock(1)"}}, true},
      {"postgresql.sql_query", {{"query", "SELECT Pg_Catalog.NextVal('s')"}}, true},
      {"postgresql.sql_query", {{"query", "SELECT * FROM orders FOR UPDATE"}}, true},
      {"postgresql_sql_query", {{"query", "SELECT count(*) FROM generate_series(1, 3) AS g(n)"}}, false},
      {"postgresql_sql_query", {{"query", "SELECT 'pg_terminate_backend(1)' -- lo_unlink(1)"}}, false},
      // Settings and catalog relations off their tables ask; those on them
      // (the activity view, a harmless setting) do not.
      {"postgresql_sql_query", {{"query", "SHOW ALL"}}, true},
      {"postgresql_sql_query", {{"query", "show Primary_Conninfo"}}, true},
      {"postgresql_sql_query", {{"query", "TABLE pg_catalog.pg_file_settings"}}, true},
      {"postgresql_sql_query", {{"query", "SELECT rolpassword FROM \"pg_authid\""}}, true},
      {"postgresql_sql_query", {{"query", "SELECT x FROM t WHERE EXISTS (SELECT 1 FROM pg_largeobject)"}}, true},
      {"postgresql_sql_query", {{"query", "SHOW server_version"}}, false},
      {"postgresql_sql_query", {{"query", "SELECT pid, query FROM pg_stat_activity"}}, false},
      // Other tools never wait: the cloud tools refuse writes themselves.
      {"aws_cli.execute_script", {{"command", "ec2 terminate-instances --instance-ids i-1"}}, false},
      {"execute_gcloud_cli_script", {{"command", "compute instances delete x"}}, false},
      {"grafana.promql_query", {{"command", "delete pod x"}}, false},
      {"no_such_tool", {{"command", "delete pod x"}}, false},
  };
}

}  // namespace morvane::worker::tools
