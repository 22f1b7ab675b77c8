// The Grafana pages a result links to: a dashboard with its window and
// variables, its variables editor, an explore pane, alerting and data
// sources. Every value from outside is percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/protos/base.pb.h"
#include "core/protos/connectors/connector.pb.h"

namespace morvane::toolkit::grafana {

//! The host that links use: the connector's GRAFANA_TEAM_HOST when set, else
//! its GRAFANA_HOST, cleaned (no fragment, no trailing "/", https when it has
//! no scheme). `team_host` tells which one it was.
struct LinkHost {
  std::string host;
  bool team_host = false;
};
LinkHost link_host(const core::protos::connectors::Connector& connector);

//! A host as the processors and links use it: cut at its first "#", no
//! trailing "/", "https://" in front when it names no scheme.
std::string clean_host(std::string_view host);

//! `/d/UID?from=..&to=..&timezone=utc&var-NAME=VALUE..&orgId=..`; a missing
//! window gives "now"; `variables` is an object (a list value repeats its
//! parameter); `org_id` is left out for a team host.
std::string dashboard_link(const LinkHost& host, std::string_view dashboard_uid,
                           const core::protos::TimeRange* window, const Json& variables,
                           std::optional<std::string> org_id = std::nullopt);
//! The dashboard link opening its variables editor.
std::string variables_link(const LinkHost& host, std::string_view dashboard_uid,
                           const core::protos::TimeRange* window, const Json& variables);
//! `/explore?schemaVersion=1&panes=<quoted pane JSON>&orgId=1`.
std::string explore_link(const LinkHost& host, std::string_view datasource_uid, std::string_view datasource_type,
                         std::string_view expression, const core::protos::TimeRange* window);
std::string alerting_link(const LinkHost& host);
std::string datasources_link(const LinkHost& host);

}  // namespace morvane::toolkit::grafana
