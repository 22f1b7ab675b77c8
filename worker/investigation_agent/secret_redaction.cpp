#include "worker/investigation_agent/secret_redaction.h"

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

std::size_t SecretRedactor::redact(OrderedJson& value) const {
  std::size_t count = 0;
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) count += redact(item);
  } else if (value.is_string()) {
    count += redact_text(value.get_ref<std::string&>());
  } else if (json_text_in(value)) {
    count += edit_json_text_strings(value, [this](std::string& text) { return redact_text(text); });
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
