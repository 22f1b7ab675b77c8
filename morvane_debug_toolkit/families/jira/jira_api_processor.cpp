/*
 * Wraps a Jira Cloud site's REST API. Free helpers reduce the configured domain to a site name,
 * recognise account ids and shape request bodies (documents and labels). JiraApiProcessor runs
 * each call as request, then send, then json_of. request builds the URL from the stored site name
 * and adds Basic credentials and the time-out. send throws only when no answer came. json_of
 * checks the status against the accepted set and then the body's shape, and logs and throws with
 * Jira's own words otherwise. list_all_users keeps state between calls: users_cut_ is reset at its
 * start and read afterwards through users_cut().
 */
#include "families/jira/jira_api_processor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/storage/base64.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

// The vendor name is passed to every shared failure-text helper and prefixes the unreachable-site
// error.
constexpr std::string_view kVendor = "Jira";

// True only when the text is exactly `length` characters long and each one is a hex digit of
// either case. An empty text passes only for length 0.
bool hex_run(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Checks the 8-4-4-4-12 grouping. Each of the first four groups runs to the next '-', and the
// fifth takes everything left, so an extra trailing '-' or character makes that group longer than
// 12 and fails.
bool is_uuid(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t start = 0;
  for (size_t index = 0; index < 5; ++index) {
    const size_t end = index == 4 ? text.size() : text.find('-', start);
    // A missing '-' before the fifth group rejects the whole text. So does any group of the wrong
    // length or with a non-hex character.
    if (end == std::string_view::npos || !hex_run(text.substr(start, end - start), kGroups[index])) return false;
    start = end + 1;
  }
  return true;
}

// Blank means nothing but whitespace once trimmed, so an empty URL is blank too.
bool blank(std::string_view text) { return trim(text).empty(); }

// The body is cut by cut_for_log to http::kMaxQuotedAnswer for log lines, so a large error page
// does not flood the log.
std::string body_words(const http::Response& response) { return cut_for_log(response.body, http::kMaxQuotedAnswer); }

//! Jira's own words in an error body: its first `errorMessages` entry, else
//! its `errors` as "field: message" pairs.
std::optional<std::string> jira_words(const http::Response& response) {
  // A body that does not parse, or parses to anything but an object, gives no words. The caller
  // then falls back to the generic unexpected-answer text.
  const auto parsed = http::parse_json(response.body, 16);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (const auto messages = parsed->find("errorMessages"); messages != parsed->end() && messages->is_array()) {
    // The first non-blank string wins. Non-string or blank entries are passed over, and if none is
    // left the `errors` object is tried.
    for (const auto& message : *messages) {
      if (message.is_string() && !is_blank(message.get_ref<const std::string&>())) return message.get<std::string>();
    }
  }
  std::string pairs;
  if (const auto errors = parsed->find("errors"); errors != parsed->end() && errors->is_object()) {
    for (const auto& [field, message] : errors->items()) {
      // Pairs are joined with "; ", and a non-string message is written as its JSON text. For
      // example, {"x": 5} gives "x: 5".
      pairs += (pairs.empty() ? "" : "; ") + field + ": " + (message.is_string() ? message.get<std::string>() : message.dump());
    }
  }
  // No usable message and no pairs means no words at all, never an empty string.
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

//! The failure text of any answer but the one expected: the status and
//! Jira's words, or the page or body it answered instead.
std::string jira_failure_text(const http::Response& response, std::string_view expected = "JSON") {
  // Only a failing status whose body is not an HTML page is searched for Jira's words. A success
  // that still was not what was expected, or an HTML page, goes straight to the unexpected-answer
  // text naming `expected`.
  if (!response.success() && !is_html_answer(response)) {
    if (const auto words = jira_words(response)) {
      http::Response told = response;
      // vendor_failure_text gets a copy whose body is only a message object holding the cut words,
      // so the raw body is not in what it is given.
      told.body = Json{{"message", cut_for_log(*words, http::kMaxQuotedAnswer)}}.dump();
      return vendor_failure_text(kVendor, told);
    }
  }
  return vendor_unexpected_answer_text(kVendor, response, expected);
}

}  // namespace

std::string jira_site_name(std::string_view domain) {
  std::string_view site = trim(domain);
  if (const size_t scheme = site.find("://"); scheme != std::string_view::npos) site.remove_prefix(scheme + 3);
  // std::min with size() turns a missing '/' (npos) into keeping the whole text. The ':' and '.'
  // cuts below work the same way.
  site = site.substr(0, std::min(site.find('/'), site.size()));
  // User-info ("evil.test@acme...") would name another host.
  if (site.find('@') != std::string_view::npos) return {};
  site = site.substr(0, std::min(site.find(':'), site.size()));
  site = site.substr(0, std::min(site.find('.'), site.size()));
  // A site name is 1 to 63 letters, digits or hyphens. Anything else, including the empty result
  // of ".atlassian.net", gives an empty string, which the constructor rejects.
  const bool valid = !site.empty() && site.size() <= 63 && std::all_of(site.begin(), site.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  return valid ? std::string(site) : std::string();
}

bool is_jira_account_id(std::string_view value) {
  // Accepted forms are a bare UUID, or one or more digits, a colon and a UUID. A leading colon
  // means no digits and is refused.
  if (is_uuid(value)) return true;
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view digits = value.substr(0, colon);
  // The part after the first colon must itself be a whole UUID, so a second colon anywhere makes
  // the value fail.
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         is_uuid(value.substr(colon + 1));
}

// The paragraph is always first and is present even for empty text. Each non-blank URL then adds a
// trimmed mediaSingle block, in the given order.
Json jira_document(const std::string& text, const std::vector<std::string>& image_urls) {
  Json content = Json::array();
  content.push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}});
  for (const auto& url : image_urls) {
    if (blank(url)) continue;
    content.push_back(
        {{"type", "mediaSingle"},
         {"content", {{{"type", "media"}, {"attrs", {{"type", "external"}, {"url", std::string(trim(url))}}}}}}});
  }
  return {{"type", "doc"}, {"version", 1}, {"content", std::move(content)}};
}

