/*
 * Registers the code host's and its Actions' playbook tasks and connector forms, and runs each
 * task against a processor built from the connector's keys. A code host task's processor is the
 * app processor when the connector holds an app id or installation id key, and the token processor
 * otherwise. Either way, every request it sends shares one kTaskDeadline deadline. Each executor
 * checks the connector, reads the task's fields, logs the downstream request and calls the
 * processor, then turns the answer into an API-response or text result. guarded rewraps any thrown
 * failure with the task's name, and reads that answer nothing become text results ending in
 * GitHub's 404 words from words_of.
 */
#include "families/github/github_source_manager.h"

#include <functional>
#include <utility>

#include "families/github/json_fields.h"
#include "core/framework/task_results.h"
#include "core/settings.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using protos::STRING;
using protos::playbooks::PlaybookTaskResultType;

using github::member;
using github::text_of;

// Counts an app key even when its value is empty. validate_connector skips empty values, so a
// connector can pass validation as a token connector yet still get the app processor here.
bool has_app_key(const Connector& connector) {
  for (const auto& key : connector.keys()) {
    if (key.key_type() == protos::GITHUB_APP_ID || key.key_type() == protos::GITHUB_APP_INSTALLATION_ID) return true;
  }
  return false;
}

// The kind of processor follows has_app_key. Every credential value it reads (api_key, app_id,
// installation_id, org, private_key) defaults to an empty string when absent.
std::unique_ptr<GithubApiProcessor> processor_without_deadline(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Github connector");
  if (has_app_key(connector)) {
    const std::string private_key = arguments->value("private_key", "");
    // The key is a setting of this installation only; without it no app can sign in.
    if (private_key.empty()) throw ToolkitError("The GitHub App private key is not configured");
    return std::make_unique<GithubAppApiProcessor>(arguments->value("app_id", ""), private_key,
                                                   arguments->value("installation_id", ""),
                                                   arguments->value("org", ""));
  }
  return std::make_unique<GithubApiProcessor>(arguments->value("api_key", ""), arguments->value("org", ""));
}

//! A task's processor: its requests share one deadline.
std::unique_ptr<GithubApiProcessor> processor_for(const Connector& connector) {
  auto processor = processor_without_deadline(connector);
  // Set straight after construction, so the first request a task sends already counts against the
  // same deadline as all later ones.
  processor->set_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

//! Runs an executor's body; any failure becomes "Error while executing Github
//! TASK task: CAUSE".
TaskOutcome guarded(std::string_view task, const std::function<TaskOutcome()>& body) {
  // Only std::exception is caught; the new error keeps the cause's text. For example, task
  // "update_file" with cause "Repository api not found" gives "Error while executing Github
  // update_file task: Repository api not found".
  try {
    return body();
  } catch (const std::exception& error) {
    throw ToolkitError("Error while executing Github " + std::string(task) + " task: " + error.what());
  }
}

//! ", branch: " and the branch; ", default branch" when none was given.
std::string branch_words(const std::string& branch) {
  return branch.empty() ? ", default branch" : ", branch: " + branch;
}

// response_status is fixed at 200 for every result built here. The url is a path such as
// "/repos/acme/api/commits", not a full address.
PlaybookTaskResult api_result(std::string_view method, std::string url, Json body) {
  ApiResponseSpec spec;
  spec.request_method = std::string(method);
  spec.request_url = std::move(url);
  spec.response_status = 200;
  spec.response_body = std::move(body);
  return api_response_result(protos::GITHUB, spec);
}

// Each repository yields its name, and with full_names its full_name right after it. A listing
// that is not an array yields no names.
std::vector<std::string> repo_names(const Json& repos, bool full_names) {
  std::vector<std::string> names;
  if (!repos.is_array()) return names;
  for (const auto& repo : repos) {
    names.push_back(text_of(member(repo, "name")));
    if (full_names) names.push_back(text_of(member(repo, "full_name")));
  }
  return names;
}

// Only bare names are compared, so "acme/api" never matches; an empty listing makes every
// repository "not found". The whole listing is read on each call.
void require_listed_repo(GithubApiProcessor& processor, const std::string& repo) {
  for (const auto& name : repo_names(processor.list_all_repos(), false)) {
    if (name == repo) return;
  }
  throw ToolkitError("Repository " + repo + " not found");
}

//! " (" and GitHub's words of the 404 that made a read answer nothing, and
//! ")"; empty when there were none.
std::string words_of(const GithubApiProcessor& processor) {
  return processor.not_found_text().empty() ? std::string() : " (" + processor.not_found_text() + ")";
}

// Builds the path shown in results: org "acme", repo "api" and rest "/commits" give
// "/repos/acme/api/commits". repo and rest are joined as given, with no encoding.
std::string repo_path(const GithubApiProcessor& processor, const std::string& repo, std::string_view rest) {
  return "/repos/" + processor.org() + "/" + repo + std::string(rest);
}

}  // namespace

