/*
 * Converts a credentials entry into a Connector with typed keys, and a Connector's keys back into
 * processor arguments, using tables built once from the family descriptors. The stored road looks
 * up the entry's type in branches(), checks the required keys and appends one key per KeySpec.
 * Failures are thrown inside as ConversionError through EntryReader and become a Failure only in
 * credential_yaml_to_connector_proto. The tool road reads a family's spellings, splits URLs and
 * builds a mapping that it feeds to the same stored road. generate_credentials_dict walks
 * argument_table, except for GitHub, which follows its own rule.
 */
#include "core/utils/credential_utils.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/http/url.h"
#include "common/text.h"
#include "core/settings.h"
#include "core/utils/descriptor_names.h"
#include "descriptors/family_descriptor.h"
#include "core/utils/proto_utils.h"

namespace morvane::toolkit {
namespace {

using core::protos::Source;
using core::protos::SourceKeyType;
using core::protos::connectors::Connector;
using core::protos::connectors::ConnectorKey;
namespace protos = core::protos;

//! A conversion failure; its text is complete and carries no value.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

//! Reads one entry's values by the rules every kind shares.
class EntryReader {
 public:
  // Holds references only, so the entry and the name must outlive the reader; convert keeps it on
  // its stack for one conversion.
  EntryReader(const OrderedJson& entry, std::string_view name) : entry_(entry), name_(name) {}

