// Connector and asset kinds as the asset index knows them, and the platform
// name each connector kind is indexed under.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/protos/base.pb.h"

namespace morvane::worker::search {

//! The connector kinds of `Source`, without METABASE (78 members, 0-77).
using ConnectorType = core::protos::Source;
//! The asset kinds of `SourceModelType`, without the eight Kubernetes
//! sub-kinds of EKS (802-809) and the 22 Google Cloud inventory kinds
//! (1310-1331): 130 members.
using ModelType = core::protos::SourceModelType;

//! Whether `number` names a member of ConnectorType / ModelType.
bool is_connector_type(std::int64_t number);
bool is_model_type(std::int64_t number);
//! The member's name ("GRAFANA_DASHBOARD"), or none.
std::optional<std::string_view> model_type_name(std::int64_t number);

//! Connector kind -> platform name; the first eleven equal the interface's
//! connector ids.
inline constexpr std::array<std::pair<ConnectorType, std::string_view>, 17> kConnectorToPlatform = {{
    {core::protos::SENTRY, "sentry"},
    {core::protos::DATADOG, "datadog"},
    {core::protos::GRAFANA, "grafana"},
    {core::protos::SIGNOZ, "signoz"},
    {core::protos::KUBERNETES, "kubernetes"},
    {core::protos::GITHUB, "github"},
    {core::protos::ELASTIC_SEARCH, "elasticsearch"},
    {core::protos::POSTGRES, "postgres"},
    {core::protos::CLOUDWATCH, "aws"},
    {core::protos::AZURE, "azure"},
    {core::protos::GKE, "gcp"},
    {core::protos::NEW_RELIC, "newrelic"},
    {core::protos::CLICKHOUSE, "clickhouse"},
    {core::protos::JENKINS, "jenkins"},
    {core::protos::ARGOCD, "argocd"},
    {core::protos::POSTHOG, "posthog"},
    {core::protos::CORALOGIX, "coralogix"},
}};

//! The platform of a connector kind number; "unknown" for a number that is
//! no ConnectorType member or has no platform.
std::string_view get_platform_for_connector(std::int64_t connector_type);

}  // namespace morvane::worker::search
