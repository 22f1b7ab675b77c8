/*
 * Resolves global variables in a task definition by substituting each variable's value for its
 * name in text. resolve_global_variables sorts the form fields into string, string-list and
 * composite fields, then rewrites a top-level member of the definition only when it mentions a
 * variable and is a string in a string field or a list in a string-list or composite field. The
 * variables found are returned as task-local variables beside the rewritten definition. occurs_in
 * decides whether a member mentions a variable, and replace_all and resolve_value do the
 * substitution.
 */
#include "core/framework/executor_utils.h"

#include <set>
#include <string_view>

#include "core/errors.h"

namespace morvane::toolkit {

namespace {

using core::protos::FormField;
using core::protos::LiteralType;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string result;
  size_t start = 0;
  // The search goes on after each match in the original text, so matches never overlap and text
  // put in by `to` is not searched again: replacing "aa" in "aaa" with "b" gives "ba".
  for (size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    result.append(text, start, found - start);
    result += to;
    start = found + from.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

// Whether `name` occurs in a text anywhere within `value` (the value itself,
// the items of a list, the members of an object). Sub-maps come from a
// message's JSON form, whose depth the schema bounds.
bool occurs_in(const OrderedJson& value, const std::string& name) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(name) != std::string::npos;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (occurs_in(item, name)) return true;
    }
  }
  return false;
}

// A variable's value as the text that replaces its name: a text as it is,
// anything else as its JSON text.
std::string replacement_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

OrderedJson resolve_value(const OrderedJson& value, const std::string& gk, const std::string& gv) {
  if (value.is_string()) return replace_all(value.get<std::string>(), gk, gv);
  // Only the direct string members of an object are rewritten; objects and lists nested inside it
  // stay as they are.
  if (value.is_object()) {
    OrderedJson resolved = value;
    for (auto& [key, member] : resolved.items()) {
      if (member.is_string()) member = replace_all(member.get<std::string>(), gk, gv);
    }
    return resolved;
  }
  return value;
}

std::pair<OrderedJson, OrderedJson> resolve_global_variables(const std::vector<FormField>& form_fields,
                                                             const Json& global_variable_set,
                                                             OrderedJson source_task_type_def) {
  std::set<std::string> text_fields;
  std::set<std::string> text_list_fields;
  std::set<std::string> composite_fields;
  for (const auto& field : form_fields) {
    const std::string& name = field.key_name().value();
    if (field.is_composite()) {
      composite_fields.insert(name);
    } else if (field.data_type() == LiteralType::STRING) {
      text_fields.insert(name);
    } else if (field.data_type() == LiteralType::STRING_ARRAY) {
      text_list_fields.insert(name);
    }
  }

  OrderedJson task_local_variables = OrderedJson::object();
  if (!global_variable_set.is_object() || !source_task_type_def.is_object()) {
    return {std::move(source_task_type_def), std::move(task_local_variables)};
  }
  for (const auto& [gk, gv_json] : global_variable_set.items()) {
    // The null check comes before the empty-name check, so a null value throws even when its name
    // is empty.
    if (gv_json.is_null()) throw ToolkitError("Global variable " + gk + " is None");
    if (gk.empty()) continue;
    const std::string gv = replacement_text(gv_json);
    for (auto& [tk, tv] : source_task_type_def.items()) {
      if (!occurs_in(tv, gk)) continue;
      // A variable is recorded as task-local once any member mentions it, even when that member's
      // field or type is not one that gets rewritten below.
      task_local_variables[gk] = gv_json;
      if (text_fields.contains(tk) && tv.is_string()) {
        tv = replace_all(tv.get<std::string>(), gk, gv);
      } else if ((text_list_fields.contains(tk) || composite_fields.contains(tk)) && tv.is_array()) {
        for (auto& item : tv) item = resolve_value(item, gk, gv);
      }
    }
  }
  return {std::move(source_task_type_def), std::move(task_local_variables)};
}

}  // namespace morvane::toolkit
