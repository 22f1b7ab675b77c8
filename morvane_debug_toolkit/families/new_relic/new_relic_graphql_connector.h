// New Relic's GraphQL API (NerdGraph) for one account, with a User API key in
// the Api-Key header. Every value a caller gives (NRQL, account id, GUIDs,
// cursors, search texts) travels as a GraphQL variable, never inside the
// document, so no text can change what a query selects. Queries are retried
// up to three times on 429, 503 and failed connections; every call has a
// 90-second time-out. A GraphQL `errors` answer is a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

inline constexpr std::string_view kNewRelicUsApiHost = "api.newrelic.com";
inline constexpr std::string_view kNewRelicEuApiHost = "api.eu.newrelic.com";
inline constexpr std::string_view kNewRelicFedRampApiHost = "gov-api.newrelic.com";

//! An NRQL answer read in place: `items` are NRDB's facets
//! (rawResponse.facets, when `facets`) or the rows (`results`); `nrql` is
//! the rest of `actor.account.nrql` (null when there is none), without the
//! items and without the copy of them the answer holds beside.
struct NrqlAnswer {
  AnswerItems items;
  bool facets = false;
  Json nrql;
};

class NewRelicGraphQlConnector : public Processor {
 public:
  static constexpr std::chrono::seconds kTimeout{90};
  static constexpr size_t kDashboardSlice = 25;

  //! `nr_app_id` is the numeric account id; an empty domain is the US host.
  NewRelicGraphQlConnector(std::string nr_api_key, std::string nr_app_id, std::string nr_api_domain = {});

  //! True when the account answers; else throws "Failed to connect with
  //! NewRelic GQL API Server" (or the call's failure).
  bool test_connection() override;

  //! `actor.account.nrql` of the query, on `account_id` or the connector's.
  Json execute_nrql_query(const std::string& nrql, std::optional<int64_t> account_id = std::nullopt);
  //! The same answer read in place (NrqlAnswer): the series a reader takes
  //! from it are read one row or facet at a time, the rows' second copy
  //! (NRDB's own answer beside `results`) never parsed. With `facets`, NRDB's
  //! facets are read when it lists them, else the rows.
  NrqlAnswer read_nrql_query(const std::string& nrql, bool facets,
                             std::optional<int64_t> account_id = std::nullopt);
  //! The entity's account id; nothing (after a warning) when there is no
  //! such entity.
  std::optional<int64_t> get_entity_account_id(const std::string& entity_guid);
  Json get_entity_details(const std::string& entity_guid);
  Json get_condition_details(const std::string& condition_id);
  Json get_policy_details(const std::string& policy_id);
  Json get_issue_details(const std::string& issue_id);
  Json get_incident_details(const std::string& incident_id);

  //! One page of a listing; `cursor` none or "null" asks the first page.
  Json get_all_policies(const std::optional<std::string>& cursor);
  Json get_all_conditions(const std::optional<std::string>& cursor);
  //! `actor.entitySearch` over entities of `types` (type = 'T' OR ...).
  Json get_all_entities(const std::optional<std::string>& cursor, const std::vector<std::string>& types);
  //! The dashboards' details (at most kDashboardSlice GUIDs per call).
  Json get_all_dashboard_entities(const std::vector<std::string>& dashboard_entity_guids);
  //! {dashboard_guid, dashboard_name, variables} (+ variable_name).
  Json get_dashboard_variable_values(const std::string& dashboard_guid,
                                     const std::optional<std::string>& variable_name = std::nullopt);

  //! Creates the webhook destination "Morvane" through which New Relic sends
  //! its alerts, with token authentication, to the alert handler under
  //! `backend_address` (https); answers `aiNotificationsCreateDestination`
  //! ({destination: {id, name}}). Sent once, never retried; a reply without
  //! a destination is a failure. Nothing in Morvane calls it by itself.
  Json create_varnek_webhook_destination(const std::string& token, const std::string& backend_address);
  //! The entity (entityType, name, golden metrics and tags, type) with the
  //! first page of its related entities, each side's golden metrics and
  //! tags, and `nextCursor`; null when there is no such entity.
  Json get_entity_related_entities_details(const std::string& entity_guid);
  //! The whole reply ({actor: {entity: {name, relatedEntities}}}): each
  //! relation's type and the guid and name of its source and target.
  Json query_newrelic_relationships(const std::string& entity_guid);

  //! Where New Relic sends alerts on Morvane's backend.
  static constexpr std::string_view kAlertHandlerPath = "/connectors/integrations/handlers/newrelic/varnek/handle_alert";

  int64_t account_id() const { return account_id_; }
  const std::string& api_domain() const { return domain_; }

 public:
  //! Every later request gets at most what is left of `deadline` (a task's
  //! requests share one).
  void set_deadline(CallDeadline deadline) { deadline_ = deadline; }

 private:
  //! `data` of one GraphQL request; logs "NewRelic OPERATION error: ..."
  //! and throws on any failure.
  Json graphql(const char* operation, const std::string& document, const Json& variables) const;

  std::string api_key_;
  std::optional<CallDeadline> deadline_;
  int64_t account_id_ = 0;
  std::string domain_;
};

//! The dashboard variables of an entity as a map by name (see the task).
Json newrelic_dashboard_variables(const Json& entity, const std::optional<std::string>& variable_name);

}  // namespace morvane::toolkit
