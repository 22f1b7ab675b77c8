/*
 * Prepares a kubectl run so that each connection it opens to a cluster passes through a
 * ClusterProxy started for that run. For a "config" command, guard_kubectl only starts a proxy
 * that lets nothing through and points every proxy variable of the request's environment at it.
 * Otherwise it gathers the kubeconfig files kubectl would read (the --kubeconfig word, else the
 * KUBECONFIG list, else HOME/.kube/config) and reads each with read_kubeconfig, which anchors
 * relative paths. It merges them first-wins and resolves the context, cluster and server, then
 * starts a proxy for that server's origin with an upstream taken from the cluster or the
 * environment. Finally it makes every cluster name that proxy, writes the result into a private
 * directory and repoints the request at the copy; the returned KubectlGuard holds both the
 * directory and the proxy.
 */
#include "common/command/kubectl_guard.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "common/json.h"
#include "common/storage/read_file.h"
#include "common/storage/yaml_json.h"
#include "common/text.h"

namespace morvane::command {

namespace {

namespace fs = std::filesystem;

// The largest kubeconfig file read.
constexpr std::uintmax_t kMaxKubeconfigBytes = 4 * 1024 * 1024;

// kubectl's global options that take a value in the next word.
constexpr std::array<std::string_view, 24> kValueOptions = {
    "--kubeconfig", "--context",        "--cluster",     "--user",        "--namespace",         "-n",
    "--server",     "-s",               "--token",       "--as",          "--as-group",          "--as-uid",
    "--certificate-authority", "--client-certificate", "--client-key", "--cache-dir", "--request-timeout",
    "--tls-server-name", "--username", "--password",     "--profile",     "--profile-output",    "-v",
    "--vmodule"};

// Matches whole words only, so a joined form such as `--context=x` answers false; the caller skips
// words holding '=' before it asks.
bool takes_value(std::string_view word) {
  for (auto option : kValueOptions) {
    if (word == option) return true;
  }
  return false;
}

// The value of option `name` (and its short form) among kubectl's words,
// the last one given winning as kubectl reads them; `index` gets the
// position of the word that holds it.
std::optional<std::string> option_value(const std::vector<std::string>& words, std::string_view name,
                                        std::string_view short_name = {}, std::size_t* index = nullptr) {
  // Every word before `--` is scanned and `value` is overwritten at each match, so the last one
  // wins: for [--context, a, --context=b], value ends as "b" and index as 2. Index points at the
  // value word for the separate form and at the option word itself for the joined form.
  std::optional<std::string> value;
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (word == "--") break;
    for (std::string_view option : {name, short_name}) {
      if (option.empty()) continue;
      // A bare option as the last word has no value to take and is ignored, leaving any earlier
      // value in place.
      if (word == option && at + 1 < words.size()) {
        value = words[at + 1];
        if (index != nullptr) *index = at + 1;
      } else if (word.size() > option.size() && word.compare(0, option.size(), option) == 0 &&
                 word[option.size()] == '=') {
        value = word.substr(option.size() + 1);
        if (index != nullptr) *index = at;
      }
    }
  }
  return value;
}

// The request's own environment is searched from its end, so its last entry for a name wins. The
// process environment is consulted only when request.limits is not set.
std::optional<std::string> environment_value(const RunRequest& request, std::string_view name) {
  for (auto it = request.environment.rbegin(); it != request.environment.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  if (request.limits) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Files a kubeconfig names relative to itself are found beside it.
void anchor_paths(OrderedJson& config, const fs::path& folder) {
  // Non-strings, empty values and absolute paths are left alone, and with only_with_slash so is a
  // value without '/'. Example: folder /home/u/.kube and certificate-authority "ca.crt" become
  // /home/u/.kube/ca.crt.
  const auto anchor = [&](OrderedJson& object, const char* key, bool only_with_slash) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return;
    const std::string named = object[key].get<std::string>();
    if (named.empty() || named.front() == '/') return;
    if (only_with_slash && named.find('/') == std::string::npos) return;
    object[key] = (folder / named).string();
  };
  // Only these keys of clusters and users are anchored; any other key keeps its value as written.
  for (const auto& [list, inner, keys] :
       {std::tuple{"clusters", "cluster", std::vector<const char*>{"certificate-authority"}},
        std::tuple{"users", "user", std::vector<const char*>{"client-certificate", "client-key", "tokenFile"}}}) {
    if (!config.contains(list) || !config[list].is_array()) continue;
    for (auto& entry : config[list]) {
      if (!entry.is_object() || !entry.contains(inner)) continue;
      for (const char* key : keys) anchor(entry[inner], key, false);
      // An exec plugin named by a relative path is found beside the file;
      // a bare name is kubectl's to look up.
      if (entry[inner].is_object() && entry[inner].contains("exec")) anchor(entry[inner]["exec"], "command", true);
    }
  }
}

// kubectl's merge of several kubeconfig files: the first file to name a
// cluster, user or context, or a current context, wins.
void merge_into(OrderedJson& merged, OrderedJson next) {
  // An entry without a name is never copied, and an entry whose name is already in `merged` is
  // skipped. With files A then B both naming cluster "prod", A's cluster stays.
  for (const char* list : {"clusters", "users", "contexts"}) {
    if (!next.contains(list) || !next[list].is_array()) continue;
    // A list that `merged` lacks, or holds as a non-array, is replaced by an empty array before
    // entries are added.
    if (!merged.contains(list) || !merged[list].is_array()) merged[list] = OrderedJson::array();
    for (auto& entry : next[list]) {
      if (!entry.is_object() || !entry.contains("name")) continue;
      bool known = false;
      // Names are compared as JSON values, and a missing name reads as null.
      for (const auto& have : merged[list]) known = known || have.value("name", OrderedJson()) == entry["name"];
      if (!known) merged[list].push_back(std::move(entry));
    }
  }
  // A later file supplies current-context only while merged has none or an empty one, so an empty
  // string in an earlier file does not block it.
  const auto current = next.find("current-context");
  if (current != next.end() && current->is_string() && !current->get<std::string>().empty() &&
      merged.value("current-context", std::string()).empty()) {
    merged["current-context"] = *current;
  }
  // Keys that merged already holds, including any list filled above, are not overwritten.
  for (const auto& [key, value] : next.items()) {
    if (!merged.contains(key)) merged[key] = value;
  }
}


// Answers a pointer into `config` at the first entry of `list` whose name equals `name` and whose
// `inner` member is an object. It answers null when the list or the entry is missing; an empty
// name matches only an entry named "".
const OrderedJson* named_entry(const OrderedJson& config, const char* list, const std::string& name,
                               const char* inner) {
  const auto found = config.find(list);
  if (found == config.end() || !found->is_array()) return nullptr;
  for (const auto& entry : *found) {
    if (entry.is_object() && entry.value("name", OrderedJson()) == name && entry.contains(inner) &&
        entry[inner].is_object()) {
      return &entry[inner];
    }
  }
  return nullptr;
}

// An empty string stands for a null object, a missing member and a non-string member alike, so a
// value_or fallback built on it yields "".
std::string text_member(const OrderedJson* object, const char* key) {
  if (object == nullptr) return {};
  const auto found = object->find(key);
  return found != object->end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Result<OrderedJson> read_kubeconfig(const fs::path& path) {
  std::error_code error;
  // A missing path, a directory or a failed check yields null rather than a failure;
  // guard_kubectl's is_object check then skips it.
  if (!fs::is_regular_file(path, error)) return OrderedJson();
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxKubeconfigBytes) {
    return Failure{"the kubeconfig " + path.string() + " is larger than 4 MiB or cannot be read"};
  }
  auto text = storage::read_file(path);
  if (!text) return Failure{"the kubeconfig " + path.string() + " cannot be read: " + text.error()};
  // A file holding only blanks and line breaks counts as empty, just like a missing one.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return OrderedJson();
  auto parsed = storage::parse_yaml(*text);
  // A document whose top level is not a mapping, such as a list or a scalar, is refused as well.
  if (!parsed || !parsed->is_object()) return Failure{"the kubeconfig " + path.string() + " is not valid YAML"};
  // Relative names must become absolute because kubectl later reads a copy written in another
  // directory, where they would no longer resolve.
  anchor_paths(*parsed, fs::absolute(path, error).parent_path());
  return std::move(*parsed);
}

bool runs_kubectl(const RunRequest& request) {
  // An empty pipeline, or an empty first stage, answers false.
  if (request.pipeline.empty() || request.pipeline.front().empty()) return false;
  const std::string& program = request.pipeline.front().front();
  const auto slash = program.rfind('/');
  // Only the last path component is compared, so /usr/local/bin/kubectl counts while any other
  // name does not.
  return (slash == std::string::npos ? program : program.substr(slash + 1)) == "kubectl";
}

// Walks the global options before the first operand. Example: [--context, x, config, view] skips
// "x" as the value and then finds "config", so true. [-v=3, config] skips the joined option, so
// true. [--insecure-skip-tls-verify, config] stops at an option outside kValueOptions, so false.
// An empty list, or "--" reached first, is false too.
bool is_kubectl_config_command(const std::vector<std::string>& arguments) {
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& word = arguments[at];
    if (word.empty() || word == "--") return false;
    if (word.front() != '-') return word == "config";
    if (word.find('=') != std::string::npos) continue;
    if (!takes_value(word)) return false;  // an option this code cannot place
    ++at;
  }
  return false;
}

// The caller must have checked runs_kubectl, which guarantees that the first stage exists and
// holds the program word.
Result<KubectlGuard> guard_kubectl(RunRequest& request) {
  KubectlGuard guard;
  auto& argv = request.pipeline.front();
  const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
  if (is_kubectl_config_command(arguments)) {
    // A config command reads and writes the user's own files and needs no
    // server; but a kubectl that first asks the server for its version (a
    // dispatcher choosing among kubectl versions does) is given a proxy that
    // lets nothing through, through the environment, which such a probe
    // reads. (A client skips it only for a loopback server.)
    auto proxy = ClusterProxy::start(std::nullopt, std::nullopt);
    if (!proxy) return Failure{"kubectl was not run: " + proxy.error()};
    guard.proxy = std::move(*proxy);
    // Proxy variables in any letter case are removed first, so that only the ones added below
    // reach kubectl.
    std::erase_if(request.environment, [](const auto& entry) {
      const std::string name = ascii_lower(entry.first);
      return name == "https_proxy" || name == "http_proxy" || name == "all_proxy" || name == "no_proxy";
    });
    // Both spellings are set because programs differ in which case they read. NO_PROXY and
    // no_proxy are set empty so that no host is exempted from the proxy.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      request.environment.emplace_back(name, guard.proxy->url());
    }
    request.environment.emplace_back("NO_PROXY", "");
    request.environment.emplace_back("no_proxy", "");
    // This path returns a guard with a proxy but no directory, and leaves the kubeconfig
    // untouched.
    return guard;
  }

