// Jira Cloud's family: create, assign, read, search and comment on tickets,
// and look up users. Answers are API responses; a missing field or a user
// nobody matches is a text result saying so, and every failure (the vendor's
// refusal, an answer that is not its JSON, no answer) fails the task with
// "Exception occurred while <doing>: <cause>".
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/jira_task.pb.h"

namespace morvane::toolkit {

using JiraTask = core::protos::playbooks::Jira;

class JiraSourceManager : public SourceManager {
 public:
  JiraSourceManager();

  //! Throws "JiraSourceManager.get_connector_processor:: ..." for a
  //! connector without keys or without one of the three credentials.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_create_ticket(const TimeRange& time_range, const JiraTask& task, const Connector* connector) const;
  TaskOutcome execute_assign_ticket(const TimeRange& time_range, const JiraTask& task, const Connector* connector) const;
  TaskOutcome execute_get_users(const TimeRange& time_range, const JiraTask& task, const Connector* connector) const;
  TaskOutcome execute_get_ticket(const TimeRange& time_range, const JiraTask& task, const Connector* connector) const;
  TaskOutcome execute_search_tickets(const TimeRange& time_range, const JiraTask& task, const Connector* connector) const;
  TaskOutcome execute_add_comment(const TimeRange& time_range, const JiraTask& task, const Connector* connector) const;
};

//! The issue type to create among the project's `names`: `given` when it is
//! one; else the first name equal to it ignoring case; else the last that
//! contains it or is contained in it (ignoring case); else "Task" when the
//! project has it, else its first type. `given` when `names` is empty.
std::string choose_jira_issue_type(const std::string& given, const std::vector<std::string>& names);

}  // namespace morvane::toolkit