// ---- GitHub ----------------------------------------------------------------

GithubSourceManager::GithubSourceManager() {
  source = protos::GITHUB;
  task_proto = &GithubTask::default_instance();
  const std::vector<protos::SourceModelType> repository = {protos::GITHUB_REPOSITORY};
  // entry binds an executor to this manager and fills in the parts all code host tasks share: the
  // API_RESPONSE result type and the CODE_REPOSITORY category.
  auto entry = [&](auto method, std::vector<protos::SourceModelType> models, std::string display,
                   std::vector<protos::FormField> fields) {
    return TaskTypeEntry{bind(this, method), std::move(models), PlaybookTaskResultType::API_RESPONSE,
                         std::move(display), std::string(CODE_REPOSITORY), std::move(fields)};
  };
  // The file-fetch control is a button field, the new content a multiline field, and the files of
  // a pull request a code editor holding a JSON array of {path, content}.
  protos::FormField fetch_button = form_field("fetch_file", "Fetch File", STRING, true);
  fetch_button.set_form_field_type(protos::BUTTON_FT);
  protos::FormField content = form_field("content", "Modified Content", STRING);
  content.set_form_field_type(protos::MULTILINE_FT);
  protos::FormField files = form_field("files", "Files", STRING, false, "A JSON array of {path, content}");
  files.set_form_field_type(protos::CODE_EDITOR_FT);

  task_type_callable_map[GithubTask::FETCH_RELATED_COMMITS] =
      entry(&GithubSourceManager::execute_fetch_related_commits, repository, "Fetch Related Commits for a function",
            {form_field("repo", "Repository", STRING), form_field("file_path", "File Path", STRING),
             form_field("function_name", "Function Name", STRING),
             with_default(form_field("branch", "Branch", STRING), "main")});
  task_type_callable_map[GithubTask::FETCH_FILE] =
      entry(&GithubSourceManager::execute_fetch_file, repository, "Fetch Files",
            {form_field("repo", "Repository", STRING), form_field("file_path", "File Path", STRING)});
  // Of the registered tasks, only UPDATE_FILE is tied to both repository and member models.
  task_type_callable_map[GithubTask::UPDATE_FILE] = entry(
      &GithubSourceManager::execute_update_file, {protos::GITHUB_REPOSITORY, protos::GITHUB_MEMBER}, "Update Files",
      {form_field("repo", "Repository", STRING), form_field("file_path", "File Path", STRING), fetch_button,
       form_field("committer_name", "Committer Name", STRING), form_field("committer_email", "Committer Email", STRING),
       content, form_field("sha", "Previous SHA", STRING), with_default(form_field("branch", "Branch", STRING), "main")});
  task_type_callable_map[GithubTask::FETCH_RECENT_COMMITS] =
      entry(&GithubSourceManager::execute_fetch_recent_commits, repository, "Fetch Recent Commits for a branch",
            {form_field("repo", "Repository", STRING), with_default(form_field("branch", "Branch", STRING), "main"),
             form_field("author", "Author", STRING, true)});
  task_type_callable_map[GithubTask::FETCH_RECENT_MERGES] =
      entry(&GithubSourceManager::execute_fetch_recent_merges, repository, "Fetch Recent Merges for a branch",
            {form_field("repo", "Repository", STRING), with_default(form_field("branch", "Branch", STRING), "main")});
  // An empty target branch is passed on as is; create_pull_request then uses the repository's
  // default branch.
  task_type_callable_map[GithubTask::CREATE_PULL_REQUEST] = entry(
      &GithubSourceManager::execute_create_pull_request, repository, "Create Pull Request",
      {form_field("repo", "Repository", STRING), form_field("title", "Title", STRING),
       form_field("body", "Body", STRING), form_field("head_branch", "Source Branch", STRING),
       form_field("base_branch", "Target Branch", STRING, true, "The repository's default branch when empty"),
       form_field("committer_name", "Committer Name", STRING), form_field("committer_email", "Committer Email", STRING),
       form_field("commit_message", "Commit Message", STRING), files});
  // Listed for the interface only: it has no executor.
  task_type_callable_map[GithubTask::ANALYZE_SENTRY_CREATE_PR] =
      TaskTypeEntry{nullptr, repository, PlaybookTaskResultType::API_RESPONSE, "Analyze Sentry Alerts and Create PR",
                    std::string(CODE_REPOSITORY), std::vector<protos::FormField>{}};

  // Two ways to connect: a token with an organisation, or an app id with an installation id and an
  // optional organisation. The app's private key is no form field; processor_without_deadline
  // reads it from the credentials and refuses an empty one.
  FormConfig token_form;
  token_form.name = "GitHub Authentication";
  token_form.description = "Connect to GitHub with a personal access token and your organization.";
  token_form.form_fields = {{"GITHUB_TOKEN", sensitive(form_field("token", "GitHub Token", STRING))},
                            {"GITHUB_ORG", form_field("org", "GitHub Organization", STRING)}};
  FormConfig app_form;
  app_form.name = "GitHub App Authentication";
  app_form.description =
      "Connect as a GitHub App installation. The app's private key is a setting of this installation and is not "
      "stored with the connector.";
  app_form.form_fields = {{"GITHUB_APP_ID", form_field("app_id", "GitHub App ID", STRING)},
                          {"GITHUB_APP_INSTALLATION_ID",
                           form_field("installation_id", "GitHub App Installation ID", STRING)},
                          {"GITHUB_ORG", form_field("org", "GitHub Organization (Optional)", STRING, true)}};
  connector_form_configs = {token_form, app_form};
  connector_type_details = {"GITHUB", std::string(CODE_REPOSITORY)};
}

