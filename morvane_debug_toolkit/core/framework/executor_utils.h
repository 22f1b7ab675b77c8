// Resolution of a task before it runs: global variables substituted into the
// task type's fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/protos/ui_definition.pb.h"

namespace morvane::toolkit {

//! The task type's sub-map with every global variable (name as written,
//! sigil included) replaced in its text, text-list and composite fields, and
//! the variables that occurred there. A variable whose value is null throws
//! "Global variable NAME is None".
std::pair<OrderedJson, OrderedJson> resolve_global_variables(
    const std::vector<core::protos::FormField>& form_fields, const Json& global_variable_set,
    OrderedJson source_task_type_def);

//! `value` with every `gk` replaced by `gv` when it is a text, in each text
//! member when it is an object; anything else unchanged.
OrderedJson resolve_value(const OrderedJson& value, const std::string& gk, const std::string& gv);

}  // namespace morvane::toolkit
