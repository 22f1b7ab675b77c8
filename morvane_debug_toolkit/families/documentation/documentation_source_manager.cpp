/*
 * Provides the documentation source, whose two task types show content a user wrote rather than
 * fetch data. The constructor registers Markdown and IFrame in task_type_callable_map, each bound
 * to its executor with one form field and a TEXT result type. Both executors return one text
 * result built from the task's own fields and ignore the time range and connector.
 */
#include "families/documentation/documentation_source_manager.h"

#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::DOCUMENTATION;

}  // namespace

DocumentationSourceManager::DocumentationSourceManager() {
  using protos::STRING;
  source = kSource;
  task_proto = &DocumentationTask::default_instance();

  // The content field is edited in the WYSIWYG editor and the IFrame URL field is rendered as an
  // IFrame. Both types are set on these local copies before they are placed in their entries.
  auto content = form_field("content", "Markdown", STRING, false, "Please enter Markdown text");
  content.set_form_field_type(protos::WYSIWYG_FT);
  auto iframe_url = form_field("iframe_url", "IFrame URL", STRING);
  iframe_url.set_form_field_type(protos::IFRAME_RENDER_FT);
  iframe_url.mutable_helper_text()->set_value("IFrame Render");

  task_type_callable_map[DocumentationTask::MARKDOWN] =
      TaskTypeEntry{bind(this, &DocumentationSourceManager::execute_markdown),
                    {},
                    PlaybookTaskResultType::TEXT,
                    "Write Markdown Documentation",
                    std::string(DOCUMENTATION),
                    std::vector<protos::FormField>{content}};
  task_type_callable_map[DocumentationTask::IFRAME] =
      TaskTypeEntry{bind(this, &DocumentationSourceManager::execute_iframe),
                    {},
                    PlaybookTaskResultType::TEXT,
                    "Embed an IFrame",
                    std::string(DOCUMENTATION),
                    std::vector<protos::FormField>{iframe_url}};
  connector_type_details = {"DOCUMENTATION", std::string(DOCUMENTATION)};
}

TaskOutcome DocumentationSourceManager::execute_markdown(const TimeRange& /*time_range*/,
                                                         const DocumentationTask& documentation_task,
                                                         const Connector* /*documentation_connector*/) const {
  // The Markdown text comes back exactly as written, with no rendering or check.
  return TaskOutcome::one(text_result(kSource, documentation_task.markdown().content().value()));
}

TaskOutcome DocumentationSourceManager::execute_iframe(const TimeRange& /*time_range*/,
                                                       const DocumentationTask& documentation_task,
                                                       const Connector* /*documentation_connector*/) const {
  // The URL is only reported as text behind a "URL: " prefix; nothing is fetched.
  return TaskOutcome::one(text_result(kSource, "URL: " + documentation_task.iframe().iframe_url().value()));
}

}  // namespace morvane::toolkit
