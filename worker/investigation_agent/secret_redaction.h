// Keeps saved secrets out of what the model provider receives: every tool
// result and tool error passes through a SecretRedactor before it goes into a
// provider request, approved calls included.
//
// Two kinds of text are replaced by "[redacted]":
// - saved values: the secret members of the connectors' credentials (names
//   holding key, secret, password, passwd, token, credential, private or
//   cookie, the secret members of a JSON text and the secret `name: value`
//   lines of a text saved in a connector), the provider key in use, the
//   worker environment's variables of such names (paths left out), and the
//   secret lines of the AWS shared credentials file; a value of
//   fewer than kMinSavedValueChars characters is left alone, as it would
//   match ordinary words. Each is found as it is and as a JSON string writes
//   it.
// - secrets of well-known forms the application does not hold: PEM private
//   key blocks (to the end of the text when cut off), GitHub tokens,
//   Anthropic and OpenAI keys, Slack tokens, Google API keys and OAuth access
//   tokens, JSON web tokens, and the values of aws_secret_access_key,
//   aws_session_token, SecretAccessKey and SessionToken.
// Hashes, UUIDs, trace ids, access key ids and names that merely begin like
// a token stay.
//
// Thread: a redactor is read-only once built; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

inline constexpr std::size_t kMinSavedValueChars = 8;
inline constexpr std::string_view kRedacted = "[redacted]";

class SecretRedactor {
 public:
  //! The saved values of `credentials` and `provider_key`, plus those of the
  //! environment and the AWS shared credentials file.
  static SecretRedactor for_run(const OrderedJson& credentials, std::string_view provider_key);

  //! Exactly `values` (those long enough) and the well-known forms.
  explicit SecretRedactor(const std::vector<std::string>& values);

  //! Replaces every secret in `text`; answers how many were replaced.
  std::size_t redact_text(std::string& text) const;

  //! Redacts every text of `value` (object keys stay); answers how many.
  std::size_t redact(OrderedJson& value) const;

  //! redact for a tool result; when anything was replaced and the result is
  //! an object, its member "redacted" says how many values were.
  void redact_result(OrderedJson& result) const;

 private:
  std::vector<std::string> values_;  // longest first, raw and JSON-escaped forms
};

}  // namespace morvane::worker::investigation_agent
