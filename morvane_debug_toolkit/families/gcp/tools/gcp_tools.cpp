// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/gcp/tools/gcp_tools.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "families/gcp/gcp_api_processor.h"
#include "families/gcp/gcm_source_manager.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::GcmSourceManager;
using toolkit::GcmTask;
using toolkit::TaskOutcome;
using toolkit::ToolkitError;

// The default and upper bound that ToolArgs applies to the log query's limit, which becomes the
// page size.
constexpr int64_t kGcpDefaultLimit = 100;
constexpr int64_t kGcpMaxLimit = 2000;

//! The tools' manager: the Google Cloud tasks of a project run on a GCM
//! connector built from the entry's two fields (the conversion knows no
//! "GCP" kind); alert policies come from the project's listings.
class GCPSourceManager {
 public:
  // Only a reference to the connection's connector is kept, so the manager must not outlive the
  // connection it was built from. The arguments are copied.
  GCPSourceManager(const toolkit::FamilyConnection& connection, const OrderedJson& args)
      : args_(args), connector_(connection.connector) {}

  // duration_or_iso_window reads duration, or start_time with end_time, from the arguments.
  // Otherwise the window is the hour ending now; for example, now = 10000 gives [6400, 10000).
  TimeRange window() const {
    if (auto range = duration_or_iso_window(args_)) return *range;
    TimeRange range;
    const int64_t now = now_epoch_seconds();
    range.set_time_geq(static_cast<uint64_t>(now - kSecondsPerHour));
    range.set_time_lt(static_cast<uint64_t>(now));
    return range;
  }

  // Executor is a pointer to a GcmSourceManager member function taking window, task and connector.
  // The window is computed on every call, so repeated runs without a given window each end at
  // their own "now".
  template <class Executor>
  TaskOutcome run(Executor executor, const GcmTask& task) const {
    return (manager_.*executor)(window(), task, &connector_);
  }

  // This path bypasses the GCM manager: it builds a GcpApiProcessor straight from the connector's
  // keys and lists the project's alert policies with the filter. A connector whose keys yield no
  // arguments throws, and the tool's guard reports that.
  OrderedJson list_alert_policies(const std::string& filter) const {
    auto arguments = toolkit::generate_credentials_dict(connector_.type(), connector_.keys());
    if (!arguments) throw ToolkitError("No processor arguments for the GCP connector");
    toolkit::GcpApiProcessor processor(arguments->value("project_id", ""), arguments->value("service_account_json", ""));
    return processor.monitoring_list_alert_policies(filter, true);
  }

 private:
  OrderedJson args_;
  const toolkit::Connector& connector_;
  GcmSourceManager manager_;
};

}  // namespace

// The echo holds only query, so the answer repeats it whether the call succeeds or fails.
// run_guarded_prefixed turns anything thrown inside into a failure answer carrying this prefix.
OrderedJson execute_gcp_mql_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = echo_of(args, {"query"});
  return run_guarded_prefixed("Error executing GCP MQL query: ", echo, [&] {
    // A missing query throws here, before any manager or request is built.
    const std::string query = required_text_arg(args, "query");
    GCPSourceManager manager(connection, args);
    GcmTask task;
    task.set_type(GcmTask::MQL_EXECUTION);
    task.mutable_mql_execution()->mutable_query()->set_value(query);
    return tool_success(shape_outcome(manager.run(&GcmSourceManager::execute_mql_execution, task)), echo);
  });
}

OrderedJson execute_gcp_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = echo_of(args, {"filter_query"});
  return run_guarded_prefixed("Error querying GCP logs: ", echo, [&] {
    const std::string filter = required_text_arg(args, "filter_query");
    // The limit must be a positive whole number no larger than 2000; when absent it is 100.
    const int64_t limit =
        ToolArgs(args).whole<int64_t>("limit", 1, kGcpMaxLimit, kGcpDefaultLimit, ToolArgWording::positive);
    GCPSourceManager manager(connection, args);
    GcmTask task;
    task.set_type(GcmTask::FILTER_LOG_EVENTS);
    auto* fields = task.mutable_filter_log_events();
    fields->mutable_filter_query()->set_value(filter);
    fields->mutable_page_size()->set_value(static_cast<uint64_t>(limit));
    const OrderedJson names = arg(args, "resource_names");
    // A resource_names value that is not an array is ignored. Within an array, entries that are
    // not non-empty strings are skipped, so an empty list means no resource names are sent.
    if (names.is_array()) {
      for (const auto& name : names) {
        if (name.is_string() && !name.get<std::string>().empty()) fields->add_resource_names(name.get<std::string>());
      }
    }
    return tool_success(shape_outcome(manager.run(&GcmSourceManager::execute_filter_log_events, task)), echo);
  });
}

OrderedJson execute_gcp_list_alert_policies(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  // There are no echo fields, so the answer carries only success with data, or the error.
  return run_guarded_prefixed("Error listing GCP alert policies: ", OrderedJson::object(), [&] {
    GCPSourceManager manager(connection, args);
    auto filter = text_arg(args, "filter_query");
    // An absent filter_query becomes the empty filter.
    return tool_success(manager.list_alert_policies(filter ? *filter : std::string()));
  });
}

OrderedJson execute_gcp_cloudrun_metrics(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = echo_of(args, {"service_name", "region"});
  return run_guarded_prefixed("Error fetching Cloud Run metrics: ", echo, [&] {
    const std::string service = required_text_arg(args, "service_name");
    const std::string region = required_text_arg(args, "region");
    GCPSourceManager manager(connection, args);
    std::vector<std::string> metrics;
    const OrderedJson wanted = arg(args, "metric_types");
    if (wanted.is_array()) {
      for (const auto& metric : wanted) {
        if (metric.is_string() && !metric.get<std::string>().empty()) metrics.push_back(metric.get<std::string>());
      }
    }
    // The empty name means "no metric": the loop then makes exactly one request, without
    // widget_name.
    if (metrics.empty()) metrics.emplace_back();  // no metric: the list of metrics
    OrderedJson data = OrderedJson::array();
    for (const auto& metric : metrics) {
      GcmTask task;
      task.set_type(GcmTask::CLOUD_RUN_SERVICE_DASHBOARD);
      auto* fields = task.mutable_cloud_run_service_dashboard();
      fields->mutable_service_name()->set_value(service);
      fields->mutable_region()->set_value(region);
      if (!metric.empty()) fields->mutable_widget_name()->set_value(metric);
      OrderedJson shaped = shape_outcome(manager.run(&GcmSourceManager::execute_cloud_run_service_dashboard, task));
      // A metric that could not be read is told as the failure it is.
      if (auto failure = failure_text_in(shaped, {"Authentication error accessing Google Cloud Run: "})) {
        return tool_failure(*failure, echo);
      }
      data.push_back(std::move(shaped));
    }
    // One result is returned unwrapped; several come back as an array in the requested order, so
    // two metric types give a two-element array.
    return tool_success(data.size() == 1 ? data[0] : data, echo);
  });
}

// Maps each tool name to its executor; the names match the keys in gcp_definitions.
FamilyToolRegistry gcp_tool_registry() {
  return {
      {"gcp.mql_query", execute_gcp_mql_query},
      {"gcp.log_query", execute_gcp_log_query},
      {"gcp.list_alert_policies", execute_gcp_list_alert_policies},
      {"gcp.cloudrun_metrics", execute_gcp_cloudrun_metrics},
  };
}

}  // namespace morvane::worker::tools
