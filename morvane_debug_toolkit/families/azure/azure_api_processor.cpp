/*
 * Wraps the Azure REST client in the listings, queries and AKS lookups the toolkit needs,
 * reshaping Azure's answers into plain JSON. Most listings run through two helpers. walk reads a
 * paged listing and, when it stops early, keeps what was read and records the unread part. logged
 * catches a failure, logs it, records its text and returns nothing. Callers read those records
 * with take_unread and take_failure, each of which clears what it returns. Log and metric queries
 * instead rethrow after logging. Metric answers are read during parsing by MetricsReader, which
 * keeps only each metric's first series of points.
 */
#include "families/azure/azure_api_processor.h"

#include <array>
#include <functional>
#include <utility>

#include "common/http/json_events.h"
#include "common/storage/base64.h"
#include "common/text.h"
#include "core/utils/auth/kubernetes_client.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// fetch_resources keeps only resources of these types. Each kept resource is asked for its metric
// definitions, so this list also bounds how many extra calls a listing makes.
constexpr std::array<std::string_view, 8> kMetricResourceTypes = {
    "Microsoft.Compute/virtualMachines",     "Microsoft.ContainerService/managedClusters",
    "Microsoft.Network/loadBalancers",       "Microsoft.Network/applicationGateways",
    "Microsoft.Storage/storageAccounts",     "Microsoft.Sql/servers/databases",
    "Microsoft.Web/sites",                   "Microsoft.Insights/components",
};

// Returns a member or null. A non-object or a missing name gives null instead of throwing, so
// nested lookups such as member(member(x, "sku"), "name") never throw on any shape.
Json member(const Json& object, const char* name) {
  if (!object.is_object()) return Json();
  const auto found = object.find(name);
  return found != object.end() ? *found : Json();
}

// Flattens a workspace into snake_case fields, lifting customerId, provisioningState, the sku's
// name and retentionInDays out of properties; any missing part comes out null.
Json transform_workspace(const Json& workspace) {
  const Json properties = member(workspace, "properties");
  return {{"id", member(workspace, "id")},
          {"name", member(workspace, "name")},
          {"location", member(workspace, "location")},
          {"customer_id", member(properties, "customerId")},
          {"provisioning_state", member(properties, "provisioningState")},
          {"sku", member(member(properties, "sku"), "name")},
          {"retention_in_days", member(properties, "retentionInDays")},
          {"tags", member(workspace, "tags")}};
}

// Does the same for an AKS cluster; the agent pool and network profiles pass through unchanged.
Json transform_aks_cluster(const Json& cluster) {
  const Json properties = member(cluster, "properties");
  return {{"id", member(cluster, "id")},
          {"name", member(cluster, "name")},
          {"location", member(cluster, "location")},
          {"kubernetes_version", member(properties, "kubernetesVersion")},
          {"provisioning_state", member(properties, "provisioningState")},
          {"fqdn", member(properties, "fqdn")},
          {"agent_pool_profiles", member(properties, "agentPoolProfiles")},
          {"network_profile", member(properties, "networkProfile")},
          {"tags", member(cluster, "tags")}};
}

}  // namespace

//! Runs a listing; a failure is logged as "Failed to <action>: …" and gives
//! nothing.
template <class Call>
auto AzureApiProcessor::logged(const std::string& action, Call&& call) -> std::optional<decltype(call())> {
  // nullopt means failure; failure_ then holds the error's text until take_failure.
  try {
    return call();
  } catch (const AzureAPIError& error) {
    // The two handlers differ only in wording, and each overwrites any failure text not yet taken.
    log_error("Failed to " + action + ": " + error.what());
    failure_ = error.what();
  } catch (const std::exception& error) {
    log_error("Failed to " + action + " with error: " + error.what());
    failure_ = error.what();
  }
  return std::nullopt;
}

