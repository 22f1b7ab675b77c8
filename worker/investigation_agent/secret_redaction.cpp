#include "worker/investigation_agent/secret_redaction.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/regex.h"
#include "common/text.h"

extern char** environ;

namespace morvane::worker::investigation_agent {

namespace {

// How much of the AWS shared credentials file is read.
constexpr std::streamsize kMaxCredentialsFileBytes = 1024 * 1024;

bool is_secret_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  static constexpr std::array<std::string_view, 8> kParts = {"key",        "secret",  "password", "passwd",
                                                             "token",      "credential", "private", "cookie"};
  return std::any_of(kParts.begin(), kParts.end(),
                     [&lowered](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

// `name: value` and `name = value` lines of a saved text (a kubeconfig, an
// INI file) whose name holds a secret.
void collect_lines(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto separator = line.find_first_of(":=");
    if (separator == std::string_view::npos || !is_secret_name(trim(line.substr(0, separator)))) continue;
    std::string_view value = trim(line.substr(separator + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(value);
  }
}

void collect(const OrderedJson& value, bool secret, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) collect(member, secret || is_secret_name(name), out);
  } else if (value.is_array()) {
    for (const auto& item : value) collect(item, secret, out);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (secret) out.push_back(text);
    // A JSON text saved whole (a service account key) holds its own members.
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty() && trimmed.front() == '{') {
      OrderedJson parsed = parse_json_or_discarded<OrderedJson>(trimmed);
      if (!parsed.is_discarded()) collect(parsed, false, out);
    } else if (text.find('\n') != std::string::npos) {
      collect_lines(text, out);
    }
  }
}

void collect_environment(std::vector<std::string>& out) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // A path (a keyring's socket, a key file's name) is no secret itself.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    if (!value.empty() && value.front() != '/' && is_secret_name(text.substr(0, equals))) out.emplace_back(value);
  }
}

void collect_aws_credentials_file(std::vector<std::string>& out) {
  std::string path;
  if (const char* file = std::getenv("AWS_SHARED_CREDENTIALS_FILE"); file != nullptr && *file != '\0') {
    path = file;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    path = std::string(home) + "/.aws/credentials";
  } else {
    return;
  }
  std::ifstream file(path, std::ios::binary);
  std::string content(static_cast<std::size_t>(kMaxCredentialsFileBytes), '\0');
  file.read(content.data(), kMaxCredentialsFileBytes);
  content.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  collect_lines(content, out);
}

std::size_t replace_all(std::string& text, std::string_view value) {
  std::size_t count = 0;
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kRedacted.size())) {
    text.replace(at, value.size(), kRedacted);
    ++count;
  }
  return count;
}

// PEM private key blocks, header to footer; a block cut off (a shortened
// output) to the end of the text.
std::size_t redact_pem_blocks(std::string& text) {
  std::size_t count = 0;
  std::size_t from = 0;
  while (true) {
    const auto begin = text.find("-----BEGIN ", from);
    if (begin == std::string::npos) return count;
    const auto header_end = text.find("-----", begin + 11);
    if (header_end == std::string::npos || header_end - begin > 80 ||
        text.substr(begin, header_end - begin).find("PRIVATE KEY") == std::string::npos) {
      from = begin + 11;
      continue;
    }
    std::size_t end = text.size();
    if (const auto footer = text.find("-----END ", header_end + 5); footer != std::string::npos) {
      const auto footer_end = text.find("-----", footer + 9);
      if (footer_end != std::string::npos) end = footer_end + 5;
    }
    text.replace(begin, end - begin, kRedacted);
    from = begin + kRedacted.size();
    ++count;
  }
}

struct Form {
  const char* pattern;  // group 1: the secret itself
  bool ignore_case;
  bool (*accept)(std::string_view secret);
};

bool any_secret(std::string_view) { return true; }

