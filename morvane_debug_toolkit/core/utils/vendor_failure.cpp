/*
 * Builds readable one-line texts about vendor HTTP answers that failed, were not what was
 * expected, or were only partial. vendor_failure_text wraps vendor_failure_detail, which names the
 * status-based causes (rate limit, redirect, Retry-After) and adds the body's words from
 * vendor_answer_text. vendor_answer_text reads the body's error members through words_in and
 * shard_reasons. vendor_unexpected_answer_text first checks for problem reports and 207, then HTML
 * pages and empty bodies. partial_answer reads a successful JSON answer through configured JSON
 * pointers. Text quoted from the vendor passes through shown_vendor_text, so control bytes come
 * out escaped.
 */
#include "core/utils/vendor_failure.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>

#include "common/http/status.h"
#include "common/text.h"
#include "common/utf8.h"

namespace morvane::toolkit {
namespace {

//! The first text of `value` as a vendor's error member holds it.
std::optional<std::string> words_in(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!is_blank(text)) return text;
    return std::nullopt;
  }
  if (value.is_object()) {
    // The keys are tried in this order, recursing into each one, and the first non-blank text
    // wins. Example: {"message":{"detail":"x"}} gives "x".
    for (const char* key : {"message", "detail", "msg", "reason"}) {
      if (const auto found = value.find(key); found != value.end()) {
        if (auto text = words_in(*found)) return text;
      }
    }
  }
  // Only the first element of an array is looked at, so a wordless first element yields nothing
  // even when later ones have text.
  if (value.is_array() && !value.empty()) return words_in(value.front());
  return std::nullopt;
}

//! The words of a search's failed shards, each once, in the order met: the
//! `reason` of each of `failures` (with its cause), at most a few of them;
//! texts already in `known` are left out.
std::vector<std::string> shard_reasons(const Json& failures, std::set<std::string> known = {}) {
  std::vector<std::string> reasons;
  if (!failures.is_array()) return reasons;
  for (const auto& failure : failures) {
    // At most five reasons are collected. Failures after that are not read at all.
    if (reasons.size() >= 5) break;
    // A failure object with a "reason" member is read through that member; anything else is
    // searched as it stands.
    const Json& reason = failure.is_object() && failure.contains("reason") ? failure["reason"] : failure;
    auto words = words_in(reason);
    if (!words) continue;
    if (reason.is_object()) {
      const auto cause = reason.find("caused_by");
      if (cause != reason.end()) {
        // The cause is appended only when its words differ. Example: "query failed" with a cause
        // of "too many clauses" gives "query failed (too many clauses)".
        if (auto deeper = words_in(*cause); deeper && *deeper != *words) *words += " (" + *deeper + ")";
      }
    }
    // insert() reports false for a text already seen. `known` is taken by value, so the caller's
    // set is left untouched.
    if (known.insert(*words).second) reasons.push_back(std::move(*words));
  }
  return reasons;
}

std::string joined(const std::vector<std::string>& texts, std::string_view between = "; ") {
  std::string text;
  for (const auto& one : texts) {
    if (!text.empty()) text += between;
    text += one;
  }
  return text;
}

//! Whole epoch seconds of a reset header (fractions cut), when readable; a
//! small value counts seconds from now, as some vendors write it.
std::optional<int64_t> reset_epoch(const http::Response& response, std::string_view header) {
  if (header.empty()) return std::nullopt;
  const auto value = response.header(header);
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Rejects text that is not a number, zero, negatives, NaN (through !(seconds > 0)), and anything
  // above 1e11.
  if (error != std::errc() || end == text.data() || !(seconds > 0) || seconds > 1e11) return std::nullopt;
  // Values below 1e9 count as seconds from now, so "30" means now plus 30. "1714550400" is taken
  // as an absolute epoch time.
  if (seconds < 1e9) {
    using namespace std::chrono;
    return duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count() +
           static_cast<int64_t>(seconds);
  }
  return static_cast<int64_t>(seconds);
}

