/*
 * Talks to New Relic's NerdGraph GraphQL endpoint for one account. The constructor fixes the API
 * key, a parsed account id and the API host. graphql posts a document with its variables, retries
 * reads but not mutations, rejects answers carrying GraphQL errors or lacking a data object, and
 * returns data, from which each query method picks its member. read_nrql_query sends its own
 * request so that the rows are read as items. Every call is bounded by deadline_ when it is set,
 * and each failure is logged with its operation name before being rethrown.
 */
#include "families/new_relic/new_relic_graphql_connector.h"

#include <charconv>
#include <limits>
#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "New Relic";

// Field selections appended to the query documents below; changing one changes what every method
// that splices it in returns.
constexpr const char* kNrqlFields =
    "metadata { eventTypes facets messages timeWindow { begin compareWith end since until } } "
    "nrql otherResult previousResults rawResponse results totalResult";

constexpr const char* kConditionFields =
    "description enabled entity { guid name entityType domain type alertSeverity firstIndexedAt "
    "serviceLevel { indicators { description } } } entityGuid expiration { closeViolationsOnExpiration "
    "expirationDuration openViolationOnExpiration } id name nrql { query } policyId runbookUrl "
    "signal { aggregationDelay aggregationMethod aggregationWindow evaluationDelay fillOption slideBy fillValue "
    "aggregationTimer } terms { operator priority threshold thresholdDuration thresholdOccurrences } type "
    "updatedAt violationTimeLimitSeconds";

constexpr const char* kEntityFields =
    "domain entityType type name alertSeverity firstIndexedAt "
    "goldenMetrics { context { guid account } metrics { definition { from select where } metricName name "
    "originalDefinitions { from select where } originalQueries { query selectorValue } query title unit } } "
    "account { id name reportingEventTypes } goldenTags { tags { key } } guid indexedAt lastReportingChangeAt "
    "permalink reporting tags { key values }";

constexpr const char* kVariableFields =
    "variables { nrqlQuery { query } defaultValues { value { string } } isMultiSelection items { title value } "
    "name replacementStrategy options { ignoreTimeRange } title type }";

constexpr const char* kWidgetFields =
    "widgets { configuration { area { nrqlQueries { query } } bar { nrqlQueries { query } } "
    "line { nrqlQueries { query } } pie { nrqlQueries { query } } table { nrqlQueries { query } } "
    "billboard { thresholds { value alertSeverity } } markdown { text } } id linkedEntities { guid } "
    "layout { column height row width } rawConfiguration title visualization { id } }";

constexpr const char* kRelatedSideFields =
    "entity { guid entityType goldenMetrics { metrics { metricName query originalQueries { query selectorValue } } } "
    "goldenTags { tags { key } } name tags { key values } type }";

//! A cursor as a variable: null for none and the text "null".
Json cursor_value(const std::optional<std::string>& cursor) {
  // An absent cursor, an empty one and the text null all become JSON null rather than being sent
  // as strings.
  if (!cursor || cursor->empty() || *cursor == "null") return nullptr;
  return *cursor;
}

// The trimmed text must be all digits: " 12345 " gives 12345, while "12a", "+5", "0", "-3" and a
// value past int64's range all throw.
int64_t account_number(const std::string& text) {
  const std::string_view digits = trim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value <= 0) {
    throw ToolkitError("New Relic account id must be a positive whole number");
  }
  return value;
}

//! The GraphQL errors' messages, joined.
std::string error_messages(const Json& errors) {
  // Messages are joined with "; "; an error without a string message contributes its whole JSON,
  // and the joined text is cut for the log.
  std::string text;
  for (const auto& error : errors) {
    const std::string message = error.is_object() && error.contains("message") && error["message"].is_string()
                                    ? error["message"].get<std::string>()
                                    : to_json_text(error);
    text += (text.empty() ? "" : "; ") + message;
  }
  return cut_for_log(text, http::kMaxQuotedAnswer);
}

//! The member at `path` moved out of `value`; null when there is none.
Json taken_member(Json& value, std::initializer_list<const char*> path) {
  // The member left in value is moved from, so value must not be read at that path afterwards; a
  // missing or non-object step gives null.
  Json* at = &value;
  for (const char* name : path) {
    if (!at->is_object() || !at->contains(name)) return nullptr;
    at = &(*at)[name];
  }
  return std::move(*at);
}

