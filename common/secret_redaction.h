// Replaces secrets in text by "[redacted]": what the model provider receives
// and every log line of the worker pass through it.
//
// Two kinds of text are replaced:
// - saved values (the secret members of the credentials file, the worker
//   environment's variables of secret names, the AWS shared credentials
//   file's secret lines, and any value the caller adds). A value of fewer
//   than kMinSavedValueChars characters is left alone, as it would match
//   ordinary words. Each value is found
//     as it is, in any letter case;
//     JSON-escaped once or more (\" \\ \/ and \u00XX forms) and
//     percent-encoded (upper or lower hex), or any mix of these;
//     split over lines: any number of line breaks (LF, CRLF or CR, written
//     as they are or JSON-escaped), each followed by at most
//     kMaxBreakIndent blanks or tabs;
//     hex-encoded (upper or lower case);
//     base64-encoded in the standard and URL-safe alphabets, with or without
//     padding, alone, as "id:value" with the user or key id its connector
//     holds (HTTP Basic and API-key headers), and inside any longer base64
//     text, whatever the value's offset there.
// - secrets of well-known forms the application does not hold: PEM private
//   key blocks (to the end of the text when cut off) and base64-encoded ones,
//   kubeconfig client-key-data and token lines, Azure AccountKey= and
//   SharedAccessKey= values and SAS signatures, the password of
//   scheme://user:password@host, GitHub, GitLab, Anthropic, OpenAI, Slack and
//   Google tokens and keys, JSON web tokens (also split over lines), AWS
//   secret keys (aws_secret_access_key, SecretAccessKey, SessionToken, and
//   the key id and secret pairs of an access-key CSV file).
// Hashes, UUIDs, trace ids, access key ids and names that merely begin like a
// token stay.
//
// The encoded forms of the saved values are made once, when the redactor is
// built. One redaction walks the text a fixed number of times whatever the
// number of values and forms: once to make a folded copy (lower case, escapes
// and %XX decoded, line breaks left out), once to look up every 8-byte window
// of it in a table of the saved forms' first 8 bytes, and once to look up
// every 3-byte window of the text in a table of the bytes a well-known form
// begins with (the form's pattern is tried only there).
//
// Thread: a redactor is read-only once built; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace morvane {

inline constexpr std::size_t kMinSavedValueChars = 8;
inline constexpr std::string_view kRedacted = "[redacted]";
//! The blanks or tabs after a line break that a split value may carry.
inline constexpr std::size_t kMaxBreakIndent = 16;

//! What a redactor looks for beyond the well-known forms.
struct SavedSecrets {
  std::vector<std::string> values;
  //! (user or key id, value) pairs that one connector holds together.
  std::vector<std::pair<std::string, std::string>> pairs;

  //! The secret members of `credentials` (names holding key, secret,
  //! password, passwd, token, credential, private or cookie; the secret
  //! members of a JSON text and the secret `name: value` lines of a text
  //! saved in a connector) with their connectors' user names and key ids.
  void add_credentials(const OrderedJson& credentials);
  //! The worker environment's variables of secret names (paths left out)
  //! and the secret lines of the AWS shared credentials file.
  void add_environment();
};

class TextRedactor {
 public:
  //! The well-known forms only.
  TextRedactor();
  explicit TextRedactor(const SavedSecrets& secrets);

  //! Replaces every secret in `text`; answers how many were replaced.
  std::size_t redact(std::string& text) const;

 private:
  struct Table;
  std::shared_ptr<const Table> table_;
};

}  // namespace morvane
