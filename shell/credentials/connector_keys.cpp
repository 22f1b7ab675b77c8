/*
 * Converts connector credentials between the interface's form keys and the credentials file's
 * keys, using a table built once from the family descriptors. connectors() builds that table on
 * its first call from each family that describes an entry. entry_from_form and form_from_entry
 * find a connector by id and walk its key pairs in opposite directions. Integer-flagged fields
 * pass through postgres_port on the way in and come back as decimal text on the way out. Fixed
 * keys are written but not read back, and the common keys pass through both directions unchanged.
 */
#include "shell/credentials/connector_keys.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>
#include <string>

#include "descriptors/family_descriptor.h"

namespace shell::credentials {
namespace {

// The value postgres_port returns for any input it cannot read as a signed 32-bit decimal.
constexpr int32_t kDefaultPostgresPort = 5432;

enum class KeyKind {
  Text,          // text both ways, with a default
  PostgresPort,  // form text <-> integer in the file
};

struct KeyPair {
  std::string_view form;
  std::string_view file;
  std::string_view fallback = "";
  KeyKind kind = KeyKind::Text;
};

struct Connector {
  std::string_view id;
  std::string_view type;
  std::vector<KeyPair> keys;
  //! File keys written with a fixed text whatever the form holds; never read back.
  std::vector<std::pair<std::string_view, std::string_view>> fixed = {};
  //! Reading back gives `type` alone (the form has no inputs).
  bool type_only = false;
};

//! The connectors whose families describe a credentials entry, in the
//! families' order.
const std::vector<Connector>& connectors() {
  // The table is a function-local static, built on the first call and shared afterwards. Later
  // changes to the descriptors do not reach it.
  static const std::vector<Connector> table = [] {
    std::vector<Connector> built;
    for (const morvane::families::FamilyDescriptor& family : morvane::families::family_descriptors()) {
      if (!family.entry) continue;
      const morvane::families::ConnectorEntry& entry = *family.entry;
      Connector connector{entry.id, entry.type, {}, {}, entry.type_only};
      for (const morvane::families::FormField& field : entry.fields) {
        // Any field flagged `integer` becomes a PostgresPort key, whatever connector it belongs
        // to.
        connector.keys.push_back({field.form, field.file, field.fallback,
                                  field.integer ? KeyKind::PostgresPort : KeyKind::Text});
      }
      for (const auto& [file_key, text] : entry.fixed) connector.fixed.emplace_back(file_key, text);
      built.push_back(std::move(connector));
    }
    return built;
  }();
  return table;
}

//! Keys every entry may carry whatever its connector, copied unchanged.
constexpr std::string_view kCommonKeys[] = {"display_name", "tags", "notes", "created_at", "created_by", "updated_at"};

// A linear scan in table order, so the first connector with a matching id is returned.
const Connector* find_connector(std::string_view id) {
  for (const Connector& connector : connectors()) {
    if (connector.id == id) return &connector;
  }
  return nullptr;
}

//! The member `key` of `object` when `object` is an object holding it.
template <class BasicJson>
const BasicJson* member(const BasicJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // A std::string is built because the JSON find takes its own key type.
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::string_view> connector_ids() {
  std::vector<std::string_view> ids;
  for (const Connector& connector : connectors()) ids.push_back(connector.id);
  return ids;
}

// Worked cases: "+5433" gives 5433, "-1" gives -1, and "5x", "" and "99999999999" (out of int32
// range) give 5432. A JSON number such as 5433 also gives 5432, because only strings are read.
int32_t postgres_port(const Json& value) {
  if (!value.is_string()) return kDefaultPostgresPort;
  std::string_view text = value.get_ref<const std::string&>();
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultPostgresPort;
  }
  // from_chars takes a leading '-' but no '+'.
  std::string_view signed_text = text[0] == '-' ? text : digits;
  int32_t port = 0;
  auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), port);
  if (error != std::errc{} || end != signed_text.data() + signed_text.size()) return kDefaultPostgresPort;
  return port;
}

std::optional<OrderedJson> entry_from_form(std::string_view id, const Json& form) {
  const Connector* connector = find_connector(id);
  if (connector == nullptr) return std::nullopt;
  OrderedJson entry = OrderedJson::object();
  entry["type"] = connector->type;
  for (const KeyPair& key : connector->keys) {
    const Json* value = member(form, key.form);
    const std::string file_key(key.file);
    if (key.kind == KeyKind::PostgresPort) {
      // The port key is always written, and it falls back to 5432 when the form lacks it.
      entry[file_key] = postgres_port(value == nullptr ? Json() : *value);
    } else if (value != nullptr && value->is_string()) {
      entry[file_key] = value->get<std::string>();
    } else {
      entry[file_key] = key.fallback;
    }
  }
  // Fixed keys are written after the form keys, so a fixed key overrides a form key with the same
  // file name.
  for (const auto& [file_key, text] : connector->fixed) entry[std::string(file_key)] = text;
  for (std::string_view common : kCommonKeys) {
    // Common keys are copied whatever their JSON type, unlike the connector's own keys.
    if (const Json* value = member(form, common)) entry[std::string(common)] = OrderedJson(*value);
  }
  return entry;
}

Json form_from_entry(std::string_view id, const OrderedJson& entry) {
  Json form = Json::object();
  if (const Connector* connector = find_connector(id)) {
    if (connector->type_only) {
      const OrderedJson* type = member(entry, "type");
      // The entry's own string `type` is preferred, and the table's type is used when the entry
      // lacks one.
      form["type"] = type != nullptr && type->is_string() ? type->get<std::string>() : std::string(connector->type);
    } else {
      for (const KeyPair& key : connector->keys) {
        const OrderedJson* value = member(entry, key.file);
        const std::string form_key(key.form);
        std::string text(key.fallback);
        if (key.kind == KeyKind::PostgresPort) {
          // A stored integer is shown as its decimal text (5432 gives "5432"). A stored string
          // port is ignored and yields the key's fallback.
          if (value != nullptr && value->is_number_integer()) text = value->dump();
        } else if (value != nullptr && value->is_string()) {
          text = value->get<std::string>();
        }
        form[form_key] = std::move(text);
      }
    }
  }
  // Common keys are copied even for an unknown id, which is the only content such a form gets.
  for (std::string_view common : kCommonKeys) {
    if (const OrderedJson* value = member(entry, common)) form[std::string(common)] = Json(*value);
  }
  return form;
}

}  // namespace shell::credentials
