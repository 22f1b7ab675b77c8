// A connector's credentials entry (key names to values) becomes a Connector
// with typed keys, and a Connector's keys become the arguments of the API
// processor of its kind.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/protos/base.pb.h"
#include "core/protos/connectors/connector.pb.h"

namespace morvane::toolkit {

// What source managers put into their connector type details.
inline constexpr std::string_view DISPLAY_NAME = "display_name";
inline constexpr std::string_view CATEGORY = "category";

// Display categories of connector kinds.
inline constexpr std::string_view ALERTING = "Alerting";
inline constexpr std::string_view TICKETING = "Ticketing";
inline constexpr std::string_view CI_CD = "CI/CD";
inline constexpr std::string_view APPLICATION_MONITORING = "Application Monitoring";
inline constexpr std::string_view EMAIL = "Email";
inline constexpr std::string_view CLOUD_MANAGED_SERVICES = "Cloud Managed Services";
inline constexpr std::string_view DATABASES = "Databases";
inline constexpr std::string_view KUBERNETES = "Kubernetes";
inline constexpr std::string_view CODE_REPOSITORY = "Code Repository";
inline constexpr std::string_view AI_ML = "AI/ML";
inline constexpr std::string_view CUSTOM = "Custom";
inline constexpr std::string_view ANALYTICS = "Analytics";
inline constexpr std::string_view WEB = "Web";
inline constexpr std::string_view DOCUMENTATION = "Documentation";
inline constexpr std::string_view DOCUMENTS = "Documents";

//! The Connector for the credentials entry `credential_yaml` named
//! `connector_name`: `type` from the entry's `type` (a Source name), `name`,
//! one key per credential the kind reads, in the kind's fixed order, and `id`
//! only when `connector_id` is given. A value that is null counts as missing;
//! a number or a boolean becomes its text; a list or a mapping fails with a
//! text that names the key. Failure texts are fixed per kind and end with the
//! connector name; none carries a credential value. Reads the toolkit setting
//! `native_kubernetes_api_mode`.
Result<core::protos::connectors::Connector> credential_yaml_to_connector_proto(
    std::string_view connector_name, const OrderedJson& credential_yaml,
    std::optional<uint64_t> connector_id = std::nullopt);

//! Who reads a stored entry.
enum class EntryUse {
  //! The connection test and the metadata refresh: the entry as written,
  //! its `type` naming the kind (credential_yaml_to_connector_proto).
  stored,
  //! The family's agent tools: the family's tool kind whatever `type` says,
  //! each key under any of the spellings older entries use, the family's own
  //! missing-key texts.
  tool,
};

//! What a family's code runs on: the Connector, and the entry's values that
//! no key type of the kind holds (Elasticsearch's user name and password).
struct FamilyConnection {
  core::protos::connectors::Connector connector;
  std::map<std::string, std::string> plain;
};

//! The one road from the credentials entry named `entry_id` ("postgres") to
//! its family's Connector, by the family's descriptor. A failure's text is
//! the descriptor's (a missing key, an unknown kind) and carries no value.
//! For EntryUse::tool an entry value that is neither text nor number counts
//! as missing.
Result<FamilyConnection> to_connector(std::string_view entry_id, const OrderedJson& entry,
                                      EntryUse use = EntryUse::stored);

//! The text of the Connector's first key of `key_type`; empty when none.
std::string connector_key_text(const core::protos::connectors::Connector& connector,
                               core::protos::SourceKeyType key_type);
//! Sets the Connector's first key of `key_type` to `value` (appended when none).
void set_connector_key(core::protos::connectors::Connector& connector, core::protos::SourceKeyType key_type,
                       std::string_view value);

//! The processor arguments of a connector of kind `connector_type` from its
//! keys: each key the kind reads, under its argument name (a later key of the
//! same type wins; keys of other types are skipped). Values are texts except
//! `verify_certs` and `crumb` (booleans) and `parent_source` (a Source
//! number). std::nullopt for a kind that has no processor arguments. Reads
//! the toolkit setting `github_app_private_key`.
std::optional<Json> generate_credentials_dict(
    core::protos::Source connector_type,
    const google::protobuf::RepeatedPtrField<core::protos::connectors::ConnectorKey>& connector_keys);

//! The SourceKeyType name of `key_type` ("GRAFANA_HOST" for 21); fails for a
//! number that the enumeration lacks.
Result<std::string> get_connector_key_type_string(int key_type);

}  // namespace morvane::toolkit
