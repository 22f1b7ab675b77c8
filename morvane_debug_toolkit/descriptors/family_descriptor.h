// What each connector family declares about its credentials, read from the
// family's family.json (and families/pending/keys.json for kinds with key
// data but no code), embedded at build time: the form fields the interface
// and the shell show, the credentials file's key names, how an entry becomes
// a Connector of each kind, the processor argument each key feeds, and the
// key sets a connector of each kind may hold. The toolkit's and the shell's
// credential tables are views over these.
//
// Key types and kinds are held by name ("DATADOG_API_KEY", "DATADOG"): this
// library links no protobuf, and the toolkit resolves the names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace morvane::families {

//! When a key's value reaches the Connector.
enum class Presence {
  Always,       // appended as it is (a required key, checked before)
  WhenPresent,  // appended when present
  WhenText,     // appended when present and not empty
};

//! How a key's text becomes its processor argument.
enum class ArgShape {
  Text,          // the key's text
  SslText,       // "false" when the text lower-cased is "false", else "true"
  FalseIfFalse,  // boolean: false when the text lower-cased is "false", else true
  TrueIfTrue,    // boolean: true when the text lower-cased is "true", else false
  FirstHost,     // the first of a comma-separated host list, without spaces
  ProxyHost,     // the text, and `parent_source` GRAFANA_VPC
};

//! How a credentials entry becomes a Connector of the kind.
enum class Conversion {
  None,        // it does not: the kind is never written to the file
  Generic,     // by `required` and `keys`
  Aws,         // a region and either an access key pair or a role to assume
  Kubernetes,  // a cluster's name, server and token, unless the native mode is on
};

struct CredentialKey {
  //! The credentials file's key; empty for a key the processor takes that no
  //! entry holds.
  std::string file;
  std::string key_type;
  Presence presence = Presence::Always;
  //! Texts lower-cased on the way into the Connector.
  bool lower = false;
  //! The processor argument; empty when the processor does not take the key.
  std::string argument;
  ArgShape shape = ArgShape::Text;
  //! The argument's value when no key of the type is there.
  std::optional<std::string> argument_fallback;
};

struct RequiredSet {
  std::vector<std::string> file_keys;
  //! The failure when any of `file_keys` is missing; the connector name follows.
  std::string message;
};

//! Allowed key sets: `base` together with each subset (the empty one
//! included) of `optional`, in the order of the subsets' bit masks; `base`
//! alone when `optional` is empty.
struct KeySetRule {
  std::vector<std::string> base;
  std::vector<std::string> optional;
};

struct KindDescriptor {
  std::string kind;
  //! The interface's connector id when it is not the kind's name lower-cased
  //! ("elasticsearch" for ELASTIC_SEARCH); empty otherwise.
  std::string connector_id;
  //! False for a kind the interface does not show.
  bool in_interface = true;
  Conversion conversion = Conversion::None;
  std::vector<RequiredSet> required;
  //! In the Connector's order; keys with no file key follow.
  std::vector<CredentialKey> keys;
  std::vector<KeySetRule> key_sets;
  //! Whether the processor of the kind takes arguments from `keys`.
  bool has_arguments() const;
  //! The interface's connector id: `connector_id`, or the kind's name lower-cased.
  std::string interface_id() const;
};

//! One field of the connector's credential form.
struct FormField {
  std::string form;  // the form's key ("apiKey")
  std::string file;  // the credentials file's key ("dd_api_key")
  std::string fallback;
  //! An integer in the file (the form holds its text).
  bool integer = false;
  bool secret = false;
  std::string label, placeholder;
};

//! How the shell and the interface name and write the family's entries.
struct ConnectorEntry {
  std::string id;    // the credentials entry's name and the interface's connector id
  std::string type;  // the entry's `type`
  //! In the file's key order.
  std::vector<FormField> fields;
  //! File keys written with a fixed text whatever the form holds.
  std::vector<std::pair<std::string, std::string>> fixed;
  //! Read back as `type` alone (the form has no inputs).
  bool type_only = false;
  //! The form's field order, when it differs from the file's (form keys).
  std::vector<std::string> form_order;
  //! The place of the connector's card on the connectors page, from 1.
  std::optional<int> card;
};

//! A host written as an address ("https://es.example.com:9243") gives the
//! protocol and port keys that the entry leaves empty, and its host name.
struct UrlSplit {
  std::string protocol;  // the file key the scheme fills
  std::string port;      // the file key the port fills
  //! The failure when the address does not parse; its reason follows.
  std::string invalid;
};

//! One key of the entry the family's tools run on: read from the stored
//! entry under any of its spellings, into the file key of the kind.
struct ToolEntryKey {
  std::string file;
  //! The entry's keys tried in order; the first with a text wins (the first
  //! present, empty or not, under `first_present`).
  std::vector<std::string> read;
  bool first_present = false;
  //! The text when no spelling gives one; a key without one is left out.
  std::optional<std::string> fallback;
  //! The text whatever the entry holds.
  std::optional<std::string> fixed;
  //! No key of the kind: handed to the tools beside the Connector.
  bool plain = false;
  std::optional<UrlSplit> url;
};

//! How the stored entry becomes the Connector the family's tools run on.
struct ToolConnector {
  std::string kind;
  std::vector<ToolEntryKey> keys;
  //! Checked in order; `message` is the whole failure text.
  std::vector<RequiredSet> required;
};

struct FamilyDescriptor {
  std::string name;  // the family's folder
  std::string display_name;
  std::optional<ConnectorEntry> entry;
  std::vector<KindDescriptor> kinds;
  //! For a family with agent tools.
  std::optional<ToolConnector> tool_connector;
};

//! A family.json text; fails, naming the family and the member, on anything
//! malformed or unknown.
Result<FamilyDescriptor> parse_family(std::string_view name, std::string_view text);
//! The pending kinds' keys.json text.
Result<std::vector<KindDescriptor>> parse_pending_kinds(std::string_view text);

//! The families in the order of families.list. Aborts when an embedded text
//! is malformed: the tables are never half there.
const std::vector<FamilyDescriptor>& family_descriptors();
//! The family whose credentials entry is named `entry_id` ("postgres"), or null.
const FamilyDescriptor* family_of_entry(std::string_view entry_id);
//! The kinds that have key data but no code.
const std::vector<KindDescriptor>& pending_kinds();
//! Every kind: the families' in order, then the pending ones.
std::vector<const KindDescriptor*> all_kinds();

//! The embedded texts, as families.list names them ({name, text}).
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_family_texts();
std::string_view embedded_pending_text();

}  // namespace morvane::families