  // The files kubectl would read, in its order.
  std::vector<fs::path> files;
  std::size_t kubeconfig_word = 0;
  const auto named = option_value(arguments, "--kubeconfig", {}, &kubeconfig_word);
  // A --kubeconfig word replaces both the KUBECONFIG list and the home file, so only one source is
  // ever read.
  if (named) {
    files.emplace_back(*named);
  } else if (const auto listed = environment_value(request, "KUBECONFIG"); listed && !listed->empty()) {
    // Splits the list at ':' and skips empty pieces: "a::b:" gives files a and b, and "a" alone
    // gives a.
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      if (colon != 0) files.emplace_back(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  } else if (const auto home = environment_value(request, "HOME"); home && !home->empty()) {
    files.push_back(fs::path(*home) / ".kube" / "config");
  }
  OrderedJson config = OrderedJson::object();
  for (const auto& file : files) {
    auto read = read_kubeconfig(file);
    if (!read) return Failure{"kubectl was not run: " + read.error()};
    // Null results from missing or empty files are skipped, and the order of `files` decides which
    // entries win the merge.
    if (read->is_object()) merge_into(config, std::move(*read));
  }
  // Defaults are added only when no file supplied them, so that the written copy is a complete
  // Config document.
  if (!config.contains("apiVersion")) config["apiVersion"] = "v1";
  if (!config.contains("kind")) config["kind"] = "Config";

  // The cluster this run talks to, and where its server is.
  const std::string context_name =
      option_value(arguments, "--context").value_or(config.value("current-context", std::string()));
  const OrderedJson* context = named_entry(config, "contexts", context_name, "context");
  const std::string cluster_name = option_value(arguments, "--cluster").value_or(text_member(context, "cluster"));
  const OrderedJson* cluster = named_entry(config, "clusters", cluster_name, "cluster");
  const std::string server = option_value(arguments, "--server", "-s").value_or(text_member(cluster, "server"));
  const auto allowed = ServerOrigin::of(server);
  std::optional<UpstreamProxy> upstream;
  // Without an allowed origin, no upstream is looked up and the proxy starts with neither an
  // origin nor an upstream.
  if (allowed) {
    // This must run before the loop below overwrites every proxy-url with the worker's proxy,
    // because `cluster` points into the same config.
    if (const std::string own = text_member(cluster, "proxy-url"); !own.empty()) {
      auto parsed = upstream_of(own);
      if (!parsed) return Failure{"kubectl was not run: the cluster's proxy-url: " + parsed.error()};
      upstream = std::move(*parsed);
    } else {
      auto from_environment = environment_proxy(*allowed);
      if (!from_environment) return Failure{"kubectl was not run: " + from_environment.error()};
      upstream = std::move(*from_environment);
    }
  }
  auto proxy = ClusterProxy::start(allowed, upstream);
  if (!proxy) return Failure{"kubectl was not run: " + proxy.error()};
  guard.proxy = std::move(*proxy);

  // Every cluster goes through the proxy, so that neither --cluster nor
  // --server reaches past it; with none configured, one is added for
  // --server to land on.
  if (!config.contains("clusters") || !config["clusters"].is_array()) config["clusters"] = OrderedJson::array();
  // Cluster entries whose cluster member is not an object are left as they are.
  for (auto& entry : config["clusters"]) {
    if (entry.is_object() && entry.contains("cluster") && entry["cluster"].is_object()) {
      entry["cluster"]["proxy-url"] = guard.proxy->url();
    }
  }
  if (cluster == nullptr && !server.empty()) {
    config["clusters"].push_back(
        {{"name", "morvane-guarded"}, {"cluster", {{"server", server}, {"proxy-url", guard.proxy->url()}}}});
    if (!config.contains("contexts") || !config["contexts"].is_array()) config["contexts"] = OrderedJson::array();
    bool linked = false;
    // Every context entry carrying the chosen name is relinked, not only the first one.
    for (auto& entry : config["contexts"]) {
      if (entry.is_object() && entry.value("name", OrderedJson()) == context_name && entry.contains("context") &&
          entry["context"].is_object()) {
        entry["context"]["cluster"] = "morvane-guarded";
        linked = true;
      }
    }
    if (!linked) {
      // An empty context name gets the added name; either name becomes current only if no
      // current-context is set yet.
      const std::string name = context_name.empty() ? "morvane-guarded" : context_name;
      config["contexts"].push_back({{"name", name}, {"context", {{"cluster", "morvane-guarded"}}}});
      if (config.value("current-context", std::string()).empty()) config["current-context"] = name;
    }
  }

  auto directory = PrivateDirectory::create("morvane-kubeconfig");
  if (!directory) return Failure{"kubectl was not run: no private directory for its kubeconfig: " + directory.error()};
  guard.directory.emplace(std::move(*directory));
  // JSON text is also valid YAML, so kubectl can read the dumped copy.
  auto written = guard.directory->write_file("kubeconfig", config.dump());
  if (!written) return Failure{"kubectl was not run: its kubeconfig could not be written: " + written.error()};
  if (named) {
    // The word that named the file now names the copy, in the same form.
    std::string& word = argv[kubeconfig_word + 1];
    word = word.starts_with("--kubeconfig=") ? "--kubeconfig=" + written->string() : written->string();
  } else {
    // One KUBECONFIG only: a program may read the first of two.
    std::erase_if(request.environment, [](const auto& entry) { return entry.first == "KUBECONFIG"; });
    request.environment.emplace_back("KUBECONFIG", written->string());
  }
  return guard;
}

}  // namespace morvane::command