std::string utc_text(int64_t epoch_seconds) {
  const std::time_t time = static_cast<std::time_t>(epoch_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string vendor_answer_text(const http::Response& response) {
  const std::string_view body = trim(response.body);
  // A blank body has nothing to say, so the result is empty.
  if (body.empty()) return {};
  if (body.front() == '{' || body.front() == '[') {
    if (auto parsed = http::parse_json(body, 32); parsed) {
      if (parsed->empty()) return {};  // {} or []: nothing said
      if (parsed->is_object()) {
        // The first listed key whose value has words decides the text. Example:
        // {"error":{"message":"bad"}} gives "bad".
        for (const char* key : {"detail", "message", "error", "errors", "error_description", "title"}) {
          if (const auto found = parsed->find(key); found != parsed->end()) {
            auto words = words_in(*found);
            if (!words) continue;
            // A search that failed on its shards ("all shards failed") says
            // why in each shard's reason.
            if (found->is_object()) {
              std::vector<std::string> reasons;
              for (const char* shards : {"failed_shards", "root_cause"}) {
                if (const auto listed = found->find(shards); listed != found->end()) {
                  // Seeded with the reasons gathered so far and the top-level words, so a
                  // root_cause that repeats a failed_shards reason, or the message itself, is not
                  // said twice.
                  std::set<std::string> known(reasons.begin(), reasons.end());
                  known.insert(*words);
                  for (auto& reason : shard_reasons(*listed, known)) reasons.push_back(std::move(reason));
                }
              }
              // Example: "all shards failed: reason A; reason B".
              if (!reasons.empty()) *words += ": " + joined(reasons);
            }
            return shown_vendor_text(cut_for_log(*words, http::kMaxQuotedAnswer));
          }
        }
      }
    }
  }
  // Bytes that are not UTF-8 (UTF-16 text, compressed data) are quoted
  // replaced: the failure's text goes wherever a text goes.
  return shown_vendor_text(to_valid_utf8(cut_for_log(body, http::kMaxQuotedAnswer)));
}

std::string vendor_failure_text(std::string_view vendor, const http::Response& response,
                                std::string_view rate_limit_remaining_header,
                                std::string_view rate_limit_reset_header) {
  const std::string detail = vendor_failure_detail(response, rate_limit_remaining_header, rate_limit_reset_header);
  // The detail follows a colon only when there is one, for example "X answered 502" alone when
  // nothing more is known.
  return std::string(vendor) + " answered " + std::to_string(response.status) + (detail.empty() ? "" : ": " + detail);
}

std::string vendor_failure_detail(const http::Response& response, std::string_view rate_limit_remaining_header,
                                  std::string_view rate_limit_reset_header) {
  std::string text;
  // An empty header name means the vendor has no remaining-calls header.
  const auto remaining =
      rate_limit_remaining_header.empty() ? std::nullopt : response.header(rate_limit_remaining_header);
  const auto reset = reset_epoch(response, rate_limit_reset_header);
  // 429 is always a rate limit. 403 counts as one only when the remaining header reads "0", or,
  // when that header is absent, when the reset header is readable.
  const bool rate_limited = response.status == 429 ||
                            (response.status == 403 && (remaining ? trim(*remaining) == "0" : reset.has_value()));
  if (rate_limited) {
    text = "the rate limit was reached";
    if (reset) text += "; it resets at " + utc_text(*reset);
  } else if (response.status >= 300 && response.status <= 399) {
    // Where it leads, without its query (which may carry anything).
    const auto location = response.header("Location");
    // The query string is cut at '?' before the target is quoted.
    const std::string_view target = location ? trim(*location).substr(0, trim(*location).find('?')) : "";
    text = "a redirect" + (target.empty() ? std::string() : " to " + shown_vendor_text(cut_for_log(target, 200))) +
           ", which is not followed";
  }
  if (const std::string words = vendor_answer_text(response); !words.empty()) {
    // The body's words stand alone, follow a rate limit in parentheses, or follow a redirect after
    // a colon.
    text += text.empty() ? words : rate_limited ? " (" + words + ")" : ": " + words;
  }
  // A wait the vendor asked for and that was not waited (it would pass the
  // call's deadline, or the retries were spent) is named with the answer.
  if (response.status == 429 || response.status == 503) {
    const auto retry_after = response.header("Retry-After");
    const std::string_view asked = retry_after ? trim(*retry_after) : std::string_view();
    // A blank value or "0" asks for no wait and is left out.
    if (!asked.empty() && asked != "0") {
      // All digits means a number of seconds. Anything else is quoted as an HTTP date, made valid
      // UTF-8 and escaped.
      const bool seconds = asked.find_first_not_of("0123456789") == std::string_view::npos;
      text += (text.empty() ? "" : "; ") + std::string("it asked to wait ") +
              (seconds ? cut_for_log(asked, 20) + " s" : "until " + shown_vendor_text(to_valid_utf8(cut_for_log(asked, 64)))) +
              " before trying again";
    }
  }
  return text;
}

namespace {

//! At most `limit` bytes of `text` with every run of blanks made one.
std::string first_words(std::string_view text, size_t limit) {
  std::string words;
  bool blank = false;
  for (const char c : trim(text)) {
    // Each run of whitespace becomes one space. Leading blanks add nothing, because `words` is
    // still empty.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !words.empty()) words += ' ';
    blank = false;
    words += c;
    // Collection stops at twice the limit, so a huge body is not copied whole; cut_for_log then
    // cuts the text to the limit.
    if (words.size() >= limit * 2) break;
  }
  return shown_vendor_text(to_valid_utf8(cut_for_log(words, limit)));
}

constexpr size_t kPageWords = 200;

//! An HTML page's title, else its text without the tags, cut short.
std::string page_words(std::string_view body) {
  // Only the first 64 KiB are searched. Positions found in the lowered copy are used to index
  // `body`, which relies on ascii_lower keeping each byte in its place.
  const std::string lowered = ascii_lower(body.substr(0, std::min<size_t>(body.size(), 64 * 1024)));
  if (const size_t open = lowered.find("<title"); open != std::string::npos) {
    const size_t start = lowered.find('>', open);
    // `end` stays npos when there is no '>' after "<title" or no closing tag, and the title is
    // then skipped.
    const size_t end = start == std::string::npos ? start : lowered.find("</title", start);
    if (end != std::string::npos) {
      // The title is taken from the original body, so its case is kept.
      std::string title = first_words(body.substr(start + 1, end - start - 1), kPageWords);
      // A blank title falls through to the stripped page text.
      if (!title.empty()) return title;
    }
  }
  std::string text;
  bool in_tag = false;
  // The scan stops after 800 bytes of text. Each '<' adds a space, so the texts of adjacent
  // elements do not run together.
  for (size_t at = 0; at < lowered.size() && text.size() < kPageWords * 4; ++at) {
    const char c = body[at];
    if (c == '<') {
      in_tag = true;
      text += ' ';
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text += c;
    }
  }
  return first_words(text, kPageWords);
}

}  // namespace

bool is_html_answer(const http::Response& response) {
  if (const auto type = response.header("Content-Type"); type && ascii_lower(*type).find("text/html") != std::string::npos) {
    return true;
  }
  // Only the first 16 bytes of the trimmed body are compared.
  const std::string opening = ascii_lower(trim(response.body).substr(0, 16));
  return opening.starts_with("<!doctype html") || opening.starts_with("<html");
}

std::string vendor_unexpected_answer_text(std::string_view vendor, const http::Response& response,
                                          std::string_view expected) {
  const std::string answered = std::string(vendor) + " answered " + std::to_string(response.status);
  const bool html = is_html_answer(response);
  if (!response.success()) {
    if (!html) return vendor_failure_text(vendor, response);
    // A copy with the body cleared lets the detail name only the status-based causes. The page is
    // then described by page_words instead of its raw markup.
    http::Response bare = response;
    bare.body.clear();
    const std::string detail = vendor_failure_detail(bare);
    const std::string words = page_words(response.body);
    return answered + (detail.empty() ? "" : ": " + detail) + " with an HTML page" + (words.empty() ? "" : ": " + words);
  }
  // On success, a problem report or a 207 answer is told before any check for HTML.
  if (std::string problem = vendor_problem_text(vendor, response); !problem.empty()) return problem;
  if (html) {
    const std::string words = page_words(response.body);
    return answered + " with an HTML page, not " + std::string(expected) + (words.empty() ? "" : ": " + words);
  }
  if (trim(response.body).empty()) return answered + " with an empty body, not " + std::string(expected);
  return answered + " with a body that is not " + std::string(expected) + ": " +
         first_words(response.body, kPageWords);
}

std::string vendor_not_json_text(std::string_view vendor, const http::Response& response, std::string_view cause,
                                 std::string_view expected) {
  // An HTML page or an empty body is told as what it is; other text by the
  // parser's cause and its first words.
  if (is_html_answer(response) || is_blank(response.body)) {
    return vendor_unexpected_answer_text(vendor, response, expected);
  }
  return std::string(vendor) + " answered " + std::to_string(response.status) +
         " with a body that is not the JSON expected: " + std::string(cause) + "; it begins: " +
         first_words(response.body, kPageWords);
}

std::string shown_vendor_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\n' || c == '\t') {
      shown += c;
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      shown += escape;
    }
  }
  return shown;
}