// Like taken_member but copies, leaving value untouched, for answers that are const or read more
// than once.
Json member(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* name : path) {
    if (!at->is_object() || !at->contains(name)) return nullptr;
    at = &(*at)[name];
  }
  return *at;
}

}  // namespace

// The account id is parsed here, so a bad nr_app_id throws before any request; a domain blank
// after trimming falls back to the US API host.
NewRelicGraphQlConnector::NewRelicGraphQlConnector(std::string nr_api_key, std::string nr_app_id,
                                                   std::string nr_api_domain)
    : api_key_(std::move(nr_api_key)),
      account_id_(account_number(nr_app_id)),
      domain_(trim(nr_api_domain).empty() ? std::string(kNewRelicUsApiHost) : std::string(trim(nr_api_domain))) {}

Json NewRelicGraphQlConnector::graphql(const char* operation, const std::string& document,
                                       const Json& variables) const {
  try {
    // A document counts as a mutation only when it starts with the word mutation; every document
    // here beginning with query( is a read.
    const bool mutation = document.rfind("mutation", 0) == 0;
    http::Request request = http::Request::post(address_of("https://" + domain_, {"graphql"}, kVendor),
                                                http::Body::json({{"query", document}, {"variables", variables}}));
    request.headers = {{"Api-Key", api_key_}};
    request.total_timeout = kTimeout;
    // Only reads are tried again: a mutation is sent once.
    request.retry.max_retries = mutation ? 0 : 3;
    request.retry.on_connect_failure = !mutation;
    // bound takes the fully configured request, so this must come after the headers, time-out and
    // retry settings above.
    if (deadline_) request = deadline_->bound(std::move(request));
    auto response = http::send(request);
    // A failed transfer throws the transport's full error text, which the catch below logs with
    // the operation's name.
    if (!response) throw ToolkitError(response.error().text);
    // NerdGraph answers 200 with a JSON object; a refusal inside it is told below.
    Json answer = vendor_answer_or_throw(*response, kVendor, "a GraphQL answer", is_json_object);
    // Any non-empty errors array fails the call, even when data came back beside it.
    if (answer.contains("errors") && answer["errors"].is_array() && !answer["errors"].empty()) {
      throw ToolkitError("New Relic answered errors: " + error_messages(answer["errors"]));
    }
    // The data is moved out of the answer: a page of rows is held as one tree.
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) {
      throw ToolkitError(vendor_unexpected_answer_text(kVendor, *response, "a GraphQL answer"));
    }
    return std::move(*data);
  } catch (const std::exception& error) {
    // Logged here and rethrown unchanged, so callers see the original exception type.
    log_error(std::string("NewRelic ") + operation + " error: " + error.what());
    throw;
  }
}

bool NewRelicGraphQlConnector::test_connection() {
  // Retries and their waits included, the test ends within its deadline.
  const ConnectionTestDeadline within_test(deadline_);
  const Json data = graphql("test_connection",
                            "query($accountId: Int!) { actor { account(id: $accountId) { name } } }",
                            {{"accountId", account_id_}});
  // A null or absent actor.account fails the test even when the call itself succeeded.
  if (member(data, {"actor", "account"}).is_null()) {
    throw ToolkitError("Failed to connect with NewRelic GQL API Server");
  }
  return true;
}

// account_id overrides the connector's account for this one query; without it the constructor's id
// is used.
Json NewRelicGraphQlConnector::execute_nrql_query(const std::string& nrql, std::optional<int64_t> account_id) {
  Json data = graphql("execute_nrql_query",
                            std::string("query($accountId: Int!, $nrql: Nrql!) { actor { account(id: $accountId) { "
                                        "nrql(query: $nrql) { ") +
                                kNrqlFields + " } } } }",
                            {{"accountId", account_id.value_or(account_id_)}, {"nrql", nrql}});
  // The nrql member is moved out of the local data rather than copied; null when any step is
  // missing.
  return taken_member(data, {"actor", "account", "nrql"});
}

