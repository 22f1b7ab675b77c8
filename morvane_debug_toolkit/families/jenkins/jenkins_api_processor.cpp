/*
 * Talks to a Jenkins server's JSON API with basic authentication and, when enabled, a crumb
 * header. address builds each URL from the base, a "job/<part>" pair per folder level and a tail.
 * request adds credentials, the timeout and any connection-test deadline. make_request adds the
 * crumb, fetching it on first use and once more after a 403; the crumb and its header name stay
 * cached in the object between calls. On top of these sit the connection test, build triggers, a
 * bounded recursive listing of jobs and folders, job parameters, branch tables of multibranch jobs
 * and the last build with its console log, read up to a byte bound.
 */
#include "families/jenkins/jenkins_api_processor.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "common/storage/base64.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "Jenkins";
// Appended to a console log that was cut at kMaxConsoleBytes, so a reader knows its end is
// missing.
constexpr std::string_view kConsoleCutNote = "\n[console output cut at 1 MB]";

using extractors::member_at;
using extractors::text_at;

//! The parts of a job path, empty ones dropped.
std::vector<std::string> job_parts(std::string_view job_name) {
  // Empty parts are dropped, so "a//b/" and "/a/b" both give ["a", "b"] and "" gives none. The
  // loop runs one step past the end so that the last part is taken.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= job_name.size()) {
    const size_t slash = std::min(job_name.find('/', start), job_name.size());
    if (slash > start) parts.emplace_back(job_name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string ascii_contains_lower(const std::string& text) { return ascii_lower(text); }

bool is_multibranch(const std::string& job_class) {
  // Any class name containing "multibranch" in any case counts as a multibranch job.
  return ascii_contains_lower(job_class).find("multibranch") != std::string::npos ||
         job_class.find("WorkflowMultiBranchProject") != std::string::npos ||
         job_class.find("MultiBranchProject") != std::string::npos;
}

//! Epoch milliseconds as the worker's local "%Y-%m-%d %H:%M:%S".
std::string local_time(const Json& timestamp) {
  // Jenkins timestamps are epoch milliseconds. They are cut to whole seconds and formatted in the
  // worker's own time zone, so the same build can read differently on different workers.
  // Non-numbers and failed conversions give "N/A".
  if (!timestamp.is_number()) return "N/A";
  const std::time_t seconds = static_cast<std::time_t>(timestamp.get<double>() / 1000);
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return "N/A";
  // 32 bytes hold the format's 19 characters; strftime returning 0 means the text did not fit.
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) return "N/A";
  return text;
}

std::string value_text(const Json& value) {
  // null reads as "N/A", strings without quotes and anything else as JSON text, e.g. 42 as "42".
  if (value.is_null()) return "N/A";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// The job walk's bound must stay equal to the extractors' shared item bound.
static_assert(JenkinsAPIProcessor::kMaxJobs == extractors::kMaxExtractedItems);

JenkinsAPIProcessor::JenkinsAPIProcessor(std::string url, std::string username, std::string api_token, bool crumb)
    : url_(std::move(url)), username_(std::move(username)), api_token_(std::move(api_token)), crumb_enabled_(crumb) {
  // Without crumbs the token is the only credential, so an empty one is refused here. With crumbs
  // enabled an empty token is accepted.
  if (!crumb_enabled_ && api_token_.empty()) {
    throw ToolkitError("API Token is required when not using crumb authentication");
  }
}

std::string JenkinsAPIProcessor::job_path(const std::string& job_name) {
  std::string path;
  // Each part is encoded on its own and the separating slashes are kept as levels: "team/app"
  // gives "/job/team/job/app".
  for (const auto& part : job_parts(job_name)) path += "/job/" + http::percent_encode(part);
  return path;
}

http::Url JenkinsAPIProcessor::address(const std::string& job_name, std::initializer_list<std::string_view> tail) const {
  // The configured URL is trimmed and parsed on each call; one that does not parse throws before
  // any request is made.
  auto base = http::Url::parse_host(trim(url_));
  if (!base) throw ToolkitError("Invalid Jenkins URL: " + base.error());
  http::Url address = std::move(*base);
  // Each job part adds "job" and the part as separate segments, then the tail follows. For
  // example, "a/b" with {"api", "json"} gives <base>/job/a/job/b/api/json.
  for (const auto& part : job_parts(job_name)) address.segments({"job", part});
  for (const auto segment : tail) address.segment(segment);
  // A segment the URL could not take is reported once, after all segments have been added.
  if (!address.problem().empty()) throw ToolkitError("Invalid Jenkins request: " + address.problem());
  return address;
}

http::Request JenkinsAPIProcessor::request(std::string method, http::Url url, std::chrono::milliseconds timeout) const {
  http::Request request = http::Request::get(std::move(url));
  request.method = std::move(method);
  // Every request carries basic credentials of user and token, even when crumbs are also used.
  request.headers = {{"Authorization", "Basic " + base64_encode(username_ + ":" + api_token_)}};
  request.total_timeout = timeout;
  // When a deadline is set, it bounds the request further.
  if (deadline_) request = deadline_->bound(std::move(request));
  return request;
}

std::optional<std::string> JenkinsAPIProcessor::fetch_crumb() {
  // The crumb issuer sits at the server root, not below any job.
  auto response = http::send(request("GET", address({}, {"crumbIssuer", "api", "json"}), kDefaultTimeout));
  if (!response) {
    log_error("Error fetching crumb: " + response.error().text);
    return std::nullopt;
  }
  // Only Jenkins's own crumb counts; anything else is logged in its words
  // and the request goes without one.
  Json answer;
  try {
    answer = vendor_answer_or_throw(*response, kVendor, "a crumb", [](const Json& crumb) {
      return !text_at(crumb, {"crumb"}).empty() && !text_at(crumb, {"crumbRequestField"}).empty();
    });
  } catch (const ToolkitError& error) {
    log_error(std::string("Failed to fetch Jenkins crumb: ") + error.what());
    return std::nullopt;
  }
  // Both values are cached for later requests. A failed fetch leaves them as they were, so a later
  // make_request tries again while crumb_ is unset.
  crumb_ = text_at(answer, {"crumb"});
  crumb_header_ = text_at(answer, {"crumbRequestField"});
  return crumb_;
}

http::Response JenkinsAPIProcessor::make_request(http::Request request) {
  // A missing crumb is fetched before sending. Failing to get one does not stop the request, which
  // then goes without it.
  if (crumb_enabled_ && !crumb_) fetch_crumb();
  const auto attempt = [&] {
    // Each attempt starts from a copy of the original request, so the retry carries only the fresh
    // crumb header.
    http::Request sent = request;
    if (crumb_enabled_ && crumb_ && crumb_header_) sent.headers.emplace_back(*crumb_header_, *crumb_);
    auto response = http::send(sent);
    if (!response) {
      log_error("Request failed: " + response.error().text);
      throw ToolkitError(response.error().text);
    }
    return std::move(*response);
  };
  http::Response response = attempt();
  // A 403 with crumbs enabled drops the cached crumb, fetches a new one and sends the request once
  // more. The second answer stands whatever its status; without crumbs a 403 is returned as is.
  if (response.status == 403 && crumb_enabled_) {
    crumb_.reset();
    crumb_header_.reset();
    fetch_crumb();
    response = attempt();
  }
  return response;
}

bool JenkinsAPIProcessor::test_connection() {
  // The crumb, the request and its one retry share the test's deadline.
  const ConnectionTestDeadline within_test(deadline_);
  try {
    const http::Response response = make_request(request("GET", address({}, {"api", "json"}), kDefaultTimeout));
    // Only the server's own answer counts: its description, which names its
    // class. A sign-in page or a proxy's 200 says nothing about the token.
    (void)vendor_answer_or_throw(response, kVendor, "the server's description", [](const Json& answer) {
      return answer.is_object() && answer.contains("_class") && answer["_class"].is_string();
    });
    return true;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while testing Jenkins connection with error: ") + error.what());
    throw;
  }
}

bool JenkinsAPIProcessor::run_job(const std::string& job_name, const Json& parameters) {
  try {
    http::Response response;
    // An object with members goes as form fields to buildWithParameters: strings as they are,
    // other values as JSON text, e.g. true as "true". Anything else triggers a plain build with
    // delay=0sec and an empty form body.
    if (parameters.is_object() && !parameters.empty()) {
      std::vector<std::pair<std::string, std::string>> fields;
      for (auto entry = parameters.begin(); entry != parameters.end(); ++entry) {
        fields.emplace_back(entry.key(), entry->is_string() ? entry->get<std::string>() : entry->dump());
      }
      http::Request post = request("POST", address(job_name, {"buildWithParameters"}), kJobTimeout);
      post.body = http::Body::form(fields);
      response = make_request(std::move(post));
    } else {
      http::Url url = address(job_name, {"build"});
      url.query("delay", "0sec");
      http::Request post = request("POST", std::move(url), kJobTimeout);
      post.body = http::Body::raw("application/x-www-form-urlencoded", "");
      response = make_request(std::move(post));
    }
    // Jenkins queues the build and answers 201; a 200 (a sign-in page, a
    // proxy's) queued nothing.
    try {
      (void)vendor_body_or_throw(response, kVendor, "a queued build", true, {201});
    } catch (const ToolkitError& error) {
      throw ToolkitError(std::string("Failed to trigger job build: ") + error.what());
    }
    return true;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while triggering Jenkins job with error: ") + error.what());
    throw;
  }
}

Json JenkinsAPIProcessor::get_all_jobs_recursive(const std::string& folder_path, int depth, int max_depth,
                                                 std::vector<std::string>* gaps) {
  // Gaps go to the caller's list when one is given, else to a local list that is discarded.
  Json jobs = Json::array();
  std::vector<std::string> own_gaps;
  // One bound over the whole tree, folders included.
  extractors::WalkBound walk("jobs and folders", kMaxJobs);
  list_folder(folder_path, depth, max_depth, jobs, gaps != nullptr ? *gaps : own_gaps, walk);
  return jobs;
}

bool JenkinsAPIProcessor::list_folder(const std::string& folder_path, int depth, int max_depth, Json& jobs,
                                      std::vector<std::string>& gaps, extractors::WalkBound& walk) {
  const std::string folder = folder_path.empty() ? std::string("the top level") : "folder " + folder_path;
  // Depth grows by one per folder level. Past max_depth the folder becomes a gap and true is
  // returned, so the walk goes on with its siblings.
  if (depth > max_depth) {
    log_warning("Maximum recursion depth reached at " + folder_path + ". Stopping recursion.");
    gaps.push_back("Jobs below " + folder + " were not listed: folders are descended at most " +
                   std::to_string(max_depth) + " levels deep");
    return true;
  }
  Json listed;
  try {
    http::Url url = address(folder_path, {"api", "json"});
    // The tree parameter limits the answer to the name, URL and class of direct children; deeper
    // levels need further calls.
    url.query("tree", "jobs[name,url,_class]");
    log_info("Fetching jobs from: " + url.describe());
    const http::Response response = make_request(request("GET", std::move(url), kJobTimeout));
    listed = vendor_answer_or_throw(response, kVendor, "a list of jobs", [](const Json& answer) {
      return answer.is_object() && answer.contains("jobs") && answer["jobs"].is_array();
    })["jobs"];
  } catch (const std::exception& error) {
    // A folder that cannot be listed becomes a gap, and the walk continues with the rest.
    log_error(std::string("Error fetching jobs recursively: ") + error.what());
    gaps.push_back("Could not list the jobs of " + folder + ": " + error.what());
    return true;
  }
  for (const auto& job : listed) {
    const std::string name = text_at(job, {"name"});
    // Nameless entries are skipped and do not count against the bound.
    if (name.empty()) continue;
    // Each admitted job or folder uses one unit of the shared bound. When it runs out, a gap is
    // recorded and false unwinds every level, so no further folder is fetched.
    if (!walk.admit()) {
      log_warning("Stopped listing Jenkins jobs at " + std::to_string(walk.bound()));
      gaps.push_back(extractors::walk_cut_text(walk.bound(), "jobs and folders"));
      return false;
    }
    const std::string job_class = text_at(job, {"_class"});
    const std::string full_path = folder_path.empty() ? name : folder_path + "/" + name;
    jobs.push_back({{"name", name}, {"class", job_class}, {"full_path", full_path}});
    const std::string lower = ascii_lower(job_class);
    // A class containing "folder" or "directory" in any case is descended into, after the folder
    // itself has been listed as an entry.
    if (lower.find("folder") == std::string::npos && lower.find("directory") == std::string::npos) continue;
    log_info("Found folder: " + full_path);
    const size_t before = jobs.size();
    const bool go_on = list_folder(full_path, depth + 1, max_depth, jobs, gaps, walk);
    if (jobs.size() == before) {
      log_info("No nested jobs found in " + full_path);
    } else {
      log_info("Found " + std::to_string(jobs.size() - before) + " nested jobs in " + full_path);
    }
    if (!go_on) return false;
  }
  return true;
}

Json JenkinsAPIProcessor::get_job_parameters(const std::string& job_name) {
  try {
    const http::Response response = make_request(request("GET", address(job_name, {"api", "json"}), kJobTimeout));
    const Json job = vendor_answer_or_throw(response, kVendor, "the job's configuration", [](const Json& answer) {
      return answer.is_object();
    });
    // The first property holding a non-empty parameterDefinitions array wins; when there is none,
    // the result is an empty array.
    for (const auto& property : extractors::list_of(member_at(job, {"property"}))) {
      const Json definitions = member_at(property, {"parameterDefinitions"});
      if (definitions.is_array() && !definitions.empty()) return definitions;
    }
    return Json::array();
  } catch (const std::exception& error) {
    log_error(std::string("Error getting job parameters: ") + error.what());
    throw;
  }
}

Json JenkinsAPIProcessor::job_info(const std::string& job_name) {
  http::Url url = address(job_name, {"api", "json"});
  // One request returns the class and each child job's name and last build number, time and
  // result.
  url.query("tree", "_class,jobs[name,lastBuild[number,timestamp,result]]");
  const http::Response response = make_request(request("GET", std::move(url), kJobTimeout));
  // A job names its class; another status, a sign-in page or JSON of another
  // shape is no job.
  try {
    return vendor_answer_or_throw(response, kVendor, "the job's description", [](const Json& answer) {
      return answer.is_object() && answer.contains("_class") && answer["_class"].is_string();
    });
  } catch (const ToolkitError& error) {
    throw ToolkitError(std::string("Failed to fetch job info: ") + error.what());
  }
}

OrderedJson JenkinsAPIProcessor::get_all_branches(const std::string& job_name) {
  const Json info = job_info(job_name);
  const std::string job_class = text_at(info, {"_class"});
  // The class is checked before any row is built: a job of another class throws with its class
  // named.
  if (!is_multibranch(job_class)) {
    throw ToolkitError("Job '" + job_name + "' is not a multibranch pipeline job (class: " + job_class + ")");
  }
  OrderedJson branches = OrderedJson::array();
  for (const auto& branch : extractors::list_of(member_at(info, {"jobs"}))) {
    const Json last = member_at(branch, {"lastBuild"});
    // A branch without builds gets "N/A" in every build column.
    const bool has_build = last.is_object();
    OrderedJson row;
    row["Branch Name"] = text_at(branch, {"name"});
    row["Has Builds"] = has_build ? "Yes" : "No";
    row["Last Build Number"] = has_build ? value_text(member_at(last, {"number"})) : "N/A";
    row["Last Build Status"] = has_build ? value_text(member_at(last, {"result"})) : "N/A";
    row["Last Build Time"] = has_build ? local_time(member_at(last, {"timestamp"})) : "N/A";
    branches.push_back(std::move(row));
  }
  log_info("Found " + std::to_string(branches.size()) + " branches in multibranch job '" + job_name + "'");
  return branches;
}

std::string JenkinsAPIProcessor::console_text(http::Url url) {
  http::Request get = request("GET", std::move(url), kJobTimeout);
  // The crumb is added only when already cached. This read goes through http::stream rather than
  // make_request, so there is no retry after a 403.
  if (crumb_enabled_ && crumb_ && crumb_header_) get.headers.emplace_back(*crumb_header_, *crumb_);
  std::string text;
  bool cut = false;
  auto response = http::stream(get, [&](std::string_view chunk) {
    // The text never exceeds kMaxConsoleBytes, so the room cannot underflow. A chunk that does not
    // fit is cut to the room and the stream stopped: with a bound of 1000, 900 bytes read and a
    // 300-byte chunk, 100 bytes are appended.
    const size_t room = kMaxConsoleBytes - text.size();
    if (chunk.size() > room) {
      text.append(chunk.substr(0, room));
      cut = true;
      return false;
    }
    text.append(chunk);
    return true;
  });
  // A log that could not be read says so, with the status and Jenkins's
  // words or the client's own text: an empty log would read as a build that
  // printed nothing, a sign-in page as the build's own output.
  if (!response && !cut) {
    log_warning("Could not read the Jenkins console text: " + response.error().text);
    return "[the console log could not be read: " + response.error().text + "]";
  }
  // A log cut at the bound stopped the read of a 2xx answer: what was read
  // stands for its body.
  http::Response answer;
  if (response) answer = std::move(*response);
  // A cut read counts as status 200, whether or not a response came back. Only a successful answer
  // takes the streamed text as its body.
  if (cut) answer.status = 200;
  if (answer.success()) answer.body = std::move(text);
  try {
    (void)vendor_body_or_throw(answer, kVendor, "the console log", true);
  } catch (const ToolkitError& error) {
    log_warning(std::string("Could not read the Jenkins console text: ") + error.what());
    return std::string("[the console log could not be read: ") + error.what() + "]";
  }
  return cut ? answer.body + std::string(kConsoleCutNote) : answer.body;
}

OrderedJson JenkinsAPIProcessor::build_row(const Json& build, const std::string& logs) const {
  OrderedJson row;
  try {
    OrderedJson parameters = OrderedJson::object();
    // Parameters from all actions are merged by name; a later action's value for the same name
    // overwrites an earlier one.
    for (const auto& action : extractors::list_of(member_at(build, {"actions"}))) {
      for (const auto& parameter : extractors::list_of(member_at(action, {"parameters"}))) {
        const std::string name = text_at(parameter, {"name"});
        if (!name.empty()) parameters[name] = member_at(parameter, {"value"});
      }
    }
    row["Time"] = local_time(member_at(build, {"timestamp"}));
    row["Build #"] = member_at(build, {"number"});
    row["Status"] = member_at(build, {"result"});
    // Parameters are shown as JSON text indented by two spaces, or as "No parameters".
    row["Parameters"] = parameters.empty() ? std::string("No parameters") : parameters.dump(2);
    row["Logs"] = logs;
  } catch (const std::exception& error) {
    row = OrderedJson::object();
    row["Time"] = "N/A";
    row["Build #"] = "N/A";
    row["Status"] = "Error";
    row["Parameters"] = "Error formatting result";
    row["Logs"] = std::string("Error: ") + error.what();
  }
  return row;
}

OrderedJson JenkinsAPIProcessor::get_last_build(const std::string& job_name,
                                                const std::optional<std::string>& branch_name) {
  const Json info = job_info(job_name);
  const bool multibranch = is_multibranch(text_at(info, {"_class"}));
  http::Response response;
  http::Url console_base;
  // The job's class decides the path. A plain job reads its lastBuild directly; a multibranch job
  // reads it one level down, under the branch.
  if (!multibranch) {
    response = make_request(request("GET", address(job_name, {"lastBuild", "api", "json"}), kJobTimeout));
  } else {
    if (!branch_name || branch_name->empty()) {
      throw ToolkitError(
          "Branch name must be specified for multibranch pipeline jobs. Use the 'Get All Branches' task to see "
          "available branches.");
    }
    response = make_request(
        request("GET", address(job_name, {"job", *branch_name, "lastBuild", "api", "json"}), kJobTimeout));
    // A 404 under a branch is reported as a missing branch; other failures are judged by the check
    // below.
    if (response.status == 404) {
      throw ToolkitError("Branch '" + *branch_name + "' not found in multibranch job '" + job_name + "'");
    }
  }
  // A build has its number: a table of "N/A" would hide that the answer was
  // something else.
  std::optional<Json> build;
  try {
    build = vendor_answer_or_throw(response, kVendor, "a build", [](const Json& answer) {
      return answer.is_object() && member_at(answer, {"number"}).is_number_integer();
    });
  } catch (const ToolkitError& error) {
    throw ToolkitError((multibranch ? "Failed to fetch build details for branch '" + *branch_name + "': "
                                    : std::string("Failed to fetch Jenkins last build: ")) +
                       error.what());
  }
  const Json number = member_at(*build, {"number"});
  std::string logs;
  if (number.is_number_integer()) {
    // The build number was required above. It becomes its own path segment: build 42 is read from
    // .../42/consoleText.
    const std::string build_number = std::to_string(number.get<int64_t>());
    logs = multibranch ? console_text(address(job_name, {"job", *branch_name, build_number, "consoleText"}))
                       : console_text(address(job_name, {build_number, "consoleText"}));
  }
  OrderedJson row = build_row(*build, logs);
  // Multibranch rows also name the branch and the job type. The result is always a one-row table.
  if (multibranch) {
    row["Branch"] = *branch_name;
    row["Job Type"] = "Multibranch Pipeline";
  }
  return OrderedJson::array({std::move(row)});
}

}  // namespace morvane::toolkit
