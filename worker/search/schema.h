// The asset index's fields. Tokenized fields are split into lower-cased
// words; raw fields are one exact token; stored-only fields hold JSON text
// that is returned with a hit but never searched.
#pragma once

#include <array>
#include <string_view>

namespace morvane::worker::search {

enum class FieldAnalysis { tokenized, raw, stored_only };

struct SchemaField {
  std::string_view name;
  FieldAnalysis analysis;
  bool default_search;  //!< searched by terms without a field name
};

inline constexpr std::array<SchemaField, 19> kSchema = {{
    {"doc_id", FieldAnalysis::raw, false},
    {"name", FieldAnalysis::tokenized, true},
    {"description", FieldAnalysis::tokenized, true},
    {"dashboard_name", FieldAnalysis::tokenized, true},
    {"panel_title", FieldAnalysis::tokenized, true},
    {"service_name", FieldAnalysis::tokenized, true},
    {"families", FieldAnalysis::tokenized, true},
    {"queries", FieldAnalysis::tokenized, true},
    {"alternate_names", FieldAnalysis::tokenized, true},
    {"doc_type", FieldAnalysis::raw, false},
    {"platform", FieldAnalysis::raw, false},
    {"category", FieldAnalysis::raw, false},
    {"component_type", FieldAnalysis::raw, false},
    {"metadata_json", FieldAnalysis::stored_only, false},
    {"connector_name", FieldAnalysis::raw, false},
    {"dashboard_uid", FieldAnalysis::raw, false},
    {"panel_id", FieldAnalysis::raw, false},
    {"related_services", FieldAnalysis::stored_only, false},
    {"tags", FieldAnalysis::stored_only, false},
}};

inline constexpr std::array<std::string_view, 8> kDefaultSearchFields = {
    "name", "description", "dashboard_name", "panel_title", "service_name", "families", "queries", "alternate_names"};

//! The schema field named `name`, or null.
constexpr const SchemaField* find_schema_field(std::string_view name) {
  for (const auto& field : kSchema) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace morvane::worker::search
