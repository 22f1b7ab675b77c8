// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/github/tools/github_tools.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "families/github/github_source_manager.h"
#include "worker/logging.h"

namespace morvane::worker::tools {

namespace {

using toolkit::GithubSourceManager;
using toolkit::GithubTask;
using toolkit::ToolkitError;

// Used when the arguments hold no duration or a null one; github_window hands it to
// github_time_range.
constexpr std::string_view kDefaultDuration = "7d";

// One call's resolved target; owner may already be the credentials' organisation, and the
// optionals stay empty when an argument is absent.
struct Call {
  std::string owner;
  std::string repo;
  std::optional<std::string> branch;
  std::optional<std::string> author;
};

// Echo attached to every answer; an unset branch shows as "default", so repo 'api' with no branch
// echoes branch 'default'.
FamilyJson echo_of(const Call& call) {
  return {{"owner", call.owner}, {"repo", call.repo}, {"branch", call.branch ? *call.branch : "default"}};
}

// Case-insensitive substring test lowering both sides as ASCII, so 'Not Found' matches 'not
// found'.
bool contains_folded(std::string_view text, std::string_view part) {
  return ascii_lower(text).find(ascii_lower(part)) != std::string::npos;
}

// Sets suggestions after tool_failure, replacing any suggestions member it produced.
FamilyJson github_failure(std::string_view error, const Call& call, FamilyJson suggestions) {
  FamilyJson answer = tool_failure(error, echo_of(call));
  answer["suggestions"] = std::move(suggestions);
  return answer;
}

//! Steps 4 to 6 of both tools: an error member or a failing text is a failure
//! with hints for the model; anything else is the data. `what` is "commits" or
//! "merges".
FamilyJson commits_answer(toolkit::TaskOutcome&& outcome, const Call& call, std::string_view what) {
  FamilyJson shaped = shape_outcome(std::move(outcome));
  // Used only inside hint texts, for example 'acme/api'.
  const std::string where = call.owner + "/" + call.repo;
  // The error member counts only as a non-empty string; an empty string falls through to the text
  // check.
  if (shaped.is_object() && shaped.contains("error") && shaped["error"].is_string() &&
      !shaped["error"].get<std::string>().empty()) {
    const std::string error = shaped["error"].get<std::string>();
    FamilyJson suggestions = FamilyJson::array();
    // A 404 message that also names a branch gets both hint groups; when nothing matches, the list
    // stays empty.
    if (contains_folded(error, "not found") || error.find("404") != std::string::npos) {
      suggestions.push_back("Repository '" + where + "' may not exist. Check the exact repo name.");
      suggestions.push_back("Try without specifying owner - it will use the org from credentials.");
    }
    // Unlike the other tests this one is case-sensitive, so 'Branch' alone adds no hint.
    if (error.find("branch") != std::string::npos) {
      suggestions.push_back("Try with branch='main' or branch='master', or omit branch to use default.");
    }
    return github_failure(error, call, std::move(suggestions));
  }
  // Without a text object holding a string output, the scan below is skipped and the outcome is a
  // success.
  const FamilyJson& text = shaped.is_object() && shaped.contains("text") ? shaped["text"] : FamilyJson();
  if (text.is_object() && text.contains("output") && text["output"].is_string()) {
    const std::string output = text["output"].get<std::string>();
    // For example, 'Repository not found' fails with the not-found hint, and 'Error: no commits'
    // fails with the duration hint ending in "commits.".
    if (contains_folded(output, "fail") || contains_folded(output, "error") || contains_folded(output, "not found")) {
      FamilyJson suggestions = FamilyJson::array();
      if (contains_folded(output, "not found")) {
        suggestions.push_back("Repository or branch not found. Verify '" + where + "' exists.");
      }
      // The no-merges wording only counts for the merges tool.
      if (contains_folded(output, "no commits") || (what == "merges" && contains_folded(output, "no merges"))) {
        suggestions.push_back(std::string("Try increasing the duration (e.g., '30d') or check if the branch has ") +
                              (what == "merges" ? "merge commits." : "commits."));
      }
      return github_failure(output, call, std::move(suggestions));
    }
  }
  return tool_success(std::move(shaped), echo_of(call));
}

//! The call's owner, repository, branch and author; an empty owner is the
//! organisation's.
Call call_of(const toolkit::Connector& connector, const FamilyJson& args) {
  Call call;
  // A missing repo becomes empty, which run rejects before any request.
  call.repo = text_arg(args, "repo").value_or("");
  const std::string org = toolkit::connector_key_text(connector, core::protos::GITHUB_ORG);
  const auto owner = text_arg(args, "owner");
  // An absent or whitespace-only owner takes the organisation when that is non-empty; otherwise
  // the argument stands, so a blank owner with no organisation stays blank.
  if (!org.empty() && (!owner || trim(*owner).empty())) {
    worker_log().info("📝 Using org from credentials as owner: " + org);
    call.owner = org;
  } else {
    call.owner = owner.value_or("");
  }
  call.branch = text_arg(args, "branch");
  call.author = text_arg(args, "author");
  return call;
}

TimeRange github_window(const FamilyJson& args) {
  const FamilyJson duration = arg(args, "duration");
  // Only a null duration takes the default; any other value, even an empty string, passes through
  // unchanged.
  return github_time_range(nullptr, nullptr, duration.is_null() ? FamilyJson(kDefaultDuration) : duration);
}

// Rejects an empty repo with its own hint, runs the body through run_guarded with the echo, then
// adds generic hints to any failure still lacking suggestions.
FamilyJson run(std::string_view log_prefix, const Call& call, const std::function<FamilyJson()>& body) {
  if (call.repo.empty()) {
    return github_failure("repo is required", call, FamilyJson::array({"Pass the repository name as repo."}));
  }
  FamilyJson answer = run_guarded(log_prefix, echo_of(call), body);
  // A missing success member counts as failure here.
  if (answer.value("success", false) == false && !answer.contains("suggestions")) {
    answer["suggestions"] = {"Check if the repository name is correct.", "Verify GitHub credentials are valid."};
  }
  return answer;
}

}  // namespace

OrderedJson execute_github_fetch_recent_commits(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  // Resolved before run, so an empty repo fails before any task is built.
  const Call call = call_of(connection.connector, args);
  return run("Error executing GitHub fetch recent commits: ", call, [&] {
    const auto& connector = connection.connector;
    GithubTask task;
    task.set_type(GithubTask::FETCH_RECENT_COMMITS);
    auto* commits = task.mutable_fetch_recent_commits();
    commits->mutable_owner()->set_value(call.owner);
    commits->mutable_repo()->set_value(call.repo);
    if (call.branch) commits->mutable_branch()->set_value(*call.branch);
    if (call.author) commits->mutable_author()->set_value(*call.author);
    // A fresh manager serves each call, and the time window comes only from the duration argument.
    return commits_answer(GithubSourceManager().execute_fetch_recent_commits(github_window(args), task, &connector), call,
                  "commits");
  });
}

// Same flow as the commits tool, except that the task carries no author and the hints use the
// merges wording.
OrderedJson execute_github_fetch_recent_merges(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const Call call = call_of(connection.connector, args);
  return run("Error executing GitHub fetch recent merges: ", call, [&] {
    const auto& connector = connection.connector;
    GithubTask task;
    task.set_type(GithubTask::FETCH_RECENT_MERGES);
    auto* merges = task.mutable_fetch_recent_merges();
    merges->mutable_owner()->set_value(call.owner);
    merges->mutable_repo()->set_value(call.repo);
    if (call.branch) merges->mutable_branch()->set_value(*call.branch);
    return commits_answer(GithubSourceManager().execute_fetch_recent_merges(github_window(args), task, &connector), call,
                  "merges");
  });
}

// Only these two dotted names get executors here.
FamilyToolRegistry github_tool_registry() {
  return {
      {"github.fetch_recent_commits", execute_github_fetch_recent_commits},
      {"github.fetch_recent_merges", execute_github_fetch_recent_merges},
  };
}

}  // namespace morvane::worker::tools