std::unique_ptr<Processor> GithubSourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json& /*options*/) const {
  // options are ignored, and the processor already carries a task deadline, so this processor's
  // requests share that one deadline.
  return processor_for(connector);
}

// Once any app key has a non-empty value, only both app id and installation id being non-empty
// make the connector valid; for example, an app id alone gives false. Otherwise the source's
// required keys decide. The private key is not checked here.
bool GithubSourceManager::validate_connector(const Connector& connector) const {
  bool app_id = false;
  bool installation_id = false;
  for (const auto& key : connector.keys()) {
    if (key.key().value().empty()) continue;
    app_id = app_id || key.key_type() == protos::GITHUB_APP_ID;
    installation_id = installation_id || key.key_type() == protos::GITHUB_APP_INSTALLATION_ID;
  }
  if (app_id || installation_id) return app_id && installation_id;
  return check_required_connector_keys(connector);
}

TaskOutcome GithubSourceManager::execute_fetch_related_commits(const TimeRange& /*time_range*/,
                                                               const GithubTask& github_task,
                                                               const Connector* github_connector) const {
  // This check runs outside guarded, so its text carries no task prefix; each executor below does
  // the same.
  if (github_connector == nullptr) throw ToolkitError(missing_connector_text("Github"));
  return guarded("fetch_related_commits", [&] {
    const auto& task = github_task.fetch_related_commits();
    const std::string repo = task.repo().value();
    const std::string path = task.file_path().value();
    const std::string function = task.function_name().value();
    const std::string branch = task.branch().value();
    auto processor = processor_for(*github_connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Repo -> {}, File_Path -> {}, Function -> {}, "
        "Branch -> {}",
        {"Github", account_text(*github_connector), repo, path, function, branch});
    // GitHub's 404 (nothing) and an empty commit list give the same text result rather than an
    // error.
    auto commits = processor->get_file_commits(repo, path, branch);
    if (!commits || commits->empty()) {
      return TaskOutcome::one(text_result(protos::GITHUB, "No commits returned from Github for repo: " + repo +
                                                              ", file: " + path + ", branch: " + branch +
                                                              " and function: " + function));
    }
    // Only each commit's sha is kept from the listing, read in place; a page
    // past the hundred asked for is cut and says so.
    std::vector<std::string> shas;
    commits->for_each([&shas](Json& commit) { shas.push_back(text_of(member(commit, "sha"))); });
    Json all = Json::array();
    // One further request per kept commit, at most kPageSize of them. A commit that answers
    // GitHub's 404 is skipped.
    for (const auto& sha : shas) {
      const auto details = processor->get_commit_sha(repo, sha);
      if (!details) continue;
      const Json& author = member(member(*details, "commit"), "author");
      for (const auto& file : member(*details, "files")) {
        const std::string patch = text_of(member(file, "patch"));
        // A file counts only when its filename equals the requested path exactly and its patch
        // contains the function name as plain text. A moved file, or a commit whose patch lacks
        // the name, adds nothing.
        if (text_of(member(file, "filename")) != path || patch.find(function) == std::string::npos) continue;
        all.push_back({{"commit_url", member(*details, "html_url")},
                       {"commit_sha", sha},
                       {"author_name", member(author, "name")},
                       {"author_email", member(author, "email")},
                       {"commit_date", member(author, "date")},
                       {"patch", patch}});
      }
    }
    PlaybookTaskResult result = api_result("GET", repo_path(*processor, repo, "/commits"), {{"all_commits", all}});
    // unread() above zero means the page held more commits than were kept. items_cut_text reports
    // size() against listed(), and only the kept commits were read in detail above.
    if (commits->unread() > 0) {
      set_metadata(result, {{"cut", items_cut_text(commits->size(), commits->listed(), "commits")}});
    }
    return TaskOutcome::one(std::move(result));
  });
}