// Builds Azure's ISO 8601 duration in the largest whole unit, dropping any remainder: 45 gives
// PT45S, 90 gives PT1M, 300 gives PT5M and 5400 gives PT1H.
std::string azure_iso_interval(int64_t seconds) {
  if (seconds < 60) return "PT" + std::to_string(seconds) + "S";
  if (seconds < 3600) return "PT" + std::to_string(seconds / 60) + "M";
  return "PT" + std::to_string(seconds / 3600) + "H";
}

AzureApiProcessor::AzureApiProcessor(const std::string& subscription_id, const std::string& tenant_id,
                                     const std::string& client_id, const std::string& client_secret,
                                     AzureEndpoints endpoints, AzureRESTClient::Clock clock)
    : client_(subscription_id, tenant_id, client_id, client_secret, AzureRESTClient::kDefaultTimeout,
              std::move(endpoints), std::move(clock)) {
  // The client is built before this check, but the processor is refused when the client id, the
  // secret or the tenant is empty; the subscription id is not checked.
  if (client_id.empty() || client_secret.empty() || tenant_id.empty()) {
    throw ToolkitError("Azure Connection Error:: Missing client_id, client_secret, or tenant_id");
  }
}

bool AzureApiProcessor::test_connection() {
  // A refusal, a page or an unreachable service is told with its own words;
  // "No Workspaces Found" only when Azure itself lists none. A user waits on
  // this answer: the sign-in and every page share one deadline, so that a
  // silent service costs it once.
  client_.set_deadline(CallDeadline(kConnectionTestDeadline));
  // Clears the deadline on every way out, by return or by throw, so later calls on this processor
  // run without it.
  struct Restore {
    AzureRESTClient& client;
    ~Restore() { client.set_deadline(std::nullopt); }
  } restore{client_};
  try {
    if (client_.list_workspaces().empty()) throw ToolkitError("Azure Connection Error:: No Workspaces Found");
  } catch (const AzureListingCut&) {
    return true;  // the first page listed workspaces
  } catch (const AzureAuthError& error) {
    // The sign-in did not pass, so the message says the workspace listing was never reached.
    throw ToolkitError(std::string("Azure Connection Error:: ") + error.what() +
                       "; the workspace listing was not checked");
  } catch (const AzureAPIError& error) {
    throw ToolkitError(std::string("Azure Connection Error:: ") + error.what());
  }
  return true;
}

// Returns the whole listing or, on a cut, the items gathered so far. The cut's unread description
// replaces any earlier one.
std::vector<Json> AzureApiProcessor::walk(const std::function<std::vector<Json>()>& list) {
  try {
    return list();
  } catch (const AzureListingCut& cut) {
    log_error(std::string("An Azure listing stopped before its end: ") + cut.what());
    unread_ = cut.unread();
    return cut.gathered;
  }
}

// Hands back the unread description and clears it, so each cut is reported once.
std::string AzureApiProcessor::take_unread() { return std::exchange(unread_, std::string()); }

// Does the same for the last failure text recorded by logged.
std::string AzureApiProcessor::take_failure() { return std::exchange(failure_, std::string()); }

AzureApiProcessor::Listing AzureApiProcessor::fetch_workspaces() {
  return logged("fetch workspaces", [&] {
    std::vector<Json> workspaces;
    // Each workspace is reshaped; a cut listing gives only the part that was read.
    for (const auto& workspace : walk([&] { return client_.list_workspaces(); })) workspaces.push_back(transform_workspace(workspace));
    return workspaces;
  });
}

AzureApiProcessor::Listing AzureApiProcessor::fetch_resources() {
  return logged("fetch resources", [&] {
    std::vector<Json> resources;
    for (auto& resource : walk([&] { return client_.list_resources(); })) {
      // A resource without a type gives the empty string, which matches none of the wanted types.
      const std::string type = resource.value("type", "");
      bool wanted = false;
      for (const auto known : kMetricResourceTypes) wanted = wanted || type == known;
      if (!wanted) continue;
      const std::string id = resource.value("id", "");
      Json names = Json::array();
      // A failure fetching one resource's metric definitions only logs a warning and gives that
      // resource an empty list; the listing carries on.
      try {
        for (const auto& definition : client_.monitor_list_metric_definitions(id)) {
          const Json name = member(member(definition, "name"), "value");
          // Definitions without a text name.value are skipped.
          if (name.is_string()) names.push_back(name);
        }
      } catch (const std::exception& error) {
        log_warning("Failed to fetch metrics for resource " + id + ": " + error.what());
        names = Json::array();
      }
      // Written even when empty, so every kept resource has available_metrics.metric_names.
      resource["available_metrics"] = {{"metric_names", names}};
      resources.push_back(std::move(resource));
    }
    return resources;
  });
}

