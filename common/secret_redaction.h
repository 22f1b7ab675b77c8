// Replaces secrets in text by "[redacted]": what the model provider receives,
// every log line of the worker and every connection test's reply pass
// through it.
//
// Three kinds of text are replaced:
// - saved values (the secret members of the credentials file, the worker
//   environment's variables of secret names, the AWS shared credentials
//   file's secret lines, and any value the caller adds; of a saved URL also
//   its password, its long path segments and its secret query values, and of
//   a saved header value the credential after its scheme). A value of fewer
//   than kMinSavedValueChars characters is left alone, as it would match
//   ordinary words. Each value is found where it stands, in its own letter
//   case (a word that holds it in another case stays):
//     as it is;
//     JSON-escaped once or more (\" \\ \/ and \u00XX forms) and
//     percent-encoded (upper or lower hex), or any mix of these;
//     split over lines: any number of line breaks (LF, CRLF or CR, written
//     as they are or JSON-escaped), each followed by at most
//     kMaxBreakIndent blanks or tabs;
//     written with JSON's \uXXXX escapes outside ASCII (UTF-8 decoded);
//     hex-encoded, in any letter case;
//     base64-encoded in the standard and URL-safe alphabets, with or without
//     padding, alone, as "id:value" with the user or key id its connector
//     holds (HTTP Basic and API-key headers), and inside any longer base64
//     text, whatever the value's offset there.
// - secrets of well-known forms the application does not hold: the rows of
//   known_secret_forms(). A form does not run over a line break unless the
//   row says how it is split (key blocks, JSON web tokens, which may be
//   wrapped over lines);
// - secrets by where they stand: the values of members, settings, options,
//   headers and cookies of secret names (common/secret_names.h).
// Hashes, UUIDs, trace ids, access key ids and names that merely begin like a
// token stay.
//
// One redaction costs time in proportion to the text's length, whatever it
// holds and however many values are saved: the text is folded (escapes and
// %XX decoded, line breaks left out) 64 KiB at a time into one small buffer,
// and one pass over it finds every saved form at once (a 4-byte window every
// 5 bytes is looked up in a bit table of all the short forms' first windows,
// one every 13 bytes in a table of the forms of 16 bytes or more, and only a
// hit is looked up by its 8 bytes in a table of the forms); every
// 2-byte window of the text is looked up in a table of the literals a known
// form holds (the form's pattern is tried only there, within the form's
// longest length, and never again inside a match it found or refused); the
// names are read in one more pass, which stops only at the bytes a setting,
// member or option needs; and the result is built once from the spans found;
// a span cut inside a UTF-8 character takes the whole character.
//
// Thread: a redactor is read-only once built; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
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

//! One well-known secret form: a row of the table every redactor applies.
struct SecretForm {
  std::string_view name;
  //! Blank-separated literals every match holds; the pattern is tried only
  //! where one stands.
  std::string_view literals;
  //! Where a match may begin: at most this many bytes before its literal;
  //! when not 0, never at the literal itself.
  std::size_t before;
  //! The longest match; the pattern never looks further.
  std::size_t longest;
  //! PCRE2 over bytes; at most one capture group.
  std::string_view pattern;
  //! What of a match is masked: its capture group, or all of it.
  bool mask_group;
  bool ignore_case;
  //! A further check of a match whose masked bytes are `secret`, at `begin`
  //! of `text`; null when every match is one.
  bool (*accept)(std::string_view text, std::size_t begin, std::string_view secret);
  //! A text holding the form, and the bytes of it that are masked.
  std::string_view example;
  std::string_view example_secret;
};

//! The well-known forms, one row each.
std::span<const SecretForm> known_secret_forms();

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