  //! The value of `key` as text; std::nullopt when absent or null.
  std::optional<std::string> text(std::string_view key) const {
    // A non-object entry answers absent for every key, so convert then fails on the missing type.
    if (!entry_.is_object()) return std::nullopt;
    auto found = entry_.find(std::string(key));
    if (found == entry_.end() || found->is_null()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    // Booleans become "true" or "false" and numbers their JSON text, so a port of 5432 reads as
    // "5432". Lists and mappings throw.
    if (found->is_boolean()) return found->get<bool>() ? "true" : "false";
    if (found->is_number()) return found->dump();
    throw ConversionError("Value of " + std::string(key) + " is not text in credential yaml for connector: " +
                          std::string(name_));
  }
  // has counts an empty text as present; has_text does not.
  bool has(std::string_view key) const { return text(key).has_value(); }
  bool has_text(std::string_view key) const {
    auto value = text(key);
    return value && !value->empty();
  }
  // The messages end in "connector: ", so appending the name completes them. The exception unwinds
  // to credential_yaml_to_connector_proto.
  [[noreturn]] void fail(std::string_view message) const {
    throw ConversionError(std::string(message) + std::string(name_));
  }

 private:
  const OrderedJson& entry_;
  std::string_view name_;
};

using families::Presence;

struct KeySpec {
  std::string_view file_key;
  SourceKeyType key_type;
  // Always adds the key even when its text is empty; WhenText skips empty texts.
  Presence presence = Presence::Always;
  //! Texts lower-cased (the flags "True" and "TRUE" read as "true").
  bool lower = false;
};

struct RequiredKeys {
  std::vector<std::string_view> file_keys;
  //! Fires when any of `file_keys` is missing; the connector name follows.
  std::string_view message;
};

//! How an entry of one `type` becomes a Connector.
struct Branch {
  std::string_view type;
  Source source;
  families::Conversion conversion;
  std::vector<RequiredKeys> required;
  std::vector<KeySpec> keys;
};

//! Every kind that an entry may name, as its family describes it.
const std::vector<Branch>& branches() {
  // Built on the first call and kept afterwards. A function-local static is initialised once, even
  // when several threads make the first call together.
  static const std::vector<Branch> table = [] {
    std::vector<Branch> built;
    for (const families::KindDescriptor* kind : families::all_kinds()) {
      // A kind with no conversion gets no branch, so an entry naming it fails as an invalid type.
      if (kind->conversion == families::Conversion::None) continue;
      Branch branch{kind->kind, described_kind(kind->kind), kind->conversion, {}, {}};
      for (const families::RequiredSet& set : kind->required) {
        branch.required.push_back({{set.file_keys.begin(), set.file_keys.end()}, set.message});
      }
      for (const families::CredentialKey& key : kind->keys) {
        // A key with no file name is never read from an entry.
        if (key.file.empty()) continue;
        branch.keys.push_back({key.file, described_key_type(key.key_type), key.presence, key.lower});
      }
      built.push_back(std::move(branch));
    }
    return built;
  }();
  return table;
}

void add_key(Connector& connector, SourceKeyType type, std::string_view value) {
  ConnectorKey* key = connector.add_keys();
  key->set_key_type(type);
  set_text(key->mutable_key(), value);
}

void append_keys(const EntryReader& entry, const std::vector<KeySpec>& keys, Connector& connector) {
  for (const KeySpec& spec : keys) {
    auto value = entry.text(spec.file_key);
    // An absent key is always skipped, and an empty one only under WhenText. Keys are appended in
    // the kind's table order.
    if (!value || (spec.presence == Presence::WhenText && value->empty())) continue;
    add_key(connector, spec.key_type, spec.lower ? ascii_lower(*value) : *value);
  }
}

// CLOUDWATCH and EKS: a region, and either an access key pair or a role to
// assume. `kind` names the kind in the texts.
void convert_aws(const EntryReader& entry, const Branch& branch, Connector& connector) {
  // The type is lower-cased for the failure texts, so EKS reads as eks.
  const std::string kind = ascii_lower(branch.type);
  const std::string suffix = " source in connector: ";
  if (!entry.has("region")) entry.fail("Region not found in credential yaml for " + kind + suffix);
  // A key pair needs both halves. Without a pair, the assumed role alone is enough. When both are
  // given, every listed key is appended.
  bool key_pair = entry.has("aws_access_key") && entry.has("aws_secret_key");
  if (!key_pair && !entry.has("aws_assumed_role_arn")) {
    entry.fail("No credentials found in credential yaml for " + kind + suffix);
  }
  append_keys(entry, branch.keys, connector);
}

void convert_kubernetes(const EntryReader& entry, const Branch& branch, Connector& connector) {
  // With native_kubernetes_api_mode on, the connector keeps only its name, type and id, with no
  // checks and no keys.
  if (toolkit_settings().native_kubernetes_api_mode) return;
  if (!entry.has("cluster_name") || !entry.has("cluster_api_server") || !entry.has("cluster_token")) {
    entry.fail(
        "Cluster Name, Api Server or Token, or database not found in credential yaml for kubernetes source in "
        "connector: ");
  }
  append_keys(entry, branch.keys, connector);
}

Connector convert(std::string_view name, const OrderedJson& yaml, std::optional<uint64_t> connector_id) {
  EntryReader entry(yaml, name);
  auto type = entry.text("type");
  // The type is checked before the name, so an entry that lacks both reports the missing type.
  if (!type) entry.fail("Type not found in credential yaml for connector: ");
  if (name.empty()) entry.fail("Connector name not found in credential yaml for connector: ");

  Connector connector;
  set_text(connector.mutable_name(), name);
  if (connector_id) connector.mutable_id()->set_value(*connector_id);
  // The type must match a branch's kind exactly, case included, and the first match wins.
  auto branch = std::find_if(branches().begin(), branches().end(),
                             [&](const Branch& candidate) { return candidate.type == *type; });
  if (branch == branches().end()) entry.fail("Invalid type in credential yaml for connector: ");
  connector.set_type(branch->source);
  // AWS and Kubernetes kinds run their own checks instead of the descriptor's required sets below.
  if (branch->conversion == families::Conversion::Aws) {
    convert_aws(entry, *branch, connector);
    return connector;
  }
  if (branch->conversion == families::Conversion::Kubernetes) {
    convert_kubernetes(entry, *branch, connector);
    return connector;
  }
  // Every required set must be complete, and the first incomplete set in table order supplies the
  // failure text.
  for (const RequiredKeys& required : branch->required) {
    bool complete = std::all_of(required.file_keys.begin(), required.file_keys.end(),
                                [&](std::string_view key) { return entry.has(key); });
    if (!complete) entry.fail(required.message);
  }
  append_keys(entry, branch->keys, connector);
  return connector;
}

// Processor arguments.

using families::ArgShape;

struct Argument {
  SourceKeyType key_type;
  std::string_view name;
  ArgShape shape = ArgShape::Text;
  //! The argument when no key of the type is there.
  const std::optional<std::string>* fallback = nullptr;
};

//! Every kind whose processor takes arguments, as its family describes it.
const std::vector<std::pair<Source, std::vector<Argument>>>& argument_table() {
  // Built once, like branches(). fallback points into the descriptor's own key, so the descriptors
  // must stay alive as long as this table is used.
  static const std::vector<std::pair<Source, std::vector<Argument>>> table = [] {
    std::vector<std::pair<Source, std::vector<Argument>>> built;
    for (const families::KindDescriptor* kind : families::all_kinds()) {
      // A kind without arguments is left out, and generate_credentials_dict then returns
      // std::nullopt for it.
      if (!kind->has_arguments()) continue;
      std::vector<Argument> arguments;
      for (const families::CredentialKey& key : kind->keys) {
        if (key.argument.empty()) continue;
        arguments.push_back({described_key_type(key.key_type), key.argument, key.shape, &key.argument_fallback});
      }
      built.emplace_back(described_kind(kind->kind), std::move(arguments));
    }
    return built;
  }();
  return table;
}

//! The first host of a comma-separated list, spaces removed; std::nullopt
//! when the list names none.
std::optional<std::string> first_host(const std::string& text) {
  std::string compact;
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return c != ' '; });
  // Example: " , a, b" compacts to ",a,b"; the empty piece before the first comma is passed over
  // and "a" is returned. An empty or all-comma text gives std::nullopt.
  size_t start = 0;
  // The <= lets the loop look at a last piece that starts at the very end. start then passes size
  // and the loop stops.
  while (start <= compact.size()) {
    size_t end = compact.find(',', start);
    if (end == std::string::npos) end = compact.size();
    if (end > start) return compact.substr(start, end - start);
    start = end + 1;
  }
  return std::nullopt;
}

void store(Json& arguments, const Argument& argument, const std::string& text) {
  const std::string name(argument.name);
  switch (argument.shape) {
    case ArgShape::Text:
      arguments[name] = text;
      break;
    case ArgShape::SslText:
      // Any text other than "false" in some case becomes the text "true", so "no" or "0" reads as
      // "true".
      arguments[name] = ascii_lower(text) == "false" ? "false" : "true";
      break;
    case ArgShape::FalseIfFalse:
      // FalseIfFalse gives true, and TrueIfTrue gives false, for any text that is not the deciding
      // word.
      arguments[name] = ascii_lower(text) != "false";
      break;
    case ArgShape::TrueIfTrue:
      arguments[name] = ascii_lower(text) == "true";
      break;
    case ArgShape::FirstHost:
      // With no host found, the argument stays unset and is left to the fallback pass.
      if (auto host = first_host(text)) arguments[name] = *host;
      break;
    case ArgShape::ProxyHost:
      arguments[name] = text;
      // A proxy host also puts GRAFANA_VPC's enum number into the arguments as parent_source.
      arguments["parent_source"] = static_cast<int>(protos::GRAFANA_VPC);
      break;
  }
}

Json github_arguments(const google::protobuf::RepeatedPtrField<ConnectorKey>& keys) {
  Json arguments = Json::object();
  bool app_id_seen = false;
  // The first pass takes the app id, installation id and org, with a later key of the same type
  // overwriting an earlier one.
  for (const ConnectorKey& key : keys) {
    const std::string& text = key.key().value();
    if (key.key_type() == protos::GITHUB_APP_ID) {
      arguments["app_id"] = text;
      app_id_seen = true;
    } else if (key.key_type() == protos::GITHUB_APP_INSTALLATION_ID) {
      arguments["installation_id"] = text;
    } else if (key.key_type() == protos::GITHUB_ORG) {
      arguments["org"] = text;
    }
  }
  const auto& private_key = toolkit_settings().github_app_private_key;
  // App mode needs both an app id key and a non-empty private key in the toolkit settings; in that
  // case no token is added.
  if (app_id_seen && private_key && !private_key->empty()) {
    arguments["private_key"] = *private_key;
    return arguments;
  }
  // Token mode: app_id and installation_id from the first pass stay, api_key is added, and org is
  // written again with the same last value.
  for (const ConnectorKey& key : keys) {
    if (key.key_type() == protos::GITHUB_TOKEN) arguments["api_key"] = key.key().value();
    if (key.key_type() == protos::GITHUB_ORG) arguments["org"] = key.key().value();
  }
  return arguments;
}

// The tool road: the descriptor's spellings, defaults and texts make the
// mapping that the stored road then converts.

//! An entry value as text: a text as it is, a number written out; anything
//! else is none.
std::optional<std::string> entry_text(const OrderedJson& value) {
  // Unlike EntryReader::text, this gives nothing for booleans, null, lists and mappings.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::string read_spellings(const OrderedJson& entry, const families::ToolEntryKey& key) {
  // Spellings are tried in the key's order. With first_present, the first spelling present decides
  // even when it is empty or not text (then ""); otherwise the first non-empty text wins.
  for (const std::string& spelling : key.read) {
    auto found = entry.find(spelling);
    if (found == entry.end()) continue;
    auto text = entry_text(*found);
    if (key.first_present) return text.value_or("");
    if (text && !text->empty()) return *text;
  }
  return {};
}

Result<FamilyConnection> tool_connection(std::string_view entry_id, const families::ToolConnector& tool,
                                         const OrderedJson& entry) {
  const OrderedJson empty = OrderedJson::object();
  // A non-object entry is read as empty, so every value is empty and any required set fails.
  const OrderedJson& given = entry.is_object() ? entry : empty;
  std::map<std::string, std::string> values;
  for (const families::ToolEntryKey& key : tool.keys) values[key.file] = read_spellings(given, key);
  for (const families::RequiredSet& set : tool.required) {
    for (const std::string& file : set.file_keys) {
      // operator[] also treats a file name that no tool key reads as empty, so it fails as
      // missing.
      if (values[file].empty()) return Failure{set.message};
    }
  }
  for (const families::ToolEntryKey& key : tool.keys) {
    std::string& value = values[key.file];
    // Only a value holding "://" is split; a bare host stays as written.
    if (!key.url || value.find("://") == std::string::npos) continue;
    auto url = http::Url::parse(value);
    if (!url) return Failure{key.url->invalid + url.error()};
    if (values[key.url->protocol].empty()) values[key.url->protocol] = url->scheme();
    if (values[key.url->port].empty()) values[key.url->port] = url->port();
    value = url->host();
  }
  FamilyConnection connection;
  OrderedJson mapping = OrderedJson::object();
  // type is the family's tool kind, so the stored road picks that branch whatever the entry's own
  // type says.
  mapping["type"] = tool.kind;
  for (const families::ToolEntryKey& key : tool.keys) {
    // A fixed value overrides the entry, and a fallback fills only an empty value.
    std::string value = key.fixed ? *key.fixed : values[key.file];
    if (value.empty() && key.fallback) value = *key.fallback;
    // Plain values skip the Connector and reach connection.plain only when non-empty. Other keys
    // go into the mapping when non-empty or when a fallback exists, even an empty one.
    if (key.plain) {
      if (!value.empty()) connection.plain[key.file] = value;
    } else if (!value.empty() || key.fallback) {
      mapping[key.file] = value;
    }
  }
  // The stored road then checks the kind's required keys on the mapping and fails with its own
  // texts.
  auto connector = credential_yaml_to_connector_proto(entry_id, mapping);
  if (!connector) return Failure{connector.error()};
  connection.connector = std::move(*connector);
  return connection;
}

}  // namespace

