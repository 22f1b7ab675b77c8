/*
 * Exposes Jira Cloud to the playbook framework. The constructor registers six ticket tasks with
 * their form fields, plus the connection form. Each execute_ method runs through guarded, which
 * builds a fresh processor from the connector's credentials, runs the task body and turns any
 * failure into one prefixed error. Missing required task fields get a text result instead of an
 * error. Ticket creation first matches the requested issue type against the project's own types
 * through choose_jira_issue_type.
 */
#include "families/jira/jira_source_manager.h"

#include <algorithm>
#include <functional>

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/jira/jira_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::JIRA_CLOUD;

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // Names are joined with ", " in order, and an empty list gives an empty string.
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::unique_ptr<JiraApiProcessor> processor_for(const Connector& connector) {
  try {
    if (connector.keys().empty()) {
      throw ToolkitError("JiraSourceManager.get_connector_processor:: Invalid JIRA connector: Missing required "
                         "credentials");
    }
    auto arguments = generate_credentials_dict(connector.type(), connector.keys());
    if (!arguments) throw ToolkitError("No processor arguments for the JIRA connector");
    std::vector<std::string> missing;
    // All three credentials are checked, so one error lists every empty one, e.g. "Missing
    // required JIRA credentials: jira_domain, jira_email".
    for (const char* name : {"jira_cloud_api_key", "jira_domain", "jira_email"}) {
      if (arguments->value(name, "").empty()) missing.emplace_back(name);
    }
    if (!missing.empty()) {
      throw ToolkitError("JiraSourceManager.get_connector_processor:: Missing required JIRA credentials: " +
                         joined(missing));
    }
    // The processor constructor may still throw, for a domain that is not a site name. That error
    // is logged below too.
    return std::make_unique<JiraApiProcessor>(arguments->value("jira_cloud_api_key", ""),
                                              arguments->value("jira_domain", ""), arguments->value("jira_email", ""));
  } catch (const std::exception& error) {
    // Every failure is logged here and rethrown unchanged, so callers add their own context.
    log_error(std::string("Error creating JIRA processor: ") + error.what());
    throw;
  }
}

TaskOutcome answer(const Json& body) {
  ApiResponseSpec spec;
  spec.response_body = body;
  // Every task answer is a single API-response result for the Jira Cloud source.
  return TaskOutcome::one(api_response_result(kSource, spec));
}

TaskOutcome text(std::string_view output) { return TaskOutcome::one(text_result(kSource, output)); }

//! "Missing required fields: a, b" for the named fields that are empty.
std::optional<std::string> missing_fields(const std::vector<std::pair<const char*, std::string>>& fields) {
  std::vector<std::string> missing;
  for (const auto& [name, value] : fields) {
    if (value.empty()) missing.emplace_back(name);
  }
  if (missing.empty()) return std::nullopt;
  return "Missing required fields: " + joined(missing);
}

//! Runs a task's body; a failure fails the task with "Exception occurred
//! while <doing>: <cause>", the cause naming the vendor's status and words.
TaskOutcome guarded(const Connector* connector, const std::string& doing,
                    const std::function<TaskOutcome(JiraApiProcessor&)>& body) {
  // A null connector throws before the try, so its error is not wrapped with the task's wording.
  if (connector == nullptr) {
    log_error("No JIRA source found");
    throw ToolkitError("No JIRA source found");
  }
  try {
    // A processor is built for each task call and dies with it, so nothing is shared between
    // tasks.
    auto processor = processor_for(*connector);
    return body(*processor);
  } catch (const std::exception& error) {
    // Credential errors and API errors alike become "Exception occurred while <doing>: <cause>".
    throw ToolkitError("Exception occurred while " + doing + ": " + error.what());
  }
}

std::vector<std::string> list_of(const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

std::string lower(std::string_view text) { return ascii_lower(text); }

}  // namespace

