// Secrets recognised by where they stand: the name of the member, setting,
// option, header or cookie that holds them. One table of secret names, in
// any letter case and separator style (`apiKey`, `api_key`, `API-KEY`,
// `x-api-key` are one name), serves every structure a text uses:
// - JSON and YAML members with string values, at any depth, escaped JSON
//   inside JSON text too;
// - `NAME=value`, `NAME: value` and `name = value` settings (environment,
//   INI, connection strings, query parameters, cookies, `-Dx.password=`);
// - command-line options (`--password value`, `--token=value`) and each
//   program's own password options (password_options(): `mysql -p…`,
//   `sshpass -p …`, `curl -u user:…`);
// - pairs, where a name and its value stand in two places: a member naming
//   the value beside it (`{"name": "DB_PASSWORD", "value": …}`,
//   `ParameterKey`/`ParameterValue`, `<add key=… value=…>`, a `sensitive`
//   flag, an object under a secret's name holding its `value`), a table's
//   header above its column (CSV, psql, MySQL, `az … -o table`'s KeyName),
//   a Key/Value table's rows, a record's rows (`psql -x`, the `Key`/`Name`
//   and `Value` rows of `consul kv get -detailed` and of
//   `aws … --output table`), XML's `<name>` beside `<value>`;
// - XML elements of secret names (`<password>…</password>`, in CDATA or on
//   lines of their own) or named by an attribute (`<entry key="…">`);
// - HTTP headers: the credential after its scheme (`Authorization: SSWS …`),
//   a cookie header's whole value;
// - .pgpass lines; a Kubernetes secret's `data` and `stringData` and a docker
//   config's `auths`, masked whole; Grafana's `secureJsonData`, in JSON and
//   YAML; an SSM SecureString's `Value`; a JSON web key's private members.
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
#include <span>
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
  //! As `always`, unless the value is a path (the working directory's `PWD`).
  unless_path,
  //! An HTTP credential: what follows the scheme is a secret.
  credential,
  //! A cookie header: the whole value (every cookie) is a secret.
  cookies,
};

//! How a program's password option takes its value.
enum class OptionValue : std::uint8_t {
  //! Written right after the option: `-pS3cret`.
  attached,
  //! The next word: `-w S3cret`.
  next,
  //! Either of these.
  either,
};

//! A program's option that carries a password on its command line: a row
//! of the table every redactor applies.
struct PasswordOption {
  //! Blank-separated programs; one of them is a word of the command (a path's
  //! last part; a name ending in '*' also begins longer names).
  std::string_view programs;
  //! A word the command must hold too (`login`), or empty.
  std::string_view verb;
  //! Blank-separated spellings of the option.
  std::string_view options;
  OptionValue form;
  //! What of the value is the secret: all of it (empty), what follows the
  //! first of these bytes (":" for `user:password`), or what follows this
  //! prefix (`pass:`, the value is no secret without it).
  std::string_view secret_after;
  //! A text holding the option, and the bytes of it that are masked.
  std::string_view example;
  std::string_view example_secret;
};

//! Programs' password options, one row each.
std::span<const PasswordOption> password_options();

//! What the name of a member, setting, option or header says of its value.
SecretNameRule secret_name_rule(std::string_view name);

//! A value that looks machine-made: no blank, at least 8 bytes, and a run of
//! 12 or more letters and digits holding both (or of 24 mixing cases).
bool looks_random(std::string_view value);

//! Masks `value` held under `name` when the name says it is a secret; true
//! when it did. A credential keeps its scheme ("Bearer [redacted]").
bool redact_named_value(std::string_view name, std::string& value);

//! What a member's name makes it in a pair, where a name and its value
//! stand in two members of one object.
enum class PairMember : std::uint8_t {
  none,
  //! Its text names the value beside it (`name`, `key`, `ParameterKey`).
  name,
  //! Its text names a key: the value beside it is one (`keyName`).
  key_name,
  //! A flag that, when true, makes the value beside it secret (`sensitive`).
  flag,
  //! The value (`value`, `ParameterValue`, `OutputValue`).
  value,
};

PairMember pair_member(std::string_view member);

//! Masks `value`, the value member beside a `role` member holding `text`,
//! when that says it is a secret; true when it did.
bool redact_pair_value(PairMember role, std::string_view text, std::string& value);

//! Adds the spans of the secrets `text` holds by name.
void find_named_secrets(std::string_view text, std::vector<TextSpan>& spans);

//! Whether the redactor's scans read 32 bytes at a time, where the processor
//! can (AVX2). Turned off, every scan takes its narrow path, which finds the
//! same: a test compares the two.
bool wide_scans();
void set_wide_scans(bool allowed);

}  // namespace morvane