bool is_problem_answer(const http::Response& response) {
  const auto type = response.header("Content-Type");
  if (!type) return false;
  const std::string lowered = ascii_lower(trim(*type));
  // A prefix match accepts parameters such as "; charset=utf-8".
  return lowered.starts_with("application/problem+json") || lowered.starts_with("application/problem+xml");
}

std::string vendor_problem_text(std::string_view vendor, const http::Response& response) {
  // Only successful answers are checked; failures are told by vendor_failure_text.
  if (!response.success()) return {};
  const std::string answered = std::string(vendor) + " answered " + std::to_string(response.status);
  if (is_problem_answer(response)) {
    // RFC 9457: `title` names the kind of problem, `detail` this one,
    // `status` the status the problem stands for.
    std::string told;
    long named_status = 0;
    if (auto parsed = http::parse_json(trim(response.body), 32); parsed && parsed->is_object()) {
      for (const char* key : {"title", "detail"}) {
        const auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_string() || is_blank(found->get_ref<const std::string&>())) continue;
        const std::string words = found->get<std::string>();
        // A detail already contained in the text gathered so far is skipped, so the text never
        // reads "X: X".
        if (told.find(words) != std::string::npos) continue;
        told += (told.empty() ? "" : ": ") + words;
      }
      if (const auto status = parsed->find("status"); status != parsed->end() && status->is_number_integer()) {
        named_status = status->get<long>();
      }
    }
    // A report whose title and detail are both missing or blank, or whose body does not parse,
    // falls back to the generic error members.
    if (told.empty()) told = vendor_answer_text(response);
    std::string text = answered + " with a problem report, not a result";
    if (!told.empty()) text += ": " + shown_vendor_text(to_valid_utf8(cut_for_log(told, http::kMaxQuotedAnswer)));
    // The status the report names is added only when it differs from the HTTP status, for example
    // a 200 answer that reports 404.
    if (named_status != 0 && named_status != response.status) {
      text += " (status " + http::status_with_reason(named_status) + ")";
    }
    return text;
  }
  if (response.status == 207) {
    // Multi-Status: the answer holds an outcome per part, some perhaps
    // failed; no vendor here answers a whole result so.
    const std::string words = vendor_answer_text(response);
    return answered + " Multi-Status, an answer in parts, not a whole result" + (words.empty() ? "" : ": " + words);
  }
  return {};
}