std::vector<std::string> jira_labels(std::string_view text) {
  std::vector<std::string> labels;
  size_t start = 0;
  // The loop runs while start <= size so the segment after the last comma, even an empty one, is
  // read. After it, start becomes size()+1 and the loop ends.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    std::string label;
    for (const char c : text.substr(start, comma - start)) {
      // Whitespace is removed everywhere, not only at the ends. For example, " a b , ,c" gives
      // "ab" and "c", and the blank middle entry is dropped.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') label += c;
    }
    if (!label.empty()) labels.push_back(std::move(label));
    start = comma + 1;
  }
  return labels;
}

JiraApiProcessor::JiraApiProcessor(std::string api_key, std::string domain, std::string email)
    : api_key_(std::move(api_key)), email_(std::move(email)) {
  // Emptiness is checked on the raw inputs first, so an empty domain gets the credentials message
  // rather than the invalid-domain one.
  if (api_key_.empty() || domain.empty() || email_.empty()) {
    throw ToolkitError("All JIRA credentials (api_key, domain, email) are required");
  }
  // Only the site name is stored, and every URL is rebuilt from it with kCloudDomain. Any scheme,
  // path, port or other host part given in the domain is discarded.
  domain_ = jira_site_name(domain);
  if (domain_.empty()) throw ToolkitError("Invalid JIRA domain: it must be the site's name on the vendor's cloud");
}

std::string JiraApiProcessor::site_url() const { return "https://" + domain_ + std::string(kCloudDomain); }