TaskOutcome GithubSourceManager::execute_fetch_file(const TimeRange& /*time_range*/, const GithubTask& github_task,
                                                    const Connector* github_connector) const {
  if (github_connector == nullptr) throw ToolkitError(missing_connector_text("Github"));
  return guarded("fetch_file", [&] {
    const auto& task = github_task.fetch_file();
    const std::string repo = task.repo().value();
    const std::string path = task.file_path().value();
    auto processor = processor_for(*github_connector);
    // The listing check only warns, and the file is fetched anyway. A repository matches by bare
    // name, by full name, or as the part after a slash in a longer full name, so repo "api"
    // matches full name "acme/api".
    const Json repos = processor->list_all_repos();
    bool accessible = false;
    for (const auto& repository : repos) {
      const std::string full_name = text_of(member(repository, "full_name"));
      if (text_of(member(repository, "name")) == repo || full_name == repo ||
          (full_name.size() > repo.size() && full_name.ends_with("/" + repo))) {
        accessible = true;
      }
    }
    if (!accessible) {
      log_warning("Repository " + repo + " not found in accessible repos list (" + std::to_string(repos.size()) +
                  " repos), attempting fetch anyway");
    }
    // The path check comes after the listing, so an empty path still costs that listing request.
    if (path.empty()) throw ToolkitError("File path is required. Please provide a valid file path.");
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Repo -> {}, File_Path -> {}",
                           {"Github", account_text(*github_connector), repo, path});
    // task.timestamp() of 0 asks for the latest version; otherwise the newest commit at or before
    // those epoch seconds.
    const auto file = processor->fetch_file(repo, path, task.timestamp());
    if (!file) {
      throw ToolkitError("Failed to fetch file " + path + " from repository " + repo +
                         ". Repository may not exist or may not be accessible. Check if the repository name is "
                         "correct and the GitHub App has access to it." + words_of(*processor));
    }
    // A directory answers with a JSON array. The names of at most its first ten entries are quoted
    // in the error, with a nameless entry shown as "unknown".
    if (file->is_array()) {
      std::string names;
      for (size_t index = 0; index < file->size() && index < 10; ++index) {
        const Json& name = member((*file)[index], "name");
        names += (index ? ", " : "") + (name.is_string() ? name.get<std::string>() : std::string("unknown"));
      }
      throw ToolkitError("Path '" + path +
                         "' is a directory, not a file. Please provide a specific file path. Directory contains: " +
                         names);
    }
    if (!file->is_object()) {
      throw ToolkitError("Unexpected response format from GitHub API. Expected a file object, got: " +
                         std::string(file->type_name()));
    }
    return TaskOutcome::one(api_result("GET", repo_path(*processor, repo, "/contents/" + path), *file));
  });
}

