// Readers of catalogue rows as the SQL processors give them (values as
// text, NULL as none), shared by the SQL family's extractors.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace morvane::toolkit::sql {

using CatalogRow = std::vector<std::optional<std::string>>;

//! The text of `column`; empty when missing or NULL.
inline std::string cell(const CatalogRow& row, size_t column) {
  return column < row.size() && row[column] ? *row[column] : std::string();
}

//! The text of `column`; null when missing or NULL.
inline OrderedJson nullable_cell(const CatalogRow& row, size_t column) {
  return column < row.size() && row[column] ? OrderedJson(*row[column]) : OrderedJson();
}

//! A catalogue number as a JSON number when it reads as one, else its text.
inline OrderedJson number_cell(const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return text;
}

}  // namespace morvane::toolkit::sql
