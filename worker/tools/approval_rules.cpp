#include "worker/tools/approval_rules.h"

#include <array>
#include <optional>

#include "common/text.h"
#include "worker/logging.h"
#include "worker/tools/command_line.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

namespace {

constexpr std::array<std::string_view, 21> kKubectlWriteVerbs = {
    "apply", "create", "delete",    "patch",  "replace", "edit",     "scale",    "rollout", "set",  "autoscale", "expose",
    "run",   "cordon", "uncordon",  "drain",  "taint",   "label",    "annotate", "exec",    "cp",   "attach"};

// kubectl's global flags that take their value as the next word.
constexpr std::array<std::string_view, 24> kKubectlValueFlags = {
    "-n",         "--namespace",       "--context",   "--cluster",          "--user",     "-s",
    "--server",   "--kubeconfig",      "--token",     "--as",               "--as-group", "--as-uid",
    "--username", "--password",        "--cache-dir", "--certificate-authority", "--client-certificate",
    "--client-key", "--tls-server-name", "--request-timeout", "-v",         "--v",        "--profile",
    "--profile-output"};

constexpr std::array<std::string_view, 16> kReadOnlyPrograms = {"ls",   "cat",    "head",  "tail", "grep",  "wc",
                                                                "ps",   "df",     "du",    "free", "uptime", "date",
                                                                "uname", "hostname", "dig", "nslookup"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto entry : list) {
    if (entry == word) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool begins_with_write_verb(std::string_view text) {
  for (auto verb : kKubectlWriteVerbs) {
    if (text.substr(0, verb.size()) == verb) return true;
  }
  return false;
}

// The plain test: the text, less a leading "kubectl ", begins with a verb.
bool text_begins_with_write_verb(std::string_view command) {
  const std::string lowered = ascii_lower(trim(command));
  std::string_view rest = lowered;
  if (rest.substr(0, 8) == "kubectl ") rest = trim(rest.substr(8));
  return begins_with_write_verb(rest);
}

}  // namespace

bool is_kubectl_write_command(std::string_view command) {
  if (text_begins_with_write_verb(command)) return true;
  auto stages = split_pipeline(ascii_lower(command));
  if (!stages) return true;
  const Argv& words = stages->front();
  std::size_t index = 0;
  if (index < words.size() && words[index] == "kubectl") ++index;
  while (index < words.size() && !words[index].empty() && words[index][0] == '-') {
    const bool takes_value = contains(kKubectlValueFlags, words[index]);
    index += takes_value ? 2 : 1;
  }
  if (index >= words.size()) return false;
  return begins_with_write_verb(words[index]);
}

bool is_simple_read_only_shell_command(std::string_view command) {
  const std::string_view text = trim(command);
  if (text.find_first_of(";&|$`<>\n\r") != std::string_view::npos) return false;
  auto stages = split_pipeline(text);
  if (!stages || stages->size() != 1 || stages->front().empty()) return false;
  const Argv& words = stages->front();
  if (!contains(kReadOnlyPrograms, words.front())) return false;
  if (words.front() == "date") {
    for (const auto& word : words) {
      if (word == "-s" || word.rfind("--set", 0) == 0 || (word.size() > 1 && word[0] == '-' && word[1] != '-' &&
                                                          word.find('s') != std::string::npos)) {
        return false;
      }
    }
  }
  if (words.front() == "hostname") {
    for (std::size_t index = 1; index < words.size(); ++index) {
      if (words[index].empty() || words[index][0] != '-' || words[index] == "-F" || words[index] == "--file") {
        return false;
      }
    }
  }
  return true;
}

bool requires_approval(std::string_view tool_name, const Json& tool_args) {
  const std::string name = normalize_tool_name(tool_name);
  if (name != "kubectl.execute_local" && name != "bash.execute_command") return false;

  std::optional<Json> args;
  if (tool_args.is_string()) {
    Json parsed = parse_json_or_discarded<Json>(tool_args.get_ref<const std::string&>());
    if (!parsed.is_discarded()) args = std::move(parsed);
  } else {
    args = tool_args;
  }

  if (name == "kubectl.execute_local") {
    if (!args || !args->is_object()) {
      worker_log().warning("⚠️ [APPROVAL] Error checking kubectl command: arguments are not a JSON object");
      return false;
    }
    const auto found = args->find("command");
    if (found == args->end() || found->is_null()) return false;
    if (!found->is_string()) return true;
    const auto& command = found->get_ref<const std::string&>();
    if (!is_kubectl_write_command(command)) return false;
    worker_log().info("🔒 [APPROVAL] kubectl write command detected: " + command);
    return true;
  }

  if (!args || !args->is_object()) return true;
  const auto found = args->find("command");
  if (found == args->end() || !found->is_string()) return true;
  return !is_simple_read_only_shell_command(found->get_ref<const std::string&>());
}

}  // namespace morvane::worker::tools