http::Url JiraApiProcessor::api(std::initializer_list<std::string_view> segments) const {
  auto url = http::Url::parse(site_url() + "/rest/api/3");
  if (!url) throw ToolkitError("JIRA API address: " + url.error());
  // Ticket and project keys are added one segment call at a time rather than concatenated into the
  // path text.
  for (const auto segment : segments) url->segment(segment);
  return std::move(*url);
}

http::Request JiraApiProcessor::request(std::string method, http::Url url, std::optional<Json> body) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // The Basic credential is rebuilt on every request from email_ and api_key_, which are fixed
  // after construction.
  request.headers = {{"Authorization", "Basic " + base64_encode(email_ + ":" + api_key_)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  if (body) request.body = http::Body::json(*body);
  request.total_timeout = kTimeout;
  return request;
}

http::Response JiraApiProcessor::send(const http::Request& request, const std::string& operation,
                                      const std::string& doing) const {
  // A URL the builder marked with a problem is refused before any network call, with the operation
  // named in the error.
  if (!request.url.problem().empty()) {
    throw ToolkitError("JiraApiProcessor." + operation + ":: the address has " + request.url.problem());
  }
  auto response = http::send(request);
  // Only a transport failure throws here. Any HTTP status, including 4xx and 5xx, is returned for
  // the caller to judge.
  if (!response) {
    log_error("JiraApiProcessor." + operation + ":: Exception occurred while " + doing + " for domain: " + domain_ +
              ". Error: " + response.error().text);
    throw ToolkitError(std::string(kVendor) + " could not be reached: " + response.error().text);
  }
  return std::move(*response);
}

std::optional<Json> JiraApiProcessor::json_of(const http::Response& response, const std::string& operation,
                                              const std::string& what, std::initializer_list<long> ok,
                                              std::string_view expected,
                                              const std::function<bool(const Json&)>& shaped) const {
  // The status is checked first. One outside `ok` is logged with a cut body and thrown with Jira's
  // words when the body carries them.
  if (std::find(ok.begin(), ok.end(), response.status) == ok.end()) {
    log_error("JiraApiProcessor." + operation + ":: Error " + what + " for domain: " + domain_ +
              ". Status: " + std::to_string(response.status) + ". Text: " + body_words(response));
    throw ToolkitError(jira_failure_text(response, expected));
  }
  try {
    // With an accepted status, vendor_answer_or_throw still checks that the body is JSON that
    // `shaped` accepts. Its error is logged here with the operation and domain, then rethrown
    // unchanged.
    return vendor_answer_or_throw(response, kVendor, expected, shaped, ok);
  } catch (const ToolkitError& error) {
    log_error("JiraApiProcessor." + operation + ":: Error " + what + " for domain: " + domain_ + ": " + error.what());
    throw;
  }
}

std::optional<Json> JiraApiProcessor::get(const std::string& operation, const std::string& what, http::Url url) {
  // Plain reads accept only 200 and any JSON shape.
  return json_of(send(request("GET", std::move(url)), operation, what), operation, what);
}

bool JiraApiProcessor::test_connection() {
  // The test keeps within its deadline however slowly the site answers.
  const http::Response response = send(CallDeadline(kConnectionTestDeadline).bound(request("GET", api({"myself"}))),
                                       "test_connection", "testing connection");
  try {
    // Only the signed-in user, with its account id, is Jira's success.
    (void)vendor_answer_or_throw(response, kVendor, "the signed-in user's JSON", [](const Json& user) {
      return user.is_object() && user.contains("accountId");
    });
    return true;
  } catch (const ToolkitError&) {
    // Told below with Jira's own words for a refusal.
  }
  // This is reached for any answer that failed the check, whatever its status, so a 200 without
  // accountId is reported as a failure too.
  log_error("JiraApiProcessor.test_connection:: Error testing connection for domain: " + domain_ +
            ". Status: " + std::to_string(response.status) + ". Text: " + body_words(response));
  throw ToolkitError(jira_failure_text(response, "the signed-in user's JSON"));
}

std::optional<Json> JiraApiProcessor::get_users(const std::string& query) {
  http::Url url = api({"user", "search"});
  // The search text travels as the `query` parameter, not in the path.
  url.query("query", query);
  return get("get_users", "fetching users", std::move(url));
}

std::optional<Json> JiraApiProcessor::list_all_projects() {
  return get("list_all_projects", "fetching projects", api({"project"}));
}

std::optional<Json> JiraApiProcessor::list_all_users() {
  // Cleared first so users_cut() describes only this run.
  users_cut_.reset();
  Json users = Json::array();
  std::vector<std::string> gaps;
  // Jira may answer a page shorter than asked while more users follow (it
  // leaves out some it lists), so only an empty page ends the listing, and
  // each page is asked from where the page before it says it ended: its
  // startAt (the one asked, for a bare list) and the users it holds.
  extractors::WalkBound walk("users", kMaxUsers);
  // start is the offset of the next page. It advances by each page's length and jumps forward when
  // Jira says it started later.
  int64_t start = 0;
  for (int page = 0;; ++page) {
    std::string cause;
    try {
      // cause records the inner failure's text before read_page sees it, so a first-page failure
      // can be rethrown with its own words.
      Json listing = walk.read_page([&] {
        try {
          http::Url url = api({"users", "search"});
          url.query("startAt", std::to_string(start));
          url.query("maxResults", std::to_string(kUserPageSize));
          auto answer = get("list_all_users", "fetching users", std::move(url));
          // A paged answer is an object with an integer startAt and a values array. Anything else
          // must be a bare array, handled below.
          const Json said = answer && answer->is_object() ? answer->value("startAt", Json()) : Json();
          if (said.is_number_integer() && answer->contains("values") && (*answer)["values"].is_array()) {
            // A paged answer names where it starts: users it skipped past
            // the start asked are a gap no later page closes.
            if (said.get<int64_t>() > start) {
              gaps.push_back("users " + std::to_string(start + 1) + " to " + std::to_string(said.get<int64_t>()) +
                             " were not listed (Jira answered the page asked from " + std::to_string(start) +
                             " from " + std::to_string(said.get<int64_t>()) + ")");
              start = said.get<int64_t>();
            }
            return Json((*answer)["values"]);
          }
          // An answer that is neither a paged object nor an array, including no JSON at all, is
          // thrown and so counts as that page's failure.
          if (!answer || !answer->is_array()) throw ToolkitError("Jira answered a user listing that is not a list");
          return std::move(*answer);
        } catch (const std::exception& error) {
          cause = error.what();
          throw;
        }
      });
      walk.check_page(listing, "");
      // Only an empty page ends the listing. A short page is followed by another request.
      if (listing.empty()) break;
      start += static_cast<int64_t>(listing.size());
      for (auto& user : listing) {
        // When admit() refuses, walk.cut() is called. The ExtractionCut catch below turns such a
        // stop into users_cut_ and keeps the users already pushed.
        if (!walk.admit()) walk.cut();
        users.push_back(std::move(user));
      }
    } catch (const extractors::WalkPageFailed& stop) {
      // A failed first page with a recorded cause throws that cause, so a listing that read
      // nothing reports the real error. Later failures keep what was read.
      if (page == 0 && !cause.empty()) throw ToolkitError(cause);
      users_cut_ = stop.what();
    } catch (const extractors::ExtractionCut& cut) {
      users_cut_ = cut.what();
    }
    // Any recorded reason ends the loop. Without one, the next page is asked for.
    if (users_cut_) break;
  }
  if (!gaps.empty()) {
    std::string told;
    for (const auto& gap : gaps) told += (told.empty() ? "" : "; ") + gap;
    // Gaps come first, joined by "; ", followed by the walk's own stop reason if there is one.
    users_cut_ = users_cut_ ? told + "; " + *users_cut_ : told;
  }
  if (users_cut_) log_warning("JiraApiProcessor.list_all_users:: " + *users_cut_ + " for domain: " + domain_);
  // The result is always an array, possibly partial, never nothing. Callers read users_cut() to
  // learn whether it is complete.
  return users;
}

std::optional<Json> JiraApiProcessor::get_ticket(const std::string& ticket_key) {
  // The key is cut to 100 characters only in the log wording. The full key goes into the path.
  return get("get_ticket", "fetching ticket " + cut_for_log(ticket_key, 100), api({"issue", ticket_key}));
}

std::optional<Json> JiraApiProcessor::get_project_metadata(const std::string& project_key) {
  return get("get_project_metadata", "fetching project metadata", api({"project", project_key}));
}

std::optional<Json> JiraApiProcessor::get_issue_types_for_project(const std::string& project_key) {
  try {
    const auto metadata = get_project_metadata(project_key);
    // A metadata answer that is not an object, or that has no non-empty issueTypes array, gives
    // nothing rather than an empty list.
    if (!metadata || !metadata->is_object()) return std::nullopt;
    const auto types = metadata->find("issueTypes");
    if (types == metadata->end() || !types->is_array() || types->empty()) return std::nullopt;
    Json kept = Json::array();
    for (const auto& type : *types) {
      if (!type.is_object()) continue;
      // Only id and name are kept, and a missing one becomes JSON null. Non-object entries are
      // skipped.
      kept.push_back({{"id", type.value("id", Json())}, {"name", type.value("name", Json())}});
    }
    return kept;
  } catch (const std::exception& error) {
    log_error(std::string("JiraApiProcessor.get_issue_types_for_project:: Exception occurred while fetching issue "
                          "types for domain: ") +
              domain_ + ". Error: " + error.what());
    return std::nullopt;
  }
}

std::optional<Json> JiraApiProcessor::create_ticket(const NewTicket& ticket) {
  const std::string operation = "create_ticket";
  Json fields = {{"project", {{"key", ticket.project_key}}},
                 {"summary", ticket.summary},
                 {"description", jira_document(ticket.description, ticket.image_urls)},
                 {"issuetype", {{"name", ticket.issue_type}}}};
  std::vector<std::string> labels;
  for (const auto& label : ticket.labels) {
    // Each given label is split again on commas with whitespace removed. One entry "a, b" becomes
    // the labels "a" and "b".
    for (auto& part : jira_labels(label)) labels.push_back(std::move(part));
  }
  // Labels, priority and components are sent only when they have content. Otherwise they are left
  // out of the request.
  if (!labels.empty()) fields["labels"] = labels;
  if (!ticket.priority.empty()) fields["priority"] = {{"name", ticket.priority}};
  if (!ticket.components.empty()) {
    Json components = Json::array();
    for (const auto& name : ticket.components) components.push_back({{"name", name}});
    fields["components"] = std::move(components);
  }
  if (!ticket.assignee.empty()) {
    // An account id is used as it is. Any other text is searched, and the first match's accountId
    // is taken.
    if (is_jira_account_id(ticket.assignee)) {
      fields["assignee"] = {{"accountId", ticket.assignee}};
    } else {
      const auto users = get_users(ticket.assignee);
      if (users && users->is_array() && !users->empty() && (*users)[0].is_object() &&
          (*users)[0].contains("accountId")) {
        fields["assignee"] = {{"accountId", (*users)[0]["accountId"]}};
      } else {
        // No match leaves the ticket unassigned with a warning rather than failing the creation.
        log_warning("JiraApiProcessor.create_ticket:: Could not find user with name '" +
                    cut_for_log(ticket.assignee, 200) + "', ticket will be created unassigned for domain: " + domain_);
      }
    }
  }

  auto post = [&](const Json& with) {
    // Each post rebuilds the request from the current fields, so fields erased below are absent
    // from the next attempt.
    return send(request("POST", api({"issue"}), Json{{"fields", with}}), operation, "creating ticket");
  };
  // Jira's success is the new issue with its key; any other 2xx is told as
  // what came instead. A refused priority or assignee is dropped and the
  // ticket posted again.
  auto created = [&](const http::Response& answer) {
    // Only 200 or 201 with a non-empty string key counts. A 204 or a keyless answer throws through
    // json_of as something other than a created issue.
    return json_of(answer, operation, "creating JIRA ticket", {200, 201}, "a created issue", [](const Json& issue) {
      const auto key = issue.is_object() ? issue.find("key") : issue.end();
      return key != issue.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
    });
  };
  http::Response response = post(fields);
  if (response.success()) return created(response);
  const http::Response first = response;
  // Only a 400 is retried. Every other refusal goes straight to the error below.
  if (first.status == 400) {
    const auto parsed = http::parse_json(first.body);
    // on_priority and on_assignee come from this first refusal only. A retried post's own errors
    // are not parsed.
    const Json errors = parsed && parsed->is_object() ? parsed->value("errors", Json::object()) : Json::object();
    const bool on_priority = errors.is_object() && errors.contains("priority");
    const bool on_assignee = errors.is_object() && errors.contains("assignee");
    // Example: a first 400 naming both fields is posted again without priority. If that is refused
    // too, it is posted once more without assignee as well, so at most three posts are made.
    if (on_priority && fields.contains("priority")) {
      log_warning("JiraApiProcessor.create_ticket:: Priority refused, creating the ticket without it for domain: " +
                  domain_);
      fields.erase("priority");
      response = post(fields);
      if (response.success()) return created(response);
    }
    if (on_assignee && fields.contains("assignee")) {
      log_warning("JiraApiProcessor.create_ticket:: Assignee refused, creating the ticket unassigned for domain: " +
                  domain_);
      fields.erase("assignee");
      response = post(fields);
      if (response.success()) return created(response);
    }
    // The first refusal's errors object is logged, cut to 2000 characters, before the final
    // failure line.
    log_error("JiraApiProcessor.create_ticket:: Error details: " + cut_for_log(to_json_text(errors), 2000));
  }
  log_error("JiraApiProcessor.create_ticket:: Error creating JIRA ticket for domain: " + domain_ +
            ". Status: " + std::to_string(response.status) + ". Text: " + body_words(response));
  // The thrown text describes the last response, which after retries may differ from the first
  // refusal.
  throw ToolkitError(jira_failure_text(response));
}

bool JiraApiProcessor::assign_ticket(const std::string& ticket_key, const std::string& account_id) {
  const http::Response response = send(request("PUT", api({"issue", ticket_key, "assignee"}), Json{{"accountId", account_id}}),
                                       "assign_ticket", "assigning ticket");
  // Only 204 counts as success. Even a 200 is a failure, reported against the expected "204".
  if (response.status == 204) return true;
  log_error("JiraApiProcessor.assign_ticket:: Error assigning ticket for domain: " + domain_ +
            ". Status: " + std::to_string(response.status) + ". Text: " + body_words(response));
  throw ToolkitError(jira_failure_text(response, "204"));
}

std::optional<Json> JiraApiProcessor::search_tickets(const std::string& query, int max_results) {
  const http::Response response =
      send(request("POST", api({"search", "jql"}), Json{{"jql", query}, {"maxResults", max_results}}),
           "search_tickets", "searching tickets");
  return json_of(response, "search_tickets", "searching tickets");
}

std::optional<Json> JiraApiProcessor::add_comment(const std::string& ticket_key, const std::string& comment_text,
                                                  const std::vector<std::string>& image_urls) {
  const http::Response response = send(request("POST", api({"issue", ticket_key, "comment"}),
                                               Json{{"body", jira_document(comment_text, image_urls)}}),
                                       "add_comment", "adding comment");
  // A new comment is accepted with 200 or 201, and any JSON shape passes.
  return json_of(response, "add_comment", "adding comment", {200, 201});
}

}  // namespace morvane::toolkit