TaskOutcome GithubSourceManager::execute_update_file(const TimeRange& /*time_range*/, const GithubTask& github_task,
                                                     const Connector* github_connector) const {
  if (github_connector == nullptr) throw ToolkitError(missing_connector_text("Github"));
  return guarded("update_file", [&] {
    const auto& task = github_task.update_file();
    const std::string repo = task.repo().value();
    auto processor = processor_for(*github_connector);
    // The write is tried only for a repository found by bare name in list_all_repos; otherwise the
    // task throws before any write.
    require_listed_repo(*processor, repo);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Repo -> {}, File_Path -> {}",
                           {"Github", account_text(*github_connector), repo, task.file_path().value()});
    // update_file throws on any failure, so answer holds GitHub's 200 or 201 body when it returns.
    const auto answer =
        processor->update_file(repo, task.file_path().value(), task.content().value(), task.sha().value(),
                               task.committer_name().value(), task.committer_email().value(), task.branch().value());
    return TaskOutcome::one(
        api_result("PUT", repo_path(*processor, repo, "/contents/" + task.file_path().value()), *answer));
  });
}

TaskOutcome GithubSourceManager::execute_fetch_recent_commits(const TimeRange& time_range,
                                                              const GithubTask& github_task,
                                                              const Connector* github_connector) const {
  if (github_connector == nullptr) throw ToolkitError(missing_connector_text("Github"));
  return guarded("fetch_recent_commits", [&] {
    const auto& task = github_task.fetch_recent_commits();
    const std::string repo = task.repo().value();
    const std::string branch = task.branch().value();
    const std::string author = task.has_author() ? task.author().value() : std::string();
    // Range bounds of 0 or below are sent as empty strings, which get_branch_commits leaves out of
    // the request.
    const std::string since =
        time_range.time_geq() > 0 ? format_to_github_timestamp(static_cast<int64_t>(time_range.time_geq())) : "";
    const std::string until =
        time_range.time_lt() > 0 ? format_to_github_timestamp(static_cast<int64_t>(time_range.time_lt())) : "";
    auto processor = processor_for(*github_connector);
    log_info("Fetching recent commits for repo: " + repo + ", branch: " + branch + ", since: " + since +
             ", until: " + until + ", author: " + author);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Repo -> {}, Branch -> {}, Start_Time -> {}, "
        "End_Time -> {}",
        {"Github", account_text(*github_connector), repo, branch, since, until});
    auto commits = processor->get_branch_commits(repo, branch, since, until, author);
    // Nothing here means GitHub's own 404 for the repository or branch; every other failure has
    // already thrown.
    if (!commits) {
      return TaskOutcome::one(text_result(
          protos::GITHUB, "Failed to fetch commits from Github for repo: " + repo + branch_words(branch) +
                              ". The repository may not exist, the branch may not exist, or there may be an "
                              "authentication issue." + words_of(*processor)));
    }
    if (commits->empty()) {
      return TaskOutcome::one(text_result(
          protos::GITHUB, "No commits found for repo: " + repo + branch_words(branch) +
                              (since.empty() && until.empty() ? "" : " within the specified time range") +
                              ". Try removing time filters or checking if the branch has any commits."));
    }
    // The commits are written straight as the body's text, one at a time.
    PlaybookTaskResult result = api_result("GET", repo_path(*processor, repo, "/commits"), nullptr);
    if (commits->unread() > 0) {
      set_metadata(result, {{"cut", items_cut_text(commits->size(), commits->listed(), "commits")}});
    }
    JsonTextBytes body = api_body_text(*commits, {{}, GithubApiProcessor::kPageSize}, nullptr, "recent_commits");
    // The result was built with a null body; the commits' text travels beside it in body.
    return TaskOutcome::one(std::move(result), std::move(body));
  });
}