AzureApiProcessor::LogTable AzureApiProcessor::query_log_analytics(const std::string& workspace_id,
                                                                   const std::string& query, int64_t start,
                                                                   int64_t end, std::size_t most_rows) {
  try {
    // Azure's timespan form, start/end, built from the two formatted times.
    const std::string timespan = format_to_github_timestamp(start) + "/" + format_to_github_timestamp(end);
    LogTable table;
    // The client reads at most most_rows rows; rest() holds the rest of the answer beside those
    // rows.
    table.rows = client_.query_log_analytics(workspace_id, query, timespan, most_rows);
    const Json& answer = table.rows.rest();
    // An error beside the tables (PartialError: some of the query failed)
    // is the query's failure in Azure's words: the rows would be taken for
    // the whole answer.
    if (const Json error = member(answer, "error"); error.is_object()) {
      const Json details = member(error, "details");
      const Json first_detail = details.is_array() && !details.empty() ? details[0] : Json();
      std::string words;
      for (const Json* part : {&error, &first_detail}) {
        for (const char* name : {"code", "message"}) {
          const Json said = member(*part, name);
          if (said.is_string() && !said.get<std::string>().empty()) {
            words += (words.empty() ? "" : ": ") + said.get<std::string>();
          }
        }
      }
      // Reported with status 200 because the HTTP call itself succeeded; the words are cut to 2000
      // characters.
      throw AzureAPIError(200, "Azure answered the query with an error" +
                                   (words.empty() ? std::string() : ": " + cut_for_log(words, 2000)));
    }
    const Json tables = member(answer, "tables");
    // The service's own empty answer is a table without rows; anything else
    // is a failure, never "no data". The rows read in place stand as an
    // empty list in the answer's rest.
    if (!tables.is_array() ||
        (!tables.empty() && (!member(tables[0], "columns").is_array() || !member(tables[0], "rows").is_array()))) {
      throw AzureAPIError(200, "Azure answered with JSON that is not a query result: " + cut_for_log(answer.dump(), 200));
    }
    if (!tables.empty()) {
      for (const auto& column : member(tables[0], "columns")) {
        // A column that is not an object keeps its place with an empty name, so the names stay
        // aligned with row positions.
        table.columns.push_back(column.is_object() ? column.value("name", "") : std::string());
      }
    }
    return table;
  } catch (const std::exception& error) {
    // Logged and rethrown: unlike the listings, query failures reach the caller as exceptions.
    log_error(std::string("Failed to query log analytics: ") + error.what());
    throw;
  }
}

namespace {

// Reads a metrics answer as it is parsed, keeping each metric's points of
// its first series and nothing else of the answer:
//   {"value": [{"name": {"value": N}, "timeseries": [{"data": [{"timeStamp": T, <field>: V}, ...]}, ...]}, ...], ...}
// Members named twice count as the JSON library reads them: the last.
class MetricsReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  using Points = AzureApiProcessor::MetricPoints;

  // field_ is the member of each point read as its value, for example average.
  explicit MetricsReader(std::string field) : field_(std::move(field)) {}