NrqlAnswer NewRelicGraphQlConnector::read_nrql_query(const std::string& nrql, bool facets,
                                                     std::optional<int64_t> account_id) {
  // Failures here are logged under the same operation name execute_nrql_query uses.
  const char* operation = "execute_nrql_query";
  try {
    // Built here rather than through graphql so that the answer can be read by
    // vendor_items_or_whole; it is always a read, so it always gets three retries.
    http::Request request = http::Request::post(
        address_of("https://" + domain_, {"graphql"}, kVendor),
        http::Body::json({{"query", std::string("query($accountId: Int!, $nrql: Nrql!) { actor { account(id: "
                                                "$accountId) { nrql(query: $nrql) { ") +
                                        kNrqlFields + " } } } }"},
                          {"variables", {{"accountId", account_id.value_or(account_id_)}, {"nrql", nrql}}}}));
    request.headers = {{"Api-Key", api_key_}};
    request.total_timeout = kTimeout;
    request.retry.max_retries = 3;
    request.retry.on_connect_failure = true;
    if (deadline_) request = deadline_->bound(std::move(request));
    auto response = http::send(request);
    if (!response) throw ToolkitError(response.error().text);
    // Built now because *response is moved into vendor_items_or_whole below and cannot be quoted
    // afterwards.
    const std::string unexpected = vendor_unexpected_answer_text(kVendor, *response, "a GraphQL answer");
    // NRDB's facets (a faceted series) or the rows; the other copy of the
    // same points the answer holds is never parsed.
    const std::vector<std::string> at = {"data", "actor", "account", "nrql"};
    const auto under = [&at](std::initializer_list<const char*> names) {
      std::vector<std::string> path = at;
      path.insert(path.end(), names.begin(), names.end());
      return path;
    };
    std::vector<ItemsShape> shapes;
    // With facets asked, the faceted series is tried first; the results shape is always the last
    // one in shapes.
    if (facets) {
      shapes.push_back({under({"rawResponse", "facets"}), std::numeric_limits<std::size_t>::max(),
                        {under({"results"}), under({"rawResponse", "timeSeries"})}});
    }
    shapes.push_back({under({"results"}), std::numeric_limits<std::size_t>::max(), {under({"rawResponse"})}});
    std::size_t read = 0;
    NrqlAnswer answer;
    answer.items = vendor_items_or_whole(std::move(*response), kVendor, "a GraphQL answer", shapes, read, is_json_object);
    // True only when facets were asked and read comes back 0, the index of the facets shape in
    // shapes.
    answer.facets = facets && read == 0;
    // The errors and data checks run after the items were read, so a GraphQL error still fails the
    // call once the rows are in hand.
    const Json& rest = answer.items.rest();
    if (rest.contains("errors") && rest["errors"].is_array() && !rest["errors"].empty()) {
      throw ToolkitError("New Relic answered errors: " + error_messages(rest["errors"]));
    }
    if (!rest.contains("data") || !rest["data"].is_object()) throw ToolkitError(unexpected);
    // answer.nrql is null when the path is absent.
    answer.nrql = member(rest["data"], {"actor", "account", "nrql"});
    return answer;
  } catch (const std::exception& error) {
    log_error(std::string("NewRelic ") + operation + " error: " + error.what());
    throw;
  }
}

std::optional<int64_t> NewRelicGraphQlConnector::get_entity_account_id(const std::string& entity_guid) {
  const Json data = graphql("get_entity_account_id",
                            "query($guid: EntityGuid!) { actor { user { name } entity(guid: $guid) { accountId "
                            "alertSeverity domain entityType firstIndexedAt guid indexedAt lastReportingChangeAt name "
                            "permalink reporting type } } }",
                            {{"guid", entity_guid}});
  const Json account = member(data, {"actor", "entity", "accountId"});
  // A missing entity or a non-integer accountId gives nothing and a warning, with the GUID cut to
  // 200 characters.
  if (!account.is_number_integer()) {
    log_warning("No entity data found for GUID: " + cut_for_log(entity_guid, 200));
    return std::nullopt;
  }
  return account.get<int64_t>();
}

Json NewRelicGraphQlConnector::get_entity_details(const std::string& entity_guid) {
  const Json data = graphql("get_entity_details",
                            "query($guid: EntityGuid!) { actor { entity(guid: $guid) { name tags { key values } "
                            "type } } }",
                            {{"guid", entity_guid}});
  // Like the getters below, this returns null when any step of the path is absent.
  return member(data, {"actor", "entity"});
}