// The choice goes in this order: the given name when it is listed or no names are known, then a
// case-insensitive exact match, then a name containing the given text or contained in it, then
// "Task" if listed, otherwise the first name.
std::string choose_jira_issue_type(const std::string& given, const std::vector<std::string>& names) {
  if (names.empty() || std::find(names.begin(), names.end(), given) != names.end()) return given;
  const std::string wanted = lower(given);
  for (const auto& name : names) {
    if (lower(name) == wanted) return name;
  }
  std::optional<std::string> partial;
  for (const auto& name : names) {
    const std::string candidate = lower(name);
    // The loop does not stop at a match, so the last partial match in list order wins. Given "sub"
    // with ["Subtask", "Sub-task"], it returns "Sub-task". An empty given text never matches
    // partially.
    if (!wanted.empty() && (candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos)) {
      partial = name;
    }
  }
  if (partial) return *partial;
  if (std::find(names.begin(), names.end(), "Task") != names.end()) return "Task";
  return names.front();
}

JiraSourceManager::JiraSourceManager() {
  using protos::STRING;
  using protos::playbooks::PlaybookTaskResultType;
  source = kSource;
  task_proto = &JiraTask::default_instance();
  auto multiline = [](protos::FormField field) {
    field.set_form_field_type(protos::MULTILINE_FT);
    return field;
  };
  // Priority is a dropdown offering five fixed names.
  protos::FormField priority = form_field("priority", "Priority", STRING, true, "Select priority");
  priority.set_form_field_type(protos::DROPDOWN_FT);
  for (const char* level : {"Lowest", "Low", "Medium", "High", "Highest"}) {
    auto* valid = priority.add_valid_values();
    valid->set_type(STRING);
    valid->mutable_string()->set_value(level);
  }
  protos::FormField image_urls = form_field("image_urls", "Image URLs", protos::STRING_ARRAY, true,
                                            "Add URLs for images to include in the ticket");
  // Both image fields are named image_urls; only the help text differs between ticket and comment.
  protos::FormField comment_images = form_field("image_urls", "Image URLs", protos::STRING_ARRAY, true,
                                                "Add URLs for images to include in the comment");
  // One ticket_key field is shared by the assign, get and comment tasks.
  const protos::FormField ticket_key = form_field("ticket_key", "Ticket Key", STRING, false, "Enter JIRA ticket key");
  auto entry = [&](auto method, std::vector<protos::SourceModelType> models, std::string name,
                   std::vector<protos::FormField> fields) {
    // Every task returns an API_RESPONSE result and is bound to this manager's method.
    return TaskTypeEntry{bind(this, method), std::move(models), PlaybookTaskResultType::API_RESPONSE,
                         std::move(name), "Task", std::move(fields)};
  };
  task_type_callable_map[JiraTask::CREATE_TICKET] =
      entry(&JiraSourceManager::execute_create_ticket, {protos::JIRA_PROJECT}, "Create JIRA Ticket",
            {form_field("project_key", "Project Key", STRING, false, "Enter JIRA Project Key"),
             form_field("summary", "Summary", STRING, false, "Enter ticket summary/title"),
             multiline(form_field("description", "Description", STRING, false, "Enter ticket description")),
             form_field("issue_type", "Issue Type", STRING, false, "Enter issue type"), priority,
             form_field("labels", "Labels", STRING, true, "Enter comma-separated labels (no spaces)"),
             form_field("assignee", "Assignee", STRING, true, "Select user to assign ticket to"), image_urls});
  task_type_callable_map[JiraTask::ASSIGN_TICKET] =
      entry(&JiraSourceManager::execute_assign_ticket, {protos::JIRA_USER}, "Assign JIRA Ticket",
            {ticket_key, form_field("assignee", "Assignee", STRING, false, "Enter assignee username")});
  task_type_callable_map[JiraTask::GET_USERS] =
      entry(&JiraSourceManager::execute_get_users, {}, "Get JIRA Users",
            {form_field("query", "Query", STRING, false, "Enter query to find users")});
  task_type_callable_map[JiraTask::GET_TICKET] =
      entry(&JiraSourceManager::execute_get_ticket, {}, "Get JIRA Ticket", {ticket_key});
  task_type_callable_map[JiraTask::SEARCH_TICKETS] =
      entry(&JiraSourceManager::execute_search_tickets, {protos::JIRA_PROJECT}, "Search JIRA Tickets",
            {form_field("query", "Query (jql)", STRING, false, "Enter query (jql) to search tickets")});
  task_type_callable_map[JiraTask::ADD_COMMENT] =
      entry(&JiraSourceManager::execute_add_comment, {}, "Add Comment to JIRA Ticket",
            {ticket_key, multiline(form_field("comment_text", "Comment", STRING, false, "Enter comment text")),
             comment_images});

  FormConfig config;
  config.name = "Jira Cloud Connection";
  config.description = "Connect to Jira Cloud using your API Key, Email, and Domain.";
  // The field names match the three credentials that processor_for checks. Only the API key field
  // is marked sensitive.
  config.form_fields = {
      {"JIRA_CLOUD_API_KEY", sensitive(form_field("jira_cloud_api_key", "API Key", STRING, false,
                                                  "Enter your Jira Cloud API Key."))},
      {"JIRA_EMAIL", form_field("jira_email", "Email", STRING, false,
                                "Enter the email address associated with your Jira account.")},
      {"JIRA_DOMAIN", form_field("jira_domain", "Domain", STRING, false,
                                 "Enter your Jira Cloud site's domain (your-site.atlassian.net).")},
  };
  connector_form_configs = {config};
  connector_type_details = {"JIRA", std::string(TICKETING)};
}