  // Each scalar event calls place() exactly once, because that call advances a list's element
  // count; skipping it would shift every later index in the list.
  bool null() {
    // While a list-shaped point is being captured, every event goes to the builder instead.
    if (capture_) return capture_->null();
    return scalar_at(place(), Json(nullptr));
  }
  bool boolean(bool value) {
    if (capture_) return capture_->boolean(value);
    return scalar_at(place(), Json(value));
  }
  bool number_integer(number_integer_t value) {
    if (capture_) return capture_->number_integer(value);
    return number(static_cast<double>(value), Json(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (capture_) return capture_->number_unsigned(value);
    return number(static_cast<double>(value), Json(value));
  }
  bool number_float(number_float_t value, const string_t& text) {
    if (capture_) return capture_->number_float(value, text);
    return number(value, Json(value));
  }
  bool string(string_t& value) {
    if (capture_) return capture_->string(value);
    const Role at = place();
    if (at == Role::name_value) {
      metric_name_ = value;
    } else if (at == Role::point_time) {
      std::string cause;
      // Gives seconds since the epoch times 1000, that is, milliseconds. A timestamp without a
      // zone is read as UTC, and one that does not parse gives 0.
      point_time_ = parse_iso8601(value, IsoNoZone::utc, cause).value_or(0) * 1000;
    } else {
      // Any other string, including one where a point value was due, goes through scalar_at, which
      // resets that slot, so a text point value reads as 0.
      return scalar_at(at, Json(std::move(value)));
    }
    return true;
  }
  bool binary(binary_t& value) {
    if (capture_) return capture_->binary(value);
    return scalar_at(place(), Json::binary(value));
  }

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (capture_) return capture_->key(name);
    // Sets the member whose value comes next; place() reads it.
    frames_.back().key = std::move(name);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    // Rethrows the parser's own exception instead of returning false.
    throw error;
  }

  // Stays false unless the root is an object.
  bool answer_is_object() const { return root_is_object_; }
  //! Whether the answer's `value` is a list (the last `value` named).
  bool lists_metrics() const { return value_is_list_; }
  std::map<std::string, Points> take() { return std::move(metrics_); }

 private:
  // Where a value stands in the answer.
  enum class Role {
    // other marks anything read but ignored. Every child of other is also other, because place()
    // has no case for it.
    root, metrics, metric, name, name_value, series_list, first_series, data, point, point_time, point_value, other,
  };
  struct Frame {
    Role role;
    bool object;
    std::string key;       // the member being read (an object's)
    std::size_t items = 0;  // the elements begun (a list's)
  };

  // The role of the value that begins now, from its container and member.
  Role place() {
    // No container is open, so the value beginning now is the whole answer.
    if (frames_.empty()) return Role::root;
    Frame& frame = frames_.back();
    // An object's members all get index 0, which only the series list uses.
    const std::size_t index = frame.object ? 0 : frame.items++;
    switch (frame.role) {
      case Role::root:
        return frame.key == "value" ? Role::metrics : Role::other;
      case Role::metrics:
        return Role::metric;
      case Role::metric:
        if (frame.key == "name") return Role::name;
        return frame.key == "timeseries" ? Role::series_list : Role::other;
      case Role::name:
        return frame.key == "value" ? Role::name_value : Role::other;
      case Role::series_list:
        // Only the first series in timeseries is read; later ones are ignored.
        return index == 0 ? Role::first_series : Role::other;
      case Role::first_series:
        return frame.key == "data" ? Role::data : Role::other;
      case Role::data:
        return Role::point;
      case Role::point:
        if (frame.key == "timeStamp") return Role::point_time;
        // A point member whose name matches field_ is the point's value. For example, with field
        // average, {"timeStamp": T, "average": 3.5} gives (T in milliseconds, 3.5).
        return frame.key == field_ ? Role::point_value : Role::other;
      default:
        return Role::other;
    }
  }

  // A member's value begins: what it replaces is let go, as when a member
  // is named twice.
  void begin(Role at, bool container, bool object) {
    // A repeated member resets what the earlier one left; for example, a second "value" empties
    // the metrics read so far. This matches the JSON library, where the last one wins.
    switch (at) {
      case Role::metrics:
        metrics_.clear();
        // value_is_list_ follows the last value member, so a later scalar value sets it false.
        value_is_list_ = container && !object;
        break;
      case Role::name:
      case Role::name_value:
        metric_name_ = "Unknown";
        break;
      case Role::series_list:
        series_listed_ = false;
        points_.clear();
        break;
      case Role::first_series:
        // Set as soon as the first series begins, whatever its shape. So a metric whose timeseries
        // has at least one element is kept even when it has no points.
        series_listed_ = true;
        points_.clear();
        break;
      case Role::data:
        points_.clear();
        break;
      case Role::point_time:
        point_time_ = 0;
        break;
      case Role::point_value:
        point_value_ = 0.0;
        break;
      default:
        break;
    }
  }

  // Only point values take numbers; a number anywhere else is handled like any other scalar.
  bool number(double value, Json as_json) {
    const Role at = place();
    if (at == Role::point_value) {
      point_value_ = value;
      return true;
    }
    return scalar_at(at, std::move(as_json));
  }

  bool scalar_at(Role at, Json value) {
    // A scalar root is not refused here: answer_is_object() stays false and the caller refuses it.
    if (at == Role::root) return true;  // not an object: told by the caller
    begin(at, false, false);
    // A point that is a scalar adds no entry, only a warning.
    if (at == Role::point) log_warning("Unexpected metric data format: " + value.dump());
    return true;
  }

  bool open(bool object) {
    // The open containers plus the captured point's depth are kept under kMaxJsonDepth; a deeper
    // answer throws JsonTooDeep.
    if (frames_.size() + capture_depth_ >= static_cast<std::size_t>(kMaxJsonDepth)) throw JsonTooDeep(kMaxJsonDepth);
    if (capture_) {
      ++capture_depth_;
      return object ? capture_->start_object(0) : capture_->start_array(0);
    }
    const Role at = place();
    if (at == Role::root) root_is_object_ = object;
    begin(at, true, object);
    Role role = at;
    // A container where a scalar or an object was due is passed over; a
    // list where a point was due is built, to be logged as it was.
    if (at == Role::point && !object) {
      captured_ = Json();
      capture_.emplace(captured_, kMaxJsonDepth, no_observer_);
      capture_depth_ = 1;
      return capture_->start_array(0);
    }
    // Roots, metrics, names, first series and points must be objects, and metrics lists, series
    // lists and data must be lists. A container of the wrong kind gets a frame of role other, so
    // everything inside it is skipped.
    if ((at == Role::root || at == Role::metric || at == Role::name || at == Role::first_series ||
         at == Role::point) != object ||
        ((at == Role::metrics || at == Role::series_list || at == Role::data) == object)) {
      role = Role::other;
    }
    // Each metric object starts with a fresh name, series flag and points, so nothing carries over
    // from the previous metric.
    if (at == Role::metric && object) {
      metric_name_ = "Unknown";
      series_listed_ = false;
      points_.clear();
    }
    // A point missing timeStamp or the value member keeps 0 for it.
    if (at == Role::point && object) {
      point_time_ = 0;
      point_value_ = 0.0;
    }
    frames_.push_back({role, object, {}, 0});
    return true;
  }

  bool close() {
    if (capture_) {
      --capture_depth_;
      // The depth falls with each close; at zero the captured list is complete, so it is logged
      // and dropped.
      capture_->end_array();  // the builder closes objects and lists alike
      if (capture_depth_ == 0) {
        capture_.reset();
        log_warning("Unexpected metric data format: " + captured_.dump());
        captured_ = Json();
      }
      return true;
    }
    const Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.role == Role::point) {
      // Each closing point object adds its time and value, in answer order.
      points_.emplace_back(point_time_, point_value_);
    } else if (frame.role == Role::metric && series_listed_) {
      // A closing metric is stored under its name only if a first series began. A later metric
      // with the same name replaces it, and a metric without a name.value is stored as Unknown.
      metrics_[metric_name_] = std::move(points_);
      points_ = Points();
    }
    return true;
  }

