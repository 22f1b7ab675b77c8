// The plain-text e-mail the SMTP family sends, built from outside text that
// can never add a header or a recipient: the recipient is one address of the
// plain local@domain form, the subject holds no line break (and is encoded
// per RFC 2047 when it is not ASCII), and the body travels base64-encoded
// inside a one-part multipart message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::toolkit::smtp {

//! The longest subject and body taken.
inline constexpr size_t kMaxSubjectBytes = 900;
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;

//! Whether `address` is one bare address: a dot-atom local part, "@", and
//! a domain of letter, digit and hyphen labels; 254 bytes at most.
bool is_mail_address(std::string_view address);

//! Why the message cannot be sent as asked, or nothing when it can: a
//! recipient that is not one address (a list, a display name, a line
//! break), a subject with a line break or control character, or a subject
//! or body past its limit.
std::optional<std::string> message_problem(std::string_view to, std::string_view subject, std::string_view body);

//! The subject as a header value: as it is when printable ASCII, else UTF-8
//! encoded words ("=?UTF-8?B?...?=") folded onto continuation lines.
std::string encode_subject(std::string_view subject);

//! The whole message with CRLF line ends: From, To, Subject, Date,
//! Message-ID and MIME headers, then one text/plain UTF-8 part (bare LFs
//! of the body become CRLF). `boundary` tells the part apart.
std::string build_message(std::string_view from, std::string_view to, std::string_view subject,
                          std::string_view body, std::string_view boundary);

}  // namespace morvane::toolkit::smtp