std::unique_ptr<Processor> JiraSourceManager::get_connector_processor(const Connector& connector,
                                                                      const Json& /*options*/) const {
  return processor_for(connector);
}

TaskOutcome JiraSourceManager::execute_create_ticket(const TimeRange& /*time_range*/, const JiraTask& task,
                                                     const Connector* connector) const {
  return guarded(connector, "creating JIRA ticket", [&](JiraApiProcessor& processor) {
    const auto& fields = task.create_ticket();
    JiraApiProcessor::NewTicket ticket;
    ticket.project_key = fields.project_key().value();
    ticket.summary = fields.summary().value();
    ticket.description = fields.description().value();
    ticket.issue_type = fields.issue_type().value();
    ticket.priority = fields.priority().value();
    // Labels are split here and again in create_ticket. Splitting labels that are already split
    // leaves them unchanged.
    if (!fields.labels().value().empty()) ticket.labels = jira_labels(fields.labels().value());
    ticket.assignee = fields.assignee().value();
    ticket.image_urls = list_of(fields.image_urls());
    // Required fields are checked after guarded has built the processor, so bad credentials are
    // reported even when fields are also missing.
    if (auto missing = missing_fields({{"project_key", ticket.project_key},
                                       {"summary", ticket.summary},
                                       {"issue_type", ticket.issue_type}})) {
      return text(*missing);
    }
    // Without known issue types, because the lookup failed or found none, the ticket is posted
    // with the type as given.
    if (const auto types = processor.get_issue_types_for_project(ticket.project_key)) {
      std::vector<std::string> names;
      for (const auto& type : *types) {
        if (type["name"].is_string()) names.push_back(type["name"].get<std::string>());
      }
      const std::string chosen = choose_jira_issue_type(ticket.issue_type, names);
      if (chosen != ticket.issue_type) {
        // matched only chooses the log line: a partial match logs a substitution, and anything
        // else logs a fallback.
        const bool matched = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
          return name == chosen && (lower(name).find(lower(ticket.issue_type)) != std::string::npos ||
                                    lower(ticket.issue_type).find(lower(name)) != std::string::npos);
        });
        log_info(matched ? "JiraSourceManager.execute_create_ticket:: Using issue type '" + chosen + "' instead of '" +
                               ticket.issue_type + "'"
                         : "JiraSourceManager.execute_create_ticket:: Issue type '" + ticket.issue_type +
                               "' not found. Using '" + chosen + "'");
        ticket.issue_type = chosen;
      }
    }
    const auto created = processor.create_ticket(ticket);
    if (!created) throw ToolkitError("JIRA API returned no result when creating ticket");
    const std::string key = created->is_object() ? created->value("key", "") : "";
    Json result = {{"ticket_key", key},
                   {"ticket_id", created->is_object() ? created->value("id", "") : ""},
                   {"ticket_url", processor.site_url() + "/browse/" + key},
                   {"status", "Created"}};
    // The assignee echoed back is the text given, not the account id it resolved to.
    if (!ticket.assignee.empty()) result["assignee"] = ticket.assignee;
    return answer(result);
  });
}

