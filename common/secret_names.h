// Secrets recognised by where they stand: the name of the member, setting,
// option, header or cookie that holds them. One table of secret names, in
// any letter case and separator style (`apiKey`, `api_key`, `API-KEY`,
// `x-api-key` are one name), serves every structure a text uses:
// - JSON and YAML members with string values, at any depth, escaped JSON
//   inside JSON text too;
// - `NAME=value`, `NAME: value` and `name = value` settings (environment,
//   INI, connection strings, query parameters, cookies, `-Dx.password=`);
// - command-line options (`--password value`, `--token=value`, `mysql -p…`);
// - HTTP headers: the credential after its scheme (`Authorization: SSWS …`),
//   a cookie header's whole value;
// - .pgpass lines; a Kubernetes secret's `data` and `stringData` and a docker
//   config's `auths`, masked whole; an SSM SecureString's `Value`; a JSON
//   web key's private members.
// A name that is a secret only sometimes (`key`, `*_KEY`, `session`, `sig`)
// masks its value only when the value looks random (long enough, a long run
// mixing letters and digits), so `MAX_KEY=100`, `?key=PAY-1234` and
// `CACHE_KEY=user-profile-v2` stay; a value that is a placeholder or prose
// ("password: see the vault") stays.
//
// Cost: one pass over the text; a value is read once, and the scan goes on
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

//! A span [begin, end) of a text to replace.
struct TextSpan {
  std::size_t begin;
  std::size_t end;
};

enum class SecretNameRule : std::uint8_t {
  none,
  //! The value is a secret unless it is a placeholder.
  always,
  //! The value is a secret when it looks random.
  if_random,
  //! An HTTP credential: what follows the scheme is a secret.
  credential,
  //! A cookie header: the whole value (every cookie) is a secret.
  cookies,
};

//! What the name of a member, setting, option or header says of its value.
SecretNameRule secret_name_rule(std::string_view name);

//! A value that looks machine-made: no blank, at least 8 bytes, and a run of
//! 12 or more letters and digits holding both (or of 24 mixing cases).
bool looks_random(std::string_view value);

//! Masks `value` held under `name` when the name says it is a secret; true
//! when it did. A credential keeps its scheme ("Bearer [redacted]").
bool redact_named_value(std::string_view name, std::string& value);

//! Adds the spans of the secrets `text` holds by name.
void find_named_secrets(std::string_view text, std::vector<TextSpan>& spans);

}  // namespace morvane