Json NewRelicGraphQlConnector::get_condition_details(const std::string& condition_id) {
  const Json data = graphql("get_condition_details",
                            "query($accountId: Int!, $id: ID!) { actor { account(id: $accountId) { alerts { "
                            "nrqlCondition(id: $id) { name nrql { query } policyId type description } } } } }",
                            {{"accountId", account_id_}, {"id", condition_id}});
  return member(data, {"actor", "account", "alerts", "nrqlCondition"});
}

Json NewRelicGraphQlConnector::get_policy_details(const std::string& policy_id) {
  const Json data = graphql("get_policy_details",
                            "query($accountId: Int!, $id: ID!) { actor { account(id: $accountId) { alerts { "
                            "policy(id: $id) { incidentPreference name } } } } }",
                            {{"accountId", account_id_}, {"id", policy_id}});
  return member(data, {"actor", "account", "alerts", "policy"});
}

Json NewRelicGraphQlConnector::get_issue_details(const std::string& issue_id) {
  // One id is sent as a one-element ids list; the returned issues object holds the list under
  // issues again.
  const Json data = graphql("get_issue_details",
                            "query($accountId: Int!, $ids: [ID!]) { actor { account(id: $accountId) { aiIssues { "
                            "issues(filter: {ids: $ids}) { issues { conditionFamilyId conditionName entityGuids "
                            "incidentIds } } } } } }",
                            {{"accountId", account_id_}, {"ids", Json::array({issue_id})}});
  return member(data, {"actor", "account", "aiIssues", "issues"});
}

Json NewRelicGraphQlConnector::get_incident_details(const std::string& incident_id) {
  const Json data = graphql("get_incident_details",
                            "query($accountId: Int!, $ids: [ID!]) { actor { account(id: $accountId) { aiIssues { "
                            "incidents(filter: {ids: $ids}) { incidents { description entityNames entityTypes "
                            "title } } } } } }",
                            {{"accountId", account_id_}, {"ids", Json::array({incident_id})}});
  return member(data, {"actor", "account", "aiIssues", "incidents"});
}

Json NewRelicGraphQlConnector::get_all_policies(const std::optional<std::string>& cursor) {
  // The returned object carries nextCursor and totalCount; passing nextCursor back asks for the
  // following page.
  const Json data = graphql("get_all_policies",
                            "query($accountId: Int!, $cursor: String) { actor { account(id: $accountId) { alerts { "
                            "policiesSearch(cursor: $cursor) { nextCursor policies { id incidentPreference name } "
                            "totalCount } } } } }",
                            {{"accountId", account_id_}, {"cursor", cursor_value(cursor)}});
  return member(data, {"actor", "account", "alerts", "policiesSearch"});
}

Json NewRelicGraphQlConnector::get_all_conditions(const std::optional<std::string>& cursor) {
  // Pages the same way as get_all_policies, with the full condition field set for each condition.
  const Json data = graphql("get_all_conditions",
                            std::string("query($accountId: Int!, $cursor: String) { actor { account(id: $accountId) "
                                        "{ alerts { nrqlConditionsSearch(cursor: $cursor) { nextCursor totalCount "
                                        "nrqlConditions { ") +
                                kConditionFields + " } } } } } }",
                            {{"accountId", account_id_}, {"cursor", cursor_value(cursor)}});
  return member(data, {"actor", "account", "alerts", "nrqlConditionsSearch"});
}