TaskOutcome JiraSourceManager::execute_assign_ticket(const TimeRange& /*time_range*/, const JiraTask& task,
                                                     const Connector* connector) const {
  return guarded(connector, "assigning JIRA ticket", [&](JiraApiProcessor& processor) {
    const std::string& key = task.assign_ticket().ticket_key().value();
    const std::string& assignee = task.assign_ticket().assignee().value();
    if (auto missing = missing_fields({{"ticket_key", key}, {"assignee", assignee}})) return text(*missing);
    // Unlike create_ticket, this always searches for the assignee, even when it is already an
    // account id, and uses the first match.
    const auto users = processor.get_users(assignee);
    if (!users || !users->is_array() || users->empty() || !(*users)[0].is_object() ||
        !(*users)[0].contains("accountId")) {
      // No match is reported as a text result, not as an error.
      return text("Could not find user " + assignee);
    }
    const Json& account = (*users)[0]["accountId"];
    // A non-string accountId is passed as its JSON text.
    if (!processor.assign_ticket(key, account.is_string() ? account.get<std::string>() : account.dump())) {
      throw ToolkitError("JIRA API returned no result when assigning ticket");
    }
    return answer({{"ticket_key", key}, {"assignee", assignee}, {"status", "Assigned"}});
  });
}

TaskOutcome JiraSourceManager::execute_get_users(const TimeRange& /*time_range*/, const JiraTask& task,
                                                 const Connector* connector) const {
  return guarded(connector, "fetching JIRA users", [&](JiraApiProcessor& processor) {
    const std::string& query = task.get_users().query().value();
    if (auto missing = missing_fields({{"query", query}})) return text(*missing);
    const auto users = processor.get_users(query);
    if (!users) throw ToolkitError("JIRA API returned no result when fetching users");
    return answer({{"users", *users}});
  });
}

TaskOutcome JiraSourceManager::execute_get_ticket(const TimeRange& /*time_range*/, const JiraTask& task,
                                                  const Connector* connector) const {
  return guarded(connector, "fetching JIRA ticket", [&](JiraApiProcessor& processor) {
    const std::string& key = task.get_ticket().ticket_key().value();
    if (auto missing = missing_fields({{"ticket_key", key}})) return text(*missing);
    const auto ticket = processor.get_ticket(key);
    if (!ticket) throw ToolkitError("JIRA API returned no result when fetching ticket");
    return answer({{"ticket", *ticket}});
  });
}

TaskOutcome JiraSourceManager::execute_search_tickets(const TimeRange& /*time_range*/, const JiraTask& task,
                                                      const Connector* connector) const {
  return guarded(connector, "searching JIRA tickets", [&](JiraApiProcessor& processor) {
    const std::string& query = task.search_tickets().query().value();
    if (auto missing = missing_fields({{"query", query}})) return text(*missing);
    // The search uses the default maxResults of 10, so at most that many tickets are asked for.
    const auto tickets = processor.search_tickets(query);
    if (!tickets) throw ToolkitError("JIRA API returned no result when searching tickets");
    return answer({{"tickets", *tickets}});
  });
}

TaskOutcome JiraSourceManager::execute_add_comment(const TimeRange& /*time_range*/, const JiraTask& task,
                                                   const Connector* connector) const {
  return guarded(connector, "adding comment to JIRA ticket", [&](JiraApiProcessor& processor) {
    const auto& fields = task.add_comment();
    const std::string& key = fields.ticket_key().value();
    // Image URLs are optional; only the key and the comment text are required.
    if (auto missing = missing_fields({{"ticket_key", key}, {"comment_text", fields.comment_text().value()}})) {
      return text(*missing);
    }
    const auto comment = processor.add_comment(key, fields.comment_text().value(), list_of(fields.image_urls()));
    if (!comment) throw ToolkitError("JIRA API returned no result when adding comment");
    // Fields missing from Jira's answer are reported as "Unknown" rather than failing the task.
    Json id = comment->is_object() ? comment->value("id", Json("Unknown")) : Json("Unknown");
    Json author = "Unknown";
    if (comment->is_object() && comment->contains("author") && (*comment)["author"].is_object()) {
      author = (*comment)["author"].value("displayName", Json("Unknown"));
    }
    return answer({{"ticket_key", key}, {"comment_id", id}, {"author", author}, {"status", "Comment Added"}});
  });
}

}  // namespace morvane::toolkit