Result<FamilyConnection> to_connector(std::string_view entry_id, const OrderedJson& entry, EntryUse use) {
  // Only EntryUse::tool goes through the family's tool connector, and a family without one cannot
  // serve tools.
  if (use == EntryUse::tool) {
    const families::FamilyDescriptor* family = families::family_of_entry(entry_id);
    if (family == nullptr || !family->tool_connector) {
      return Failure{"No tools run on the credentials entry " + std::string(entry_id)};
    }
    return tool_connection(entry_id, *family->tool_connector, entry);
  }
  auto connector = credential_yaml_to_connector_proto(entry_id, entry);
  if (!connector) return Failure{connector.error()};
  // Stored use carries no plain values.
  return FamilyConnection{std::move(*connector), {}};
}

std::string connector_key_text(const Connector& connector, SourceKeyType key_type) {
  for (const ConnectorKey& key : connector.keys()) {
    // Only the first key of the type is read; later duplicates are ignored.
    if (key.key_type() == key_type) return key.key().value();
  }
  return {};
}

void set_connector_key(Connector& connector, SourceKeyType key_type, std::string_view value) {
  // Only the first key of the type changes, and later duplicates keep their old values.
  for (ConnectorKey& key : *connector.mutable_keys()) {
    if (key.key_type() == key_type) {
      set_text(key.mutable_key(), value);
      return;
    }
  }
  add_key(connector, key_type, value);
}