Json NewRelicGraphQlConnector::get_all_entities(const std::optional<std::string>& cursor,
                                                const std::vector<std::string>& types) {
  std::string search;
  for (const auto& type : types) {
    std::string quoted;
    for (const char c : type) {
      // Quotes and backslashes are escaped so a type cannot close its quoted literal: types
      // APPLICATION and O'x give type = 'APPLICATION' OR type = 'O\'x'.
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    search += (search.empty() ? "" : " OR ") + std::string("type = '") + quoted + "'";
  }
  const Json data = graphql("get_all_entities",
                            std::string("query($search: String, $cursor: String) { actor { accounts(scope: IN_REGION) "
                                        "{ id name } entitySearch(query: $search) { results(cursor: $cursor) { "
                                        "entities { ") +
                                kEntityFields +
                                " } nextCursor } types { count domain entityType type } } } }",
                            {{"search", search}, {"cursor", cursor_value(cursor)}});
  // entitySearch holds the page of entities with its nextCursor and the per-type counts.
  return member(data, {"actor", "entitySearch"});
}

Json NewRelicGraphQlConnector::get_all_dashboard_entities(const std::vector<std::string>& dashboard_entity_guids) {
  // Checked before any request: a list longer than kDashboardSlice throws, so larger lists must be
  // split before calling.
  if (dashboard_entity_guids.size() > kDashboardSlice) {
    throw ToolkitError("At most " + std::to_string(kDashboardSlice) + " dashboards are asked at once");
  }
  const Json data = graphql(
      "get_all_dashboard_entities",
      std::string("query($guids: [EntityGuid]!) { actor { entities(guids: $guids) { ... on DashboardEntity { "
                  "guid name domain entityType alertSeverity createdAt dashboardParentGuid description "
                  "firstIndexedAt indexedAt lastReportingChangeAt owner { userId email } pages { createdAt "
                  "description guid name owner { userId email } updatedAt ") +
          kWidgetFields + " } permalink permissions " + kVariableFields +
          " reporting type updatedAt tags { key values } } } } }",
      {{"guids", dashboard_entity_guids}});
  return member(data, {"actor", "entities"});
}

Json NewRelicGraphQlConnector::get_dashboard_variable_values(const std::string& dashboard_guid,
                                                             const std::optional<std::string>& variable_name) {
  const Json data = graphql("get_dashboard_variable_values",
                            std::string("query($guids: [EntityGuid]!) { actor { entities(guids: $guids) { ... on "
                                        "DashboardEntity { guid name ") +
                                kVariableFields + " } } } }",
                            {{"guids", Json::array({dashboard_guid})}});
  // Returned as is when nothing is found: dashboard_name null and variables an empty object, with
  // variable_name echoed when it was asked.
  Json result = {{"dashboard_guid", dashboard_guid}, {"dashboard_name", nullptr}, {"variables", Json::object()}};
  if (variable_name) result["variable_name"] = *variable_name;
  const Json entities = member(data, {"actor", "entities"});
  // A non-array entities member and an empty or non-object first entity differ only in the warning
  // text.
  if (!entities.is_array()) {
    log_warning("No result returned for dashboard GUID: " + cut_for_log(dashboard_guid, 200));
    return result;
  }
  if (entities.empty() || !entities[0].is_object()) {
    log_warning("No dashboard found with GUID: " + cut_for_log(dashboard_guid, 200));
    return result;
  }
  result["dashboard_name"] = entities[0].value("name", Json());
  // Only the first entity is read; its variables are narrowed to variable_name when one is given.
  result["variables"] = newrelic_dashboard_variables(entities[0], variable_name);
  return result;
}

Json NewRelicGraphQlConnector::create_varnek_webhook_destination(const std::string& token,
                                                                const std::string& backend_address) {
  http::Url handler;
  try {
    // Both checks throw inside the try, so they are logged like the call's own failures.
    if (token.empty()) throw ToolkitError("the webhook destination needs a token");
    auto base = http::Url::parse(trim(backend_address));
    if (!base || base->scheme() != "https" || base->host().empty()) {
      throw ToolkitError("the alert handler's address must be an https address");
    }
    std::string path = base->path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Only the base's scheme, host, port and path are kept; any query or fragment in it is
    // dropped.
    auto joined = http::Url::parse(base->scheme() + "://" + base->host() +
                                   (base->port().empty() ? "" : ":" + base->port()) + path +
                                   std::string(kAlertHandlerPath));
    if (!joined) throw ToolkitError("the alert handler's address must be an https address");
    handler = std::move(*joined);
  } catch (const std::exception& error) {
    log_error(std::string("NewRelic create_varnek_webhook_destination error: ") + error.what());
    throw;
  }
  // The token goes into the destination's auth and the handler address into its url property.
  const Json destination = {
      {"type", "WEBHOOK"},
      {"name", "Morvane"},
      {"auth", {{"type", "TOKEN"}, {"token", {{"token", token}}}}},
      {"properties",
       Json::array({{{"key", "url"}, {"value", handler.text()}, {"displayValue", ""}},
                    {{"key", "two_way_integration"}, {"value", "true"}}})}};
  // This document starts with mutation, so graphql sends it once, with no retries.
  const Json data =
      graphql("create_varnek_webhook_destination",
              "mutation($accountId: Int!, $destination: AiNotificationsDestinationInput!) { "
              "aiNotificationsCreateDestination(accountId: $accountId, destination: $destination) { "
              "destination { id name } } }",
              {{"accountId", account_id_}, {"destination", destination}});
  const Json created = member(data, {"aiNotificationsCreateDestination"});
  // An answer without a destination id is a failure, logged and thrown under the same operation
  // name graphql uses.
  if (member(created, {"destination", "id"}).is_null()) {
    const std::string failure = "New Relic created no webhook destination";
    log_error(std::string("NewRelic create_varnek_webhook_destination error: ") + failure);
    throw ToolkitError(failure);
  }
  return created;
}

Json NewRelicGraphQlConnector::get_entity_related_entities_details(const std::string& entity_guid) {
  const Json data = graphql(
      "get_entity_related_entities_details",
      std::string("query($guid: EntityGuid!) { actor { entity(guid: $guid) { entityType name goldenMetrics { "
                  "metrics { metricName query originalQueries { query selectorValue } } } goldenTags { tags { key } } "
                  "tags { key values } type relatedEntities(cursor: \"\") { results { type source { ") +
          kRelatedSideFields + " } target { " + kRelatedSideFields + " } } nextCursor } } } }",
      {{"guid", entity_guid}});
  return member(data, {"actor", "entity"});
}

Json NewRelicGraphQlConnector::query_newrelic_relationships(const std::string& entity_guid) {
  // Returns the whole data object, not a member picked from it.
  return graphql("query_newrelic_relationships",
                 "query($guid: EntityGuid!) { actor { entity(guid: $guid) { name relatedEntities { results { type "
                 "source { entity { guid name } } target { entity { guid name } } } } } } }",
                 {{"guid", entity_guid}});
}

// Builds a map from variable name to a summary. Variables without a non-empty string name are
// skipped, and with variable_name only that one is kept; a null title falls back to the name, and
// a null isMultiSelection or ignoreTimeRange to false.
Json newrelic_dashboard_variables(const Json& entity, const std::optional<std::string>& variable_name) {
  Json variables = Json::object();
  // A missing variables member reads as an empty list, and a non-array one is passed over by the
  // loop's guard.
  const Json list = entity.value("variables", Json::array());
  for (const auto& variable : list.is_array() ? list : Json::array()) {
    if (!variable.is_object() || !variable.contains("name") || !variable["name"].is_string()) continue;
    const std::string name = variable["name"];
    if (name.empty() || (variable_name && name != *variable_name)) continue;
    Json entry = {{"name", name},
                  {"title", variable.value("title", Json()).is_null() ? Json(name) : variable["title"]},
                  {"type", variable.value("type", Json())},
                  {"isMultiSelection", variable.value("isMultiSelection", Json()).is_null()
                                           ? Json(false)
                                           : variable["isMultiSelection"]},
                  {"replacementStrategy", variable.value("replacementStrategy", Json())},
                  {"ignoreTimeRange", member(variable, {"options", "ignoreTimeRange"}).is_null()
                                          ? Json(false)
                                          : member(variable, {"options", "ignoreTimeRange"})}};
    Json defaults = Json::array();
    const Json given = variable.value("defaultValues", Json::array());
    // Only string values are kept: one gives default_value as that string, two or more as a list,
    // and none leaves default_value out.
    for (const auto& value : given.is_array() ? given : Json::array()) {
      const Json text = member(value, {"value", "string"});
      if (text.is_string()) defaults.push_back(text);
    }
    if (defaults.size() == 1) entry["default_value"] = defaults[0];
    if (defaults.size() > 1) entry["default_value"] = defaults;
    const Json items = variable.value("items", Json::array());
    if (items.is_array() && !items.empty()) {
      Json kept = Json::array();
      // Non-object items are dropped; an empty or absent items list leaves the items key out.
      for (const auto& item : items) {
        if (item.is_object()) kept.push_back({{"title", item.value("title", Json())}, {"value", item.value("value", Json())}});
      }
      entry["items"] = kept;
    }
    const Json query = member(variable, {"nrqlQuery", "query"});
    // nrql_query is added only when the variable has a string query.
    if (query.is_string()) entry["nrql_query"] = query;
    // A name seen twice keeps the later variable's entry.
    variables[name] = entry;
  }
  return variables;
}

}  // namespace morvane::toolkit
