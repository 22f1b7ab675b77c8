// Definitions of the GitHub tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// Appended after the one-line summary of the commit and merge tools; the owner rules describe
// call_of in github_tools.cpp, which swaps an empty owner for the credentials' organisation, and
// the suggestions list is the one commits_answer and run attach to failures.
constexpr std::string_view kGithubErrorAndOwnerRules =
    "Error handling:\n"
    "- If the repository is not found, its name may be wrong: check the name before trying again.\n"
    "- If the branch is not found, retry with branch 'main', then 'master', or omit the branch to use the "
    "repository's default branch.\n"
    "- A failed response carries a 'suggestions' list with hints for the next attempt.\n\n"
    "Owner:\n"
    "- Leave owner empty to use the organization from the credentials (recommended).\n"
    "- Give an owner only when the repository belongs to another organization or user.\n"
    "- Never split a repository name into owner and name: for a repository named 'payments-gateway', pass "
    "repo='payments-gateway', not owner='payments' and repo='gateway'.";

// Used only by the commit and merge tools, where owner is optional; the pull request and release
// tools require owner and have no organisation fallback in their text.
constexpr std::string_view kGithubOwnerHint =
    "Optional: Repository owner (organization or user). Leave empty to use the organization from the credentials.";
// The example shows a hyphenated name kept whole, matching the rule against splitting a name into
// owner and repo.
constexpr std::string_view kGithubRepoHint = "Repository name, exactly as it is (for example 'payments-gateway').";
constexpr std::string_view kGithubBranchHint =
    "Optional: Branch name. Omit it to use the repository's default branch.";
// The 7d default here matches kDefaultDuration, which github_window uses when the duration
// argument is null.
constexpr std::string_view kGithubDurationHint =
    "Optional: How far back to look, e.g. '1h', '24h', '7d'. Default is '7d'.";

}  // namespace

// Builds the table keyed by dotted names such as "github.fetch_recent_commits", while each
// definition carries the underscore name; the dotted keys are the ones github_tool_registry maps
// to executors.
OrderedJson github_definitions() {
  OrderedJson result = OrderedJson::object();
  // Only this tool offers an author filter; the merge tool takes the same parameters without it.
  result["github.fetch_recent_commits"] = make_definition(
      "github_fetch_recent_commits",
      std::string("Fetch recent commits from a GitHub repository. Makes a SINGLE attempt with exact parameters.\n\n") +
          std::string(kGithubErrorAndOwnerRules),
      {{"owner", ParamType::text, kGithubOwnerHint},
       {"repo", ParamType::text, kGithubRepoHint, kRequired},
       {"branch", ParamType::text, kGithubBranchHint},
       {"author", ParamType::text, "Optional: Only commits by this author (GitHub login or email address)."},
       {"duration", ParamType::text, kGithubDurationHint}});

  result["github.fetch_recent_merges"] = make_definition(
      "github_fetch_recent_merges",
      std::string(
          "Fetch recent merge commits from a GitHub repository. Makes a SINGLE attempt with exact parameters.\n\n") +
          std::string(kGithubErrorAndOwnerRules),
      {{"owner", ParamType::text, kGithubOwnerHint},
       {"repo", ParamType::text, kGithubRepoHint, kRequired},
       {"branch", ParamType::text, kGithubBranchHint},
       {"duration", ParamType::text, kGithubDurationHint}});

  // From here on, the descriptions are short and carry no error or owner rules, and owner is
  // required instead of optional.
  result["github.list_pull_requests"] = make_definition(
      "github_list_pull_requests", "List pull requests from a GitHub repository.",
      {{"owner", ParamType::text, "Repository owner (organization or user).", kRequired},
       {"repo", ParamType::text, "Repository name.", kRequired},
       {"state", ParamType::text, "Optional: Pull request state: 'open', 'closed' or 'all'. Default is 'open'."},
       {"limit", ParamType::integer, "Optional: Maximum number of pull requests to return. Default is 30."}});

  // pr_number is a required integer, so the pull request is named by its number rather than by
  // branch.
  result["github.get_pull_request"] = make_definition(
      "github_get_pull_request", "Get details of a specific pull request including files, comments, and reviews.",
      {{"owner", ParamType::text, "Repository owner (organization or user).", kRequired},
       {"repo", ParamType::text, "Repository name.", kRequired},
       {"pr_number", ParamType::integer, "Number of the pull request.", kRequired}});

  // The stated default limit of 10 differs from the 30 stated for pull requests.
  result["github.list_releases"] = make_definition(
      "github_list_releases", "List releases from a GitHub repository.",
      {{"owner", ParamType::text, "Repository owner (organization or user).", kRequired},
       {"repo", ParamType::text, "Repository name.", kRequired},
       {"limit", ParamType::integer, "Optional: Maximum number of releases to return. Default is 10."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