TaskOutcome GithubSourceManager::execute_fetch_recent_merges(const TimeRange& /*time_range*/,
                                                             const GithubTask& github_task,
                                                             const Connector* github_connector) const {
  if (github_connector == nullptr) throw ToolkitError(missing_connector_text("Github"));
  return guarded("fetch_recent_merges", [&] {
    const auto& task = github_task.fetch_recent_merges();
    const std::string repo = task.repo().value();
    const std::string branch = task.branch().value();
    auto processor = processor_for(*github_connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Repo -> {}, Branch -> {}",
                           {"Github", account_text(*github_connector), repo, branch});
    // get_recent_merges writes cut only when its page held more pull requests than it kept; an
    // empty cut adds no metadata.
    std::string cut;
    const auto merges = processor->get_recent_merges(repo, branch, &cut);
    if (!merges) {
      // A failed read is no empty history: the caller must see that it failed.
      return TaskOutcome::one(text_result(protos::GITHUB, "Failed to fetch merges from Github for repo: " + repo +
                                                              branch_words(branch) +
                                                              ". The repository or branch may not exist." +
                                                              words_of(*processor)));
    }
    PlaybookTaskResult result = api_result("GET", repo_path(*processor, repo, "/pulls"), {{"recent_merges", *merges}});
    if (!cut.empty()) set_metadata(result, {{"cut", cut}});
    return TaskOutcome::one(std::move(result));
  });
}

TaskOutcome GithubSourceManager::execute_create_pull_request(const TimeRange& /*time_range*/,
                                                             const GithubTask& github_task,
                                                             const Connector* github_connector) const {
  if (github_connector == nullptr) throw ToolkitError(missing_connector_text("Github"));
  return guarded("create_pull_request", [&] {
    const auto& task = github_task.create_pull_request();
    const std::string repo = task.repo().value();
    auto processor = processor_for(*github_connector);
    // The repository is checked before any branch, commit or pull request is made.
    require_listed_repo(*processor, repo);
    std::vector<GithubFileUpdate> files;
    // Files keep their task order when passed to create_pull_request.
    for (const auto& file : task.files()) files.push_back({file.path().value(), file.content().value()});
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Repo -> {}, Head -> {}",
                           {"Github", account_text(*github_connector), repo, task.head_branch().value()});
    const Json answer = processor->create_pull_request(
        repo, task.title().value(), task.body().value(), task.head_branch().value(), task.base_branch().value(),
        files, task.commit_message().value(), task.committer_name().value(), task.committer_email().value());
    // An answer that is not an object, or is empty, gets a generic failure text.
    if (!answer.is_object() || answer.empty()) {
      return TaskOutcome::one(text_result(protos::GITHUB, "Failed to create PR in repository " + repo));
    }
    // An {"error"} answer becomes a text result with that text. GitHub's "No commits between" is
    // replaced with a hint to add commits first.
    if (answer.contains("error")) {
      const std::string error = text_of(answer["error"]);
      return TaskOutcome::one(text_result(protos::GITHUB, error.find("No commits between") != std::string::npos
                                                              ? "Branch exists but has no commits. Add commits "
                                                                "before creating PR"
                                                              : error));
    }
    // Only the new pull request's number and web address are reported.
    return TaskOutcome::one(api_result("POST", repo_path(*processor, repo, "/pulls"),
                                       {{"pr_number", member(answer, "number")}, {"pr_url", member(answer, "html_url")}}));
  });
}

// ---- GitHub Actions --------------------------------------------------------

