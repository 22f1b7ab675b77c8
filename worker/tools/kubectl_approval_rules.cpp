// Which kubectl commands run without the user's approval: a read verb with
// only the options kubectl knows for it, judged by what the read prints and
// where it sends the kubeconfig's credentials. Everything else asks.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command/command_line.h"
#include "common/text.h"
#include "worker/tools/approval_rules.h"

namespace morvane::worker::tools {

using namespace ::morvane::command;

namespace kubectl_gate {
namespace {

template <typename List>
bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The output formats of a read that print names or a table whose columns
// kubectl chooses. Every other format (yaml, json, jsonpath, go-template,
// custom-columns, template, and any unknown one) prints whole objects or the
// fields the caller picks: containers' literal environment values,
// configmap and secret data.
bool is_plain_kubectl_output(std::string_view format) {
  return format.empty() || format == "wide" || format == "name";
}

// The kinds whose description holds no literal value of a container's
// environment nor of a configmap or secret: describe of a secret shows each
// key's size only. Workloads (pods, deployments, replicasets, statefulsets,
// daemonsets, jobs, cronjobs, replicationcontrollers), configmaps, `all`,
// custom resources (which may hold pod templates) and kinds named with
// their group ask.
bool kubectl_description_is_plain(std::string_view kind) {
  static constexpr auto kKinds = std::to_array<std::string_view>({
      "node", "nodes", "no", "service", "services", "svc", "endpoints", "ep", "endpointslice", "endpointslices",
      "namespace", "namespaces", "ns", "event", "events", "ev", "secret", "secrets", "serviceaccount",
      "serviceaccounts", "sa", "persistentvolume", "persistentvolumes", "pv", "persistentvolumeclaim",
      "persistentvolumeclaims", "pvc", "storageclass", "storageclasses", "sc", "ingress", "ingresses", "ing",
      "horizontalpodautoscaler", "horizontalpodautoscalers", "hpa", "poddisruptionbudget", "poddisruptionbudgets",
      "pdb", "networkpolicy", "networkpolicies", "netpol", "resourcequota", "resourcequotas", "quota",
      "limitrange", "limitranges", "limits", "role", "roles", "rolebinding", "rolebindings", "clusterrole",
      "clusterroles", "clusterrolebinding", "clusterrolebindings", "priorityclass", "priorityclasses", "pc",
      "lease", "leases",
  });
  return listed(kKinds, ascii_lower(kind));
}

// An option as kubectl declares it: long name, one-letter shorthand (0 when
// none), and whether it takes a value. One without a value is a boolean: it
// may still be given `=true`, and it never takes the next word.
struct KubectlFlag {
  std::string_view name;
  char short_name;
  bool takes_value;
};

// kubectl's global options, as `kubectl options` of kubectl v1.32.4 lists
// them, and the help flag every command has. Whether one takes a value
// decides which word is the verb, so an option missing here asks rather than
// being guessed at.
const std::vector<KubectlFlag> kKubectlGlobalFlags = {
    {"as", 0, true},
    {"as-group", 0, true},
    {"as-uid", 0, true},
    {"cache-dir", 0, true},
    {"certificate-authority", 0, true},
    {"client-certificate", 0, true},
    {"client-key", 0, true},
    {"cluster", 0, true},
    {"context", 0, true},
    {"disable-compression", 0, false},
    {"help", 'h', false},
    {"insecure-skip-tls-verify", 0, false},
    {"kubeconfig", 0, true},
    {"log-flush-frequency", 0, true},
    {"match-server-version", 0, false},
    {"namespace", 'n', true},
    {"password", 0, true},
    {"profile", 0, true},
    {"profile-output", 0, true},
    {"request-timeout", 0, true},
    {"server", 's', true},
    {"tls-server-name", 0, true},
    {"token", 0, true},
    {"user", 0, true},
    {"username", 0, true},
    {"v", 'v', true},
    {"vmodule", 0, true},
    {"warnings-as-errors", 0, false},
};

// Options that keep a command from running unasked, whatever their value.
// - They write files: --cache-dir, --profile, --profile-output.
// - They start the `exec:` plugin of another kubeconfig: --kubeconfig.
// - They raise the debug log per file (--vmodule, which can print request
//   bodies), or print a template (--template), the credentials and raw API
//   paths (--raw, --flatten).
// - They weaken TLS or send credentials to a server other than the one the
//   kubeconfig's context pairs them with: --server, --insecure-skip-tls-
//   verify, --tls-server-name, --certificate-authority, --cluster (the
//   current user's credentials to another cluster), --user (another user's
//   credentials to the current cluster), and the credentials of the
//   command's own: --token, --username, --password, --client-certificate,
//   --client-key. logs --insecure-skip-tls-verify-backend takes the kubelet
//   on trust.
// --context is not among them: it picks one of the user's own contexts, a
// cluster and the user the kubeconfig pairs with it.
constexpr auto kKubectlAskingFlags = std::to_array<std::string_view>({
    "cache-dir", "kubeconfig", "profile", "profile-output", "vmodule", "template", "raw", "flatten",
    "server", "insecure-skip-tls-verify", "tls-server-name", "certificate-authority", "cluster", "user",
    "token", "username", "password", "client-certificate", "client-key", "insecure-skip-tls-verify-backend",
});

// The highest -v level whose log holds no request or response bodies.
constexpr char kKubectlHighestQuietLevel = '5';

// The verbs that only read, each with its own options (kubectl v1.32.4),
// whether it takes operands, and whether it prints objects of the cluster
// (whose output format is then judged by is_plain_kubectl_output).
struct KubectlReadVerb {
  std::string_view name;  // "get", or "auth whoami" for a subcommand
  std::vector<KubectlFlag> flags;
  bool operands;
  bool prints_objects;
};

const std::vector<KubectlReadVerb>& kubectl_read_verbs() {
  static const KubectlFlag kAllNamespaces = {"all-namespaces", 'A', false};
  static const KubectlFlag kSelector = {"selector", 'l', true};
  static const KubectlFlag kOutput = {"output", 'o', true};
  static const KubectlFlag kFilename = {"filename", 'f', true};
  static const KubectlFlag kKustomize = {"kustomize", 'k', true};
  static const KubectlFlag kRecursive = {"recursive", 'R', false};
  static const KubectlFlag kNoHeaders = {"no-headers", 0, false};
  static const KubectlFlag kChunkSize = {"chunk-size", 0, true};
  static const KubectlFlag kFieldSelector = {"field-selector", 0, true};
  static const KubectlFlag kSortBy = {"sort-by", 0, true};
  static const KubectlFlag kTemplate = {"template", 0, true};
  static const KubectlFlag kMissingKeys = {"allow-missing-template-keys", 0, false};
  static const KubectlFlag kManagedFields = {"show-managed-fields", 0, false};
  // `config view` is not here: it prints the kubeconfig, whose OIDC client
  // secrets, refresh tokens and exec plugins' environments kubectl does not
  // hide, in every form.
  static const std::vector<KubectlReadVerb> verbs = {
      {"get",
       {kAllNamespaces, kMissingKeys, kChunkSize, kFieldSelector, kFilename, {"ignore-not-found", 0, false},
        kKustomize, {"label-columns", 'L', true}, kNoHeaders, kOutput, {"output-watch-events", 0, false},
        {"raw", 0, true}, kRecursive, kSelector, {"server-print", 0, false}, {"show-kind", 0, false},
        {"show-labels", 0, false}, kManagedFields, kSortBy, {"subresource", 0, true}, kTemplate,
        {"watch", 'w', false}, {"watch-only", 0, false}},
       true, true},
      {"describe",
       {kAllNamespaces, kChunkSize, kFilename, kKustomize, kRecursive, kSelector, {"show-events", 0, false}},
       true, true},
      {"logs",
       {{"all-containers", 0, false}, {"all-pods", 0, false}, {"container", 'c', true}, {"follow", 'f', false},
        {"ignore-errors", 0, false}, {"insecure-skip-tls-verify-backend", 0, false}, {"limit-bytes", 0, true},
        {"max-log-requests", 0, true}, {"pod-running-timeout", 0, true}, {"prefix", 0, false},
        {"previous", 'p', false}, kSelector, {"since", 0, true}, {"since-time", 0, true}, {"tail", 0, true},
        {"timestamps", 0, false}},
       true, false},
      {"top",
       {kAllNamespaces, {"containers", 0, false}, kFieldSelector, kNoHeaders, kSelector, kSortBy,
        {"show-capacity", 0, false}, {"sum", 0, false}, {"use-protocol-buffers", 0, false}},
       true, false},
      {"explain", {{"api-version", 0, true}, {"output", 0, true}, {"recursive", 0, false}}, true, false},
      {"api-resources",
       {{"api-group", 0, true}, {"cached", 0, false}, {"categories", 0, true}, {"namespaced", 0, false}, kNoHeaders,
        kOutput, kSortBy, {"verbs", 0, true}},
       false, false},
      {"api-versions", {}, false, false},
      {"version", {{"client", 0, false}, kOutput}, false, false},
      {"events",
       {kAllNamespaces, kMissingKeys, kChunkSize, {"for", 0, true}, kNoHeaders, kOutput, kManagedFields, kTemplate,
        {"types", 0, true}, {"watch", 'w', false}},
       true, true},
      {"wait",
       {kAllNamespaces, kMissingKeys, kFieldSelector, kFilename, {"for", 0, true}, {"local", 0, false}, kOutput,
        kRecursive, kSelector, kManagedFields, kTemplate, {"timeout", 0, true}},
       true, true},
      {"cluster-info", {}, false, false},  // not `dump`
      {"config get-contexts", {kNoHeaders, kOutput}, true, false},
      {"config current-context", {}, false, false},
      {"auth can-i",
       {kAllNamespaces, {"list", 0, false}, kNoHeaders, {"quiet", 'q', false}, {"subresource", 0, true}}, true, false},
      {"auth whoami", {kMissingKeys, kOutput, kManagedFields, kTemplate}, false, true},
  };
  return verbs;
}

const KubectlFlag* find_kubectl_flag(const std::vector<KubectlFlag>& own, std::string_view name, char short_name) {
  for (const auto* list : {&own, &kKubectlGlobalFlags}) {
    for (const auto& flag : *list) {
      if (short_name != 0 ? flag.short_name == short_name : flag.name == name) return &flag;
    }
  }
  return nullptr;
}

// One option as kubectl reads it: its long name and its value, if any.
struct KubectlOption {
  std::string_view name;
  std::optional<std::string> value;
};

struct KubectlArguments {
  std::vector<KubectlOption> options;
  std::vector<std::string> operands;
};

// Reads words[index...] the way kubectl's flag parser does: `--name`,
// `--name=value`, `--name VALUE`; a short group `-abc` is a run of boolean
// flags that may end in one taking a value, given as the rest of the word,
// as `=value` or as the next word (`-Ao yaml`, `-Aoyaml`, `-wAo=yaml`); a
// lone `-` is an operand. Options are looked up among `own` and the global
// ones. With `stop_at_operand` it stops before the first operand (the verb).
// False on an unknown option, a missing value or `--` (which ends option
// parsing and may change which word kubectl takes for a command).
bool read_kubectl_words(const Argv& words, std::size_t& index, const std::vector<KubectlFlag>& own,
                        bool stop_at_operand, KubectlArguments& out) {
  while (index < words.size()) {
    const std::string_view word = words[index];
    if (word == "--") return false;
    if (word.size() < 2 || word[0] != '-') {
      if (stop_at_operand) return true;
      out.operands.emplace_back(word);
      ++index;
      continue;
    }
    ++index;
    if (word[1] == '-') {
      const auto equals = word.find('=');
      const KubectlFlag* flag =
          find_kubectl_flag(own, word.substr(2, equals == std::string_view::npos ? word.npos : equals - 2), 0);
      if (flag == nullptr) return false;
      if (equals != std::string_view::npos) {
        out.options.push_back({flag->name, std::string(word.substr(equals + 1))});
      } else if (!flag->takes_value) {
        out.options.push_back({flag->name, std::nullopt});
      } else {
        if (index >= words.size()) return false;
        out.options.push_back({flag->name, words[index++]});
      }
      continue;
    }
    for (std::string_view group = word.substr(1); !group.empty();) {
      const KubectlFlag* flag = find_kubectl_flag(own, {}, group[0]);
      if (flag == nullptr) return false;
      if (group.size() > 2 && group[1] == '=') {
        out.options.push_back({flag->name, std::string(group.substr(2))});
        break;
      }
      if (!flag->takes_value) {
        out.options.push_back({flag->name, std::nullopt});
        group.remove_prefix(1);
        continue;
      }
      if (group.size() > 1) {
        out.options.push_back({flag->name, std::string(group.substr(1))});
      } else {
        if (index >= words.size()) return false;
        out.options.push_back({flag->name, words[index++]});
      }
      break;
    }
  }
  return true;
}

// A -v level that prints no request or response bodies: 0 to 5, digits only.
bool is_quiet_level(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string_view digits = std::string_view(*value).substr(std::min(value->find_first_not_of('0'), value->size()));
  return digits.empty() || (digits.size() == 1 && digits[0] <= kKubectlHighestQuietLevel);
}

// An output format that reads a template file (`go-template-file=FILE`,
// `jsonpath-file`, `templatefile`, `custom-columns-file`) or takes its
// template from --template (`template`).
bool is_file_output(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string lowered = ascii_lower(*value);
  const std::string_view format = std::string_view(lowered).substr(0, lowered.find('='));
  return format.find("file") != std::string_view::npos || begins_with(format, "template");
}

// The fields `get --sort-by` may order by: names, times and counters. Any
// other path would tell, row by row, how the hidden values of the listed
// objects compare.
bool is_plain_sort_key(const std::optional<std::string>& value) {
  static constexpr auto kKeys = std::to_array<std::string_view>({
      ".metadata.name", ".metadata.namespace", ".metadata.creationTimestamp", ".metadata.uid",
      ".metadata.resourceVersion", ".metadata.generation", ".status.phase", ".status.startTime",
      ".lastTimestamp", ".firstTimestamp", ".eventTime", ".count", ".reason", ".type",
  });
  if (!value) return false;
  std::string_view key = *value;
  if (key.size() >= 2 && key.front() == '{' && key.back() == '}') key = key.substr(1, key.size() - 2);
  return listed(kKeys, key);
}

// Whether one option keeps the command from running unasked.
bool kubectl_option_asks(const KubectlOption& option, std::string_view verb) {
  const std::string_view name = option.name;
  if (listed(kKubectlAskingFlags, name)) return true;
  if (name.size() > 5 && name.substr(name.size() - 5) == "-file") return true;
  if (name == "v") return !is_quiet_level(option.value);
  if (name == "output") return is_file_output(option.value);
  if (name == "sort-by" && verb != "top" && verb != "api-resources") return !is_plain_sort_key(option.value);
  // `wait --for=jsonpath=...=VALUE` answers whether a guess of a value is right.
  if (name == "for" && verb == "wait") {
    return !option.value ||
           !(*option.value == "delete" || *option.value == "create" || begins_with(*option.value, "condition="));
  }
  // Objects read from files or fetched from a URL: kubectl runs outside the
  // walls, with the user's rights, and prints what it read in its errors; a
  // kustomization fetches what it names.
  if (name == "filename" || name == "kustomize") return true;
  return false;
}

// The kinds a command names in its operands (`pods`, `pod/web-1`,
// `deploy,svc`): the first operand's comma-separated kinds, or the kind of
// every TYPE/NAME operand.
std::vector<std::string> named_kinds(const std::vector<std::string>& operands) {
  std::vector<std::string> kinds;
  if (operands.empty()) return kinds;
  auto add_list = [&kinds](std::string_view list) {
    while (true) {
      const auto comma = list.find(',');
      kinds.emplace_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  };
  if (operands.front().find('/') == std::string::npos) {
    add_list(operands.front());
  } else {
    for (std::string_view operand : operands) add_list(operand.substr(0, operand.find('/')));
  }
  return kinds;
}

// Whether a read of kubectl's arguments (program name already gone) runs
// unasked.
bool kubectl_arguments_only_read(const Argv& words) {
  KubectlArguments parsed;
  std::size_t index = 0;
  const std::vector<KubectlFlag> none;
  if (!read_kubectl_words(words, index, none, true, parsed) || index >= words.size()) return false;
  std::string verb = words[index++];
  if (verb == "config" || verb == "auth") {
    if (!read_kubectl_words(words, index, none, true, parsed) || index >= words.size()) return false;
    verb += " " + words[index++];
  }
  const auto& verbs = kubectl_read_verbs();
  const auto read = std::find_if(verbs.begin(), verbs.end(), [&](const KubectlReadVerb& v) { return v.name == verb; });
  if (read == verbs.end()) return false;
  if (!read_kubectl_words(words, index, read->flags, false, parsed)) return false;
  if (!read->operands && !parsed.operands.empty()) return false;

  for (const auto& option : parsed.options) {
    if (kubectl_option_asks(option, verb)) return false;
  }
  if (!read->prints_objects) return true;

  // What the read prints: the output format, and for describe the kinds.
  for (const auto& option : parsed.options) {
    if (option.name == "output" && !is_plain_kubectl_output(ascii_lower(option.value.value_or("")))) return false;
  }
  if (verb != "describe") return true;
  const auto kinds = named_kinds(parsed.operands);
  if (kinds.empty()) return false;
  return std::all_of(kinds.begin(), kinds.end(),
                     [](const std::string& kind) { return kubectl_description_is_plain(kind); });
}

}  // namespace
}  // namespace kubectl_gate

bool is_kubectl_write_command(std::string_view command) {
  auto stages = split_kubectl_command(command);
  if (!stages) return true;
  const Argv& words = stages->front();
  if (words.empty()) return false;  // the tool refuses an empty command itself
  return !kubectl_gate::kubectl_arguments_only_read(words);
}

}  // namespace morvane::worker::tools
