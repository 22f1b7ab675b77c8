#include "worker/investigation_agent/secret_redaction.h"

#include <algorithm>

#include "common/secret_names.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

SecretRedactor::SecretRedactor(const std::vector<std::string>& values)
    : text_(SavedSecrets{values, {}}) {}

SecretRedactor SecretRedactor::for_run(const OrderedJson& credentials, std::string_view provider_key) {
  SavedSecrets secrets;
  secrets.add_credentials(credentials);
  secrets.values.emplace_back(provider_key);
  secrets.add_environment();
  return SecretRedactor(TextRedactor(secrets));
}

namespace {

bool holds(const OrderedJson& object, const char* member, std::string_view value) {
  const auto found = object.find(member);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

// Every text inside `value` replaced: one secret.
std::size_t mask_texts(OrderedJson& value) {
  std::size_t count = 0;
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) count += mask_texts(item);
  } else if (value.is_string() && value.get_ref<const std::string&>() != kRedacted) {
    value = std::string(kRedacted);
    ++count;
  }
  return std::min<std::size_t>(count, 1);
}

// The private members of a JSON web key.
bool is_private_key_member(std::string_view name) {
  return name == "d" || name == "p" || name == "q" || name == "dp" || name == "dq" || name == "qi" || name == "k";
}

}  // namespace

std::size_t SecretRedactor::redact(OrderedJson& value) const {
  std::size_t count = 0;
  if (value.is_object()) {
    // A member's value is a secret by its name, or by the object it is in:
    // a Kubernetes secret's data, a docker config's registries, an SSM
    // SecureString parameter's value, a JSON web key's private parts.
    const bool kubernetes_secret = holds(value, "kind", "Secret");
    const bool secure_string = holds(value, "Type", "SecureString");
    const bool web_key = value.contains("kty");
    // A pair: a member naming the value member beside it.
    PairMember pair = PairMember::none;
    std::string pair_text;
    for (const auto& [name, member] : value.items()) {
      const PairMember role = pair_member(name);
      if (role == PairMember::none || role == PairMember::value) continue;
      if (member.is_string()) {
        pair = role;
        pair_text = member.get<std::string>();
      } else if (role == PairMember::flag && member.is_boolean()) {
        pair = role;
        pair_text = member.get<bool>() ? "true" : "false";
      }
    }
    for (auto item : value.items()) {
      const std::string& name = item.key();
      OrderedJson& member = item.value();
      if (member.is_string() && pair != PairMember::none && pair_member(name) == PairMember::value &&
          redact_pair_value(pair, pair_text, member.get_ref<std::string&>())) {
        ++count;
        continue;
      }
      // An object under a secret's name holds it as its value member
      // (Spring's `/env`, `terraform output -json`).
      if (member.is_object() && secret_name_rule(name) != SecretNameRule::none) {
        for (auto inner : member.items()) {
          if (inner.value().is_string() && pair_member(inner.key()) == PairMember::value &&
              redact_named_value(name, inner.value().get_ref<std::string&>())) {
            ++count;
          }
        }
      }
      if ((member.is_object() || member.is_array()) &&
          (name == "auths" || (kubernetes_secret && (name == "data" || name == "stringData")))) {
        count += mask_texts(member);
        continue;
      }
      if (member.is_string()) {
        std::string& text = member.get_ref<std::string&>();
        if ((secure_string && name == "Value") || (web_key && is_private_key_member(name))) {
          count += mask_texts(member);
          continue;
        }
        if (redact_named_value(name, text)) {
          ++count;
          continue;
        }
      }
      count += redact(member);
    }
  } else if (value.is_array()) {
    // Cells of one row (`{"name": column, "value": cell}`): a name column's
    // cell names the value column's cell beside it.
    PairMember row_pair = PairMember::none;
    std::string row_text;
    OrderedJson* row_value = nullptr;
    for (auto& item : value) {
      if (!item.is_object()) continue;
      const auto column = item.find("name");
      const auto cell = item.find("value");
      if (column == item.end() || cell == item.end() || !column->is_string() || !cell->is_string()) continue;
      const PairMember role = pair_member(column->get_ref<const std::string&>());
      if (role == PairMember::value) {
        row_value = &*cell;
      } else if (role != PairMember::none) {
        row_pair = role;
        row_text = cell->get<std::string>();
      }
    }
    if (row_value != nullptr && row_pair != PairMember::none &&
        redact_pair_value(row_pair, row_text, row_value->get_ref<std::string&>())) {
      ++count;
    }
    for (auto& item : value) count += redact(item);
  } else if (value.is_string()) {
    count += redact_text(value.get_ref<std::string&>());
  } else if (json_text_in(value)) {
    // The pair whose name member came last, and the container it is in (a
    // value comes after its name in the rows and answers read here).
    struct Pair {
      std::size_t container = 0;
      PairMember role = PairMember::none;
      std::string text;
    };
    // A cell's column (`{"name": column, "value": cell}`, the SQL tools'
    // rows), and the pair its row makes of a name column and a value one.
    struct Cells {
      Pair pair;
      Pair row;
      std::size_t cell = 0;
      std::string column;
    } state;
    count += edit_json_text_strings(value, [this, &state](const JsonTextPlace& place, std::string& text) -> std::size_t {
      if (place.container < state.pair.container || place.container < state.cell) state = {};  // the second pass
      if (place.name.empty()) return redact_text(text);
      const PairMember role = pair_member(place.name);
      if (role == PairMember::value) {
        const Pair& pair = state.pair;
        if (pair.role != PairMember::none && pair.container == place.container &&
            redact_pair_value(pair.role, pair.text, text)) {
          return 1;
        }
        if (!place.container_name.empty() && redact_named_value(place.container_name, text)) return 1;
        if (state.cell == place.container && place.outer != 0) {
          const PairMember column = pair_member(state.column);
          if (column == PairMember::value && state.row.container == place.outer &&
              redact_pair_value(state.row.role, state.row.text, text)) {
            return 1;
          }
          if (column != PairMember::none && column != PairMember::value) state.row = {place.outer, column, text};
        }
      } else if (role != PairMember::none) {
        state.pair = {place.container, role, text};
        if (role == PairMember::name) {
          state.cell = place.container;
          state.column = text;
        }
      }
      if (redact_named_value(place.name, text)) return 1;
      return redact_text(text);
    });
  }
  return count;
}

void SecretRedactor::redact_result(OrderedJson& result) const {
  const std::size_t count = redact(result);
  if (count == 0 || !result.is_object()) return;
  result["redacted"] = std::to_string(count) + (count == 1 ? " secret was" : " secrets were") +
                       " replaced by \"[redacted]\" in this result before it was shown to the model.";
}

}  // namespace morvane::worker::investigation_agent