GithubActionsSourceManager::GithubActionsSourceManager() {
  source = protos::GITHUB_ACTIONS;
  task_proto = &GithubActionsTask::default_instance();
  // The run-info task is tied to no model types and sits under the CI_CD category.
  task_type_callable_map[GithubActionsTask::FETCH_ACTION_RUN_INFO] =
      TaskTypeEntry{bind(this, &GithubActionsSourceManager::execute_fetch_action_run_info),
                    {},
                    PlaybookTaskResultType::API_RESPONSE,
                    "Fetch Failure reason for a Github Action Run",
                    std::string(CI_CD),
                    std::vector<protos::FormField>{form_field("owner", "Owner", STRING),
                                                   form_field("repo", "Repository", STRING),
                                                   form_field("workflow_id", "Enter Run ID", STRING)}};
  FormConfig form;
  form.name = "GitHub Actions Authentication";
  form.description = "Connect to GitHub Actions with a token.";
  form.form_fields = {{"GITHUB_ACTIONS_TOKEN", sensitive(form_field("token", "GitHub Actions Token", STRING))}};
  connector_form_configs = {form};
  connector_type_details = {"GITHUB_ACTIONS", std::string(CI_CD)};
}

std::unique_ptr<Processor> GithubActionsSourceManager::get_connector_processor(const Connector& connector,
                                                                               const Json& /*options*/) const {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Github Actions connector");
  // Only api_key is read from the credentials; this processor has no organisation or deadline.
  return std::make_unique<GithubActionsApiProcessor>(arguments->value("api_key", ""));
}

TaskOutcome GithubActionsSourceManager::execute_fetch_action_run_info(const TimeRange& /*time_range*/,
                                                                      const GithubActionsTask& actions_task,
                                                                      const Connector* github_actions_connector) const {
  if (github_actions_connector == nullptr) throw ToolkitError(missing_connector_text("Github Actions"));
  try {
    const auto& task = actions_task.fetch_action_run_info();
    const std::string owner = task.owner().value();
    const std::string repo = task.repo().value();
    const std::string run_id = task.workflow_id().value();
    auto base = get_connector_processor(*github_actions_connector);
    // get_connector_processor above builds a GithubActionsApiProcessor, so the cast holds. A
    // failing reference cast would throw std::bad_cast, which the catch below also wraps.
    auto& processor = dynamic_cast<GithubActionsApiProcessor&>(*base);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Owner -> {}, Repo -> {}, "
                           "Run_Id -> {}",
                           {"Github Actions", account_text(*github_actions_connector), owner, repo, run_id});
    const auto run = processor.get_run_info(owner, repo, run_id);
    // A run GitHub answers 404 for is an error here, not an empty result.
    if (!run) throw ToolkitError("No run " + run_id + " in " + owner + "/" + repo);
    Json failures = Json::array();
    // A run counts as failed when its status or conclusion is "failure", and only then are its
    // jobs read.
    const bool failed = member(*run, "status") == "failure" || member(*run, "conclusion") == "failure";
    if (failed) {
      const auto jobs = processor.get_jobs_list(owner, repo, run_id);
      // A jobs list that answers GitHub's 404 gives no failures rather than an error.
      for (const auto& job : jobs ? member(*jobs, "jobs") : Json::array()) {
        // A step is listed only when it completed with conclusion "failure" inside a job that did
        // the same. Each entry carries that job's run_attempt.
        if (member(job, "status") != "completed" || member(job, "conclusion") != "failure") continue;
        for (const auto& step : member(job, "steps")) {
          if (member(step, "status") != "completed" || member(step, "conclusion") != "failure") continue;
          failures.push_back({{"failed_step_name", member(step, "name")},
                              {"failed_step_number", member(step, "number")},
                              {"run_attempt", member(job, "run_attempt")}});
        }
      }
    }
    Json body = {{"url", member(*run, "html_url")}, {"workflow_id", run_id}};
    // A failed run always gets a list, even an empty one; any other run gets the text "No failures
    // found in the run".
    body["failures"] = failed ? failures : Json("No failures found in the run");
    return TaskOutcome::one(
        api_result("GET", "/repos/" + owner + "/" + repo + "/actions/runs/" + run_id, std::move(body)));
  } catch (const std::exception& error) {
    // Wraps every failure as guarded does, with the Actions task's name.
    throw ToolkitError(std::string("Error while executing Github Actions fetch_action_run_info task: ") +
                       error.what());
  }
}

}  // namespace morvane::toolkit