namespace {

//! A warning's words: a text, or an object's title and detail (else its
//! message), else its JSON.
std::string warning_words(const Json& warning) {
  if (warning.is_string()) return warning.get<std::string>();
  if (warning.is_object()) {
    std::string told;
    for (const char* key : {"title", "detail"}) {
      const auto found = warning.find(key);
      if (found == warning.end() || !found->is_string() || is_blank(found->get_ref<const std::string&>())) continue;
      told += (told.empty() ? "" : ": ") + found->get<std::string>();
    }
    if (!told.empty()) return told;
    if (auto words = words_in(warning)) return *words;
  }
  // Anything else, such as numbers, arrays or objects without words, is given as its JSON text.
  return warning.dump();
}

const Json* pointed(const Json& answer, const std::string& pointer) {
  // An empty pointer means the sign is not configured, even though an empty JSON pointer would
  // select the whole answer.
  if (pointer.empty()) return nullptr;
  try {
    const Json::json_pointer at(pointer);
    // contains() is checked first, so a path that is absent returns null instead of throwing from
    // at(). A malformed pointer throws and is caught below.
    if (!answer.contains(at)) return nullptr;
    return &answer.at(at);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

}  // namespace

PartialAnswer partial_answer(std::string_view vendor, const Json& answer, const PartialAnswerSigns& signs) {
  PartialAnswer partial;
  std::vector<std::string> parts;
  if (const Json* status = pointed(answer, signs.status_at); status != nullptr && status->is_string()) {
    const std::string& value = status->get_ref<const std::string&>();
    // Only a string status listed in cut_statuses counts as a sign of a cut answer.
    if (std::find(signs.cut_statuses.begin(), signs.cut_statuses.end(), value) != signs.cut_statuses.end()) {
      parts.push_back("its status is \"" + value + "\"");
    }
  }
  if (const Json* shards = pointed(answer, signs.shards_at); shards != nullptr && shards->is_object()) {
    const Json total = shards->value("total", Json());
    const Json failed = shards->value("failed", Json());
    // Nothing is said unless both counts are integers and at least one shard failed.
    if (total.is_number_integer() && failed.is_number_integer() && failed.get<int64_t>() > 0) {
      const int64_t of = total.get<int64_t>(), count = failed.get<int64_t>();
      // The answer is a failure only when every shard failed. Example: 5 of 5 gives "every shard
      // failed (5 of 5)", while 2 of 5 gives "2 of 5 shards failed, so what they hold is missing".
      partial.failed = of > 0 && count >= of;
      std::string told = partial.failed ? "every shard failed (" + std::to_string(count) + " of " + std::to_string(of) + ")"
                                        : std::to_string(count) + " of " + std::to_string(of) +
                                              " shards failed, so what they hold is missing";
      const auto reasons = shard_reasons(shards->value("failures", Json()));
      if (!reasons.empty()) told += ": " + joined(reasons);
      parts.push_back(std::move(told));
    }
  }
  if (const Json* warnings = pointed(answer, signs.warnings_at); warnings != nullptr) {
    std::vector<std::string> said;
    if (warnings->is_array()) {
      for (const auto& warning : *warnings) {
        // At most ten warnings are quoted. Blank ones are dropped and do not count toward the ten.
        if (said.size() >= 10) break;
        if (std::string words = warning_words(warning); !is_blank(words)) said.push_back(std::move(words));
      }
    } else if (warnings->is_string() && !is_blank(warnings->get_ref<const std::string&>())) {
      said.push_back(warnings->get<std::string>());
    }
    if (!said.empty()) parts.push_back("warnings: " + joined(said));
  }
  // With no sign found, the default-constructed PartialAnswer comes back.
  if (parts.empty()) return partial;
  // `missing` joins the parts with "; ", cut and escaped. `text` puts the vendor's name in front
  // of it.
  partial.missing = shown_vendor_text(to_valid_utf8(cut_for_log(joined(parts), http::kMaxQuotedAnswer)));
  partial.text = std::string(vendor) + "'s answer is " + (partial.failed ? "a failure" : "partial") + ": " +
                 partial.missing;
  return partial;
}

}  // namespace morvane::toolkit