// A random key mixes cases and digits; a resource name that begins with
// "sk-" does not.
bool mixed_like_a_key(std::string_view secret) {
  const bool digit = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool upper = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool lower = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return digit && upper && lower;
}

constexpr std::array<Form, 10> kForms = {{
    {R"(\b(gh[pousr]_[A-Za-z0-9]{36,255})\b)", false, any_secret},
    {R"(\b(github_pat_[A-Za-z0-9_]{22,255})\b)", false, any_secret},
    {R"(\b(sk-ant-[A-Za-z0-9_\-]{20,400}))", false, any_secret},
    {R"(\b(sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_\-]{20,400}))", false, mixed_like_a_key},
    {R"(\b(xox[abposr]-[A-Za-z0-9\-]{10,255}))", false, any_secret},
    {R"(\b(AIza[0-9A-Za-z_\-]{35})\b)", false, any_secret},
    {R"(\b(ya29\.[0-9A-Za-z_\-]{20,4096}))", false, any_secret},
    {R"(\b(eyJ[A-Za-z0-9_\-]{8,8192}\.eyJ[A-Za-z0-9_\-]{8,16384}\.[A-Za-z0-9_\-]{8,8192}))", false, any_secret},
    {R"(\b(?:aws_secret_access_key|aws_session_token|aws_security_token)\\?["']?[ \t]*[=:][ \t]*\\?["']?([A-Za-z0-9/+=]{16,4096}))",
     true, any_secret},
    {R"((?:SecretAccessKey|SessionToken)\\?"[ \t]*:[ \t]*\\?"([^"\\\s]{8,4096}))", false, any_secret},
}};

const std::vector<Regex>& compiled_forms() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> list;
    for (const auto& form : kForms) {
      RegexOptions options;
      options.utf = false;
      options.case_sensitive = !form.ignore_case;
      list.push_back(Regex::compile(form.pattern, options).value());
    }
    return list;
  }();
  return compiled;
}

// The well-known forms; a text the search cannot finish on is replaced whole.
std::size_t redact_forms(std::string& text) {
  std::size_t count = redact_pem_blocks(text);
  const auto& forms = compiled_forms();
  for (std::size_t index = 0; index < forms.size(); ++index) {
    std::size_t offset = 0;
    while (offset <= text.size()) {
      const Regex::Match match = forms[index].search(text, offset);
      if (match.outcome == Regex::Outcome::not_found) break;
      if (match.outcome != Regex::Outcome::found) {
        text = std::string(kRedacted);
        return count + 1;
      }
      const std::size_t begin = match.has_group ? match.group_begin : match.begin;
      const std::size_t end = match.has_group ? match.group_end : match.end;
      if (!kForms[index].accept(std::string_view(text).substr(begin, end - begin))) {
        offset = std::max(end, match.begin + 1);
        continue;
      }
      text.replace(begin, end - begin, kRedacted);
      offset = begin + kRedacted.size();
      ++count;
    }
  }
  return count;
}

}  // namespace

SecretRedactor::SecretRedactor(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.size() < kMinSavedValueChars) continue;
    values_.push_back(value);
    // As a JSON string inside a JSON text writes it (quotes left out).
    std::string escaped = encode_line_lossy(OrderedJson(value));
    escaped = escaped.substr(1, escaped.size() - 2);
    if (escaped != value) values_.push_back(std::move(escaped));
  }
  std::sort(values_.begin(), values_.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
}

SecretRedactor SecretRedactor::for_run(const OrderedJson& credentials, std::string_view provider_key) {
  std::vector<std::string> values;
  collect(credentials, false, values);
  values.emplace_back(provider_key);
  collect_environment(values);
  collect_aws_credentials_file(values);
  return SecretRedactor(values);
}

std::size_t SecretRedactor::redact_text(std::string& text) const {
  std::size_t count = 0;
  for (const auto& value : values_) count += replace_all(text, value);
  return count + redact_forms(text);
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
