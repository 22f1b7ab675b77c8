#include "worker/investigation_agent/secret_redaction.h"

#include <algorithm>

#include "common/secret_names.h"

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
    for (auto item : value.items()) {
      const std::string& name = item.key();
      OrderedJson& member = item.value();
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
    for (auto& item : value) count += redact(item);
  } else if (value.is_string()) {
    count += redact_text(value.get_ref<std::string&>());
  } else if (json_text_in(value)) {
    count += edit_json_text_strings(value, [this](std::string_view name, std::string& text) -> std::size_t {
      if (!name.empty() && redact_named_value(name, text)) return 1;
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
