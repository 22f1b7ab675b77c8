// The steps every connector family's tool function shares: a guard that turns
// any failure into a failure result with the call's echo fields, the
// Connector's processor arguments, and the executor's results shaped into
// plain JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/framework/source_manager.h"
#include "core/utils/credential_utils.h"

namespace morvane::worker::tools {

//! The JSON these pieces speak: the toolkit's, named in full so that the
//! worker's ordered JSON type, visible in this namespace, never takes its place.
using FamilyJson = ::morvane::Json;

//! {"success": true, "data": data} plus the echo fields.
FamilyJson tool_success(FamilyJson data, const FamilyJson& echo = FamilyJson::object());
//! {"success": false, "error": error} plus the echo fields.
FamilyJson tool_failure(std::string_view error, const FamilyJson& echo = FamilyJson::object());

//! A text the model may leave out, for an answer's echo: the text, or null.
::morvane::OrderedJson text_or_null(const std::optional<std::string>& text);

//! `value` as the worker's JSON, members in the order `value` has them
//! (sorted), its texts and JSON text values moved rather than copied: a
//! shaped result of many megabytes is never held twice.
::morvane::OrderedJson to_ordered_json(FamilyJson&& value);

//! A tool's answer on its way out: taken as the toolkit's JSON or as the
//! worker's, it is moved into either, never copied (the JSON library's own
//! conversion between the two copies every text, a result's rows too).
class GuardedAnswer {
 public:
  explicit GuardedAnswer(FamilyJson answer) : answer_(std::move(answer)) {}
  operator FamilyJson() && { return std::move(answer_); }
  operator ::morvane::OrderedJson() && { return to_ordered_json(std::move(answer_)); }

 private:
  FamilyJson answer_;
};

//! Runs `body`; its answer is returned as it is. Any exception it throws is
//! logged to the worker log as `log_prefix` followed by its text and becomes
//! tool_failure(text, echo). Nothing escapes.
GuardedAnswer run_guarded(std::string_view log_prefix, const FamilyJson& echo, const std::function<FamilyJson()>& body);

//! run_guarded, with `prefix` also before a failure's text in the answer.
GuardedAnswer run_guarded_prefixed(std::string_view prefix, const FamilyJson& echo,
                                   const std::function<FamilyJson()>& body);

//! The processor arguments of the family's Connector (its keys under the
//! processor's argument names); throws ToolkitError for a kind whose
//! processor takes none.
FamilyJson processor_arguments_of(const toolkit::Connector& connector);

//! A list outcome as a JSON list of converted results, a single one as one
//! converted result. Rows the outcome carries as text take their place in
//! their result's table (or logs) as a JSON text value (common/json.h),
//! moved there from an outcome given as an rvalue.
FamilyJson shape_outcome(const toolkit::TaskOutcome& outcome);
FamilyJson shape_outcome(toolkit::TaskOutcome&& outcome);

//! The first `text.output` of the shaped results (one object or a list)
//! that contains "error" in any case, if any.
std::optional<std::string> error_text_in(const FamilyJson& shaped);

//! The first `text.output` of the shaped results (one object or a list)
//! that begins with one of the family's failure texts, if any; other texts
//! (a not-found answer, say) are no failure.
std::optional<std::string> failure_text_in(const FamilyJson& shaped,
                                           std::initializer_list<std::string_view> failure_prefixes);

//! The `error` text of an API response result's body (one shaped result, or
//! the first of a list), when it is a non-empty text: for the tasks whose
//! failed read answers {"error": ...} in place of what they list.
std::optional<std::string> response_error_in(const FamilyJson& shaped);

//! The value of `key` in `args` when present and not null, else null.
FamilyJson arg(const FamilyJson& args, std::string_view key);
//! The text of `key` when it is a non-empty text (numbers written out), else
//! nothing: ToolArgs::text. Counts are read with ToolArgs::whole.
std::optional<std::string> text_arg(const FamilyJson& args, std::string_view key);
//! The text of `key` (as text_arg); throws ToolkitError "Missing required
//! argument: KEY" when there is none.
std::string required_text_arg(const FamilyJson& args, std::string_view key);
//! {key: its text or null} for each of `keys`: a call's echo fields.
FamilyJson echo_of(const FamilyJson& args, std::initializer_list<const char*> keys);

}  // namespace morvane::worker::tools