Result<Connector> credential_yaml_to_connector_proto(std::string_view connector_name, const OrderedJson& credential_yaml,
                                                     std::optional<uint64_t> connector_id) {
  // Only ConversionError becomes a Failure; any other exception propagates out of this function.
  try {
    return convert(connector_name, credential_yaml, connector_id);
  } catch (const ConversionError& error) {
    return Failure{error.what()};
  }
}

std::optional<Json> generate_credentials_dict(Source connector_type,
                                              const google::protobuf::RepeatedPtrField<ConnectorKey>& connector_keys) {
  // GitHub's arguments are those of its token unless the toolkit holds an
  // app's private key and the connector an app id.
  if (connector_type == protos::GITHUB) return github_arguments(connector_keys);
  const auto& table = argument_table();
  // A linear search over one entry per kind that has arguments.
  auto kind = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == connector_type; });
  if (kind == table.end()) return std::nullopt;
  Json arguments = Json::object();
  // Keys are visited in the connector's order, so the last key of a type sets the argument. One
  // key may feed several arguments that share its type.
  for (const ConnectorKey& key : connector_keys) {
    for (const Argument& argument : kind->second) {
      if (argument.key_type == key.key_type()) store(arguments, argument, key.key().value());
    }
  }
  // Fallbacks fill only the names still unset after every key, including a FirstHost argument that
  // found no host.
  for (const Argument& argument : kind->second) {
    const std::string name(argument.name);
    if (*argument.fallback && !arguments.contains(name)) arguments[name] = **argument.fallback;
  }
  return arguments;
}

Result<std::string> get_connector_key_type_string(int key_type) {
  // The number is looked up in the enum's protobuf descriptor, so the name is the enumerator's own
  // spelling.
  const auto* value = protos::SourceKeyType_descriptor()->FindValueByNumber(key_type);
  if (value == nullptr) return Failure{"Unknown credential key type: " + std::to_string(key_type)};
  return value->name();
}

}  // namespace morvane::toolkit