  std::string field_;
  std::vector<Frame> frames_;
  bool root_is_object_ = false;
  bool value_is_list_ = false;
  std::map<std::string, Points> metrics_;
  std::string metric_name_ = "Unknown";
  bool series_listed_ = false;
  Points points_;
  int64_t point_time_ = 0;
  double point_value_ = 0.0;
  // A point that is a list, built to be logged.
  const JsonParseObserver<Json> no_observer_;
  Json captured_;
  std::optional<BoundedJsonBuilder<Json>> capture_;
  std::size_t capture_depth_ = 0;
};

}  // namespace

std::map<std::string, AzureApiProcessor::MetricPoints> AzureApiProcessor::query_metrics(
    const std::string& resource_id, int64_t start, int64_t end, const std::string& metric_names,
    const std::string& aggregation, int64_t granularity_seconds) {
  try {
    std::vector<std::string> names;
    std::string_view rest(metric_names);
    // Splits the comma list and trims each name; for example, " CPU , ,Disk" gives CPU and Disk.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = trim(rest.substr(0, comma));
      if (!name.empty()) names.emplace_back(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // When no usable name is given, Percentage CPU is asked for.
    if (names.empty()) names.emplace_back("Percentage CPU");
    http::Response answer = client_.monitor_query_metrics_answer(resource_id, names, format_to_github_timestamp(start),
                                                                 format_to_github_timestamp(end), aggregation,
                                                                 azure_iso_interval(granularity_seconds));
    // Point members are lowercase aggregation names; for example, Average reads each point's
    // average.
    MetricsReader reader(aggregation == "Total" ? "total" : ascii_lower(aggregation));
    // The body is fed to the reader during parsing, without building the whole tree.
    const auto read = http::read_json(answer.body, reader);
    if (!read) throw AzureRESTClient::not_json_failure(answer, read.error());
    // A valid JSON body that is not an object fails as non-JSON, with no further words.
    if (!reader.answer_is_object()) throw AzureRESTClient::not_json_failure(answer, "");
    if (!reader.lists_metrics()) {
      // A small tree of an answer that failed, for its words.
      std::string words = cut_for_log(answer.body, 200);
      // Only bodies up to 64 KiB are parsed whole to give a tidy excerpt; larger ones give their
      // first 200 characters as they are.
      if (answer.body.size() <= 64 * 1024) {
        if (auto whole = http::parse_json(answer.body)) words = cut_for_log(whole->dump(), 200);
      }
      throw AzureAPIError(200, "Azure answered with JSON that is not a list of metrics: " + words);
    }
    // Frees the body's memory before the map is returned.
    std::string().swap(answer.body);
    return reader.take();
  } catch (const std::exception& error) {
    log_error(std::string("Failed to query metrics: ") + error.what());
    throw;
  }
}

AzureApiProcessor::Listing AzureApiProcessor::aks_list_clusters() {
  return logged("list AKS clusters", [&] {
    std::vector<Json> clusters;
    // Each cluster is reshaped; a cut listing gives only the part that was read.
    for (const auto& cluster : walk([&] { return client_.aks_list_clusters(); })) clusters.push_back(transform_aks_cluster(cluster));
    return clusters;
  });
}

std::optional<Json> AzureApiProcessor::aks_get_cluster(const std::string& resource_group, const std::string& cluster) {
  // Fetches one cluster and reshapes it. A failure gives nullopt and leaves its text for
  // take_failure.
  return logged("get AKS cluster", [&] { return transform_aks_cluster(client_.aks_get_cluster(resource_group, cluster)); });
}

std::optional<std::string> AzureApiProcessor::aks_get_credentials(const std::string& resource_group,
                                                                  const std::string& cluster) {
  return logged("get AKS credentials", [&] {
    // Only the first kubeconfig is used, and its value must be base64 text.
    const Json kubeconfigs = member(client_.aks_get_admin_credentials(resource_group, cluster), "kubeconfigs");
    if (!kubeconfigs.is_array() || kubeconfigs.empty() || !member(kubeconfigs[0], "value").is_string()) {
      throw ToolkitError("the answer holds no kubeconfig");
    }
    auto decoded = base64_decode(kubeconfigs[0]["value"].get<std::string>());
    if (!decoded) throw ToolkitError("the kubeconfig is not base64");
    return std::move(*decoded);
  });
}

void AzureApiProcessor::aks_walk_objects(const std::string& resource_group, const std::string& cluster,
                                         const std::string& namespace_name, const std::vector<std::string>& api,
                                         const std::string& resource, extractors::WalkBound& walk,
                                         const std::function<void(Json&&)>& keep) {
  const auto kubeconfig = aks_get_credentials(resource_group, cluster);
  // logged recorded the failure text inside aks_get_credentials; it is taken into the message
  // here.
  if (!kubeconfig) throw ToolkitError("the cluster's admin kubeconfig could not be had: " + take_failure());
  auto credentials = auth::credentials_from_kubeconfig(*kubeconfig);
  if (!credentials) throw ToolkitError("Error creating K8s client: " + credentials.error());
  // For example, api {apis, apps, v1}, namespace default and resource deployments give
  // apis/apps/v1/namespaces/default/deployments. An empty namespace leaves out the namespace
  // segment.
  std::vector<std::string> path = api;
  if (!namespace_name.empty()) {
    path.push_back("namespaces");
    path.push_back(namespace_name);
  }
  path.push_back(resource);
  // A fresh client per call, built from the kubeconfig's credentials. Each object is handed to
  // keep, and walk bounds how much is read.
  auth::KubernetesRestClient(std::move(*credentials)).walk(path, walk, keep);
}

AzureApiProcessor::Listing AzureApiProcessor::aks_objects(const std::string& resource_group, const std::string& cluster,
                                                          const std::string& namespace_name,
                                                          const std::vector<std::string>& api,
                                                          const std::string& resource, const std::string& action) {
  return logged(action, [&] {
    // The bound is the client's page cap times its page size.
    extractors::WalkBound walk(resource, static_cast<size_t>(auth::KubernetesRestClient::kMaxPages) *
                                             auth::KubernetesRestClient::kPageLimit);
    std::vector<Json> items;
    aks_walk_objects(resource_group, cluster, namespace_name, api, resource, walk,
                     [&](Json&& item) { items.push_back(std::move(item)); });
    return items;
  });
}

AzureApiProcessor::Listing AzureApiProcessor::aks_list_namespaces(const std::string& resource_group,
                                                                  const std::string& cluster) {
  // Namespaces are cluster-wide, so no namespace is given.
  return aks_objects(resource_group, cluster, {}, {"api", "v1"}, "namespaces", "list AKS namespaces");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_deployments(const std::string& rg, const std::string& cluster,
                                                                   const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"apis", "apps", "v1"}, "deployments", "list AKS deployments");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_services(const std::string& rg, const std::string& cluster,
                                                                const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"api", "v1"}, "services", "list AKS services");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_ingresses(const std::string& rg, const std::string& cluster,
                                                                 const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"apis", "networking.k8s.io", "v1"}, "ingresses", "list AKS ingresses");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_hpas(const std::string& rg, const std::string& cluster,
                                                            const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"apis", "autoscaling", "v1"}, "horizontalpodautoscalers", "list AKS HPAs");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_statefulsets(const std::string& rg, const std::string& cluster,
                                                                    const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"apis", "apps", "v1"}, "statefulsets", "list AKS statefulsets");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_replicasets(const std::string& rg, const std::string& cluster,
                                                                   const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"apis", "apps", "v1"}, "replicasets", "list AKS replicasets");
}
AzureApiProcessor::Listing AzureApiProcessor::aks_list_network_policies(const std::string& rg,
                                                                        const std::string& cluster,
                                                                        const std::string& ns) {
  return aks_objects(rg, cluster, ns, {"apis", "networking.k8s.io", "v1"}, "networkpolicies",
                     "list AKS network policies");
}

AzureApiProcessor::Listing AzureApiProcessor::filtered(const std::string& action, const std::string& resource_group,
                                                       std::vector<Json> (AzureRESTClient::*list)()) {
  return logged(action, [&] {
    std::vector<Json> items = walk([&] { return (client_.*list)(); });
    // With an empty resource group, the whole listing is returned.
    if (resource_group.empty()) return items;
    // Matches the id's path segment with case as given. For example, rg prod keeps ids containing
    // /resourceGroups/prod/ but not /resourceGroups/prod-eu/.
    const std::string marker = "/resourceGroups/" + resource_group + "/";
    std::vector<Json> kept;
    for (auto& item : items) {
      if (item.value("id", "").find(marker) != std::string::npos) kept.push_back(std::move(item));
    }
    return kept;
  });
}

AzureApiProcessor::Listing AzureApiProcessor::compute_list_vms(const std::string& rg) {
  return filtered("list VMs", rg, &AzureRESTClient::compute_list_vms);
}
AzureApiProcessor::Listing AzureApiProcessor::compute_list_vmss(const std::string& rg) {
  return filtered("list VM scale sets", rg, &AzureRESTClient::compute_list_vmss);
}
AzureApiProcessor::Listing AzureApiProcessor::storage_list_accounts(const std::string& rg) {
  return filtered("list storage accounts", rg, &AzureRESTClient::storage_list_accounts);
}
AzureApiProcessor::Listing AzureApiProcessor::sql_list_servers(const std::string& rg) {
  return filtered("list SQL servers", rg, &AzureRESTClient::sql_list_servers);
}
AzureApiProcessor::Listing AzureApiProcessor::cosmos_list_accounts(const std::string& rg) {
  return filtered("list Cosmos DB accounts", rg, &AzureRESTClient::cosmos_list_accounts);
}
AzureApiProcessor::Listing AzureApiProcessor::monitor_list_metric_alerts(const std::string& rg) {
  return filtered("list metric alerts", rg, &AzureRESTClient::monitor_list_metric_alerts);
}
AzureApiProcessor::Listing AzureApiProcessor::monitor_list_action_groups(const std::string& rg) {
  return filtered("list action groups", rg, &AzureRESTClient::monitor_list_action_groups);
}
AzureApiProcessor::Listing AzureApiProcessor::postgres_flexible_list_servers(const std::string& rg) {
  return filtered("list PostgreSQL flexible servers", rg, &AzureRESTClient::postgres_flexible_list_servers);
}
AzureApiProcessor::Listing AzureApiProcessor::redis_list_caches(const std::string& rg) {
  return filtered("list Redis caches", rg, &AzureRESTClient::redis_list_caches);
}
AzureApiProcessor::Listing AzureApiProcessor::storage_list_blob_containers(const std::string& rg,
                                                                           const std::string& account) {
  // This listing is not reshaped: the items are Azure's own.
  return logged("list blob containers",
                [&] { return walk([&] { return client_.storage_list_blob_containers(rg, account); }); });
}
AzureApiProcessor::Listing AzureApiProcessor::sql_list_databases(const std::string& rg, const std::string& server) {
  return logged("list SQL databases", [&] { return walk([&] { return client_.sql_list_databases(rg, server); }); });
}
AzureApiProcessor::Listing AzureApiProcessor::postgres_flexible_list_databases(const std::string& rg,
                                                                               const std::string& server) {
  return logged("list PostgreSQL flexible databases",
                [&] { return walk([&] { return client_.postgres_flexible_list_databases(rg, server); }); });
}
AzureApiProcessor::Listing AzureApiProcessor::list_resource_groups() {
  return logged("list resource groups", [&] { return walk([&] { return client_.list_resource_groups(); }); });
}

std::optional<Json> AzureApiProcessor::compute_get_vm_instance_view(const std::string&, const std::string&) {
  log_warning("compute_get_vm_instance_view not implemented in REST API version");
  return std::nullopt;
}

}  // namespace morvane::toolkit
