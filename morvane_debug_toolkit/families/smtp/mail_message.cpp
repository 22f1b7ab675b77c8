/*
 * Validates and builds the plain-text mail the SMTP family sends. message_problem rejects any
 * recipient or subject that could add headers or recipients, and build_message then assembles the
 * headers. The subject goes through encode_subject, and the body is base64-encoded. The address
 * check rests on dotted and the two character tests. encode_subject splits non-ASCII text on whole
 * UTF-8 sequences, using sequence_length.
 */
#include "families/smtp/mail_message.h"

#include <algorithm>
#include <ctime>

#include "common/storage/base64.h"

namespace morvane::toolkit::smtp {

namespace {

// Besides letters and digits, these are the only local-part characters; quoted local parts are not
// supported, so spaces, quotes, angle brackets, commas and a second '@' all fail.
constexpr std::string_view kAtomSpecials = "!#$%&'*+/=?^_`{|}~-";

bool atom_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kAtomSpecials.find(c) != std::string_view::npos;
}

// Domain labels take only letters, digits and hyphens, so IP literals in brackets are refused.
bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

//! Dot-separated non-empty runs of `allowed`.
template <class Allowed>
bool dotted(std::string_view text, Allowed allowed) {
  // Because the first character is never a dot, text[i - 1] is only read for i > 0. For example,
  // "a..b", ".a" and "a." all fail.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i - 1] == '.') return false;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

//! The length of the UTF-8 sequence that `lead` starts (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  // Continuation bytes 0x80 to 0xbf and ASCII both count as one byte, so a malformed sequence
  // still moves the scan forward.
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

std::string rfc2822_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The time is broken down in UTC, which is what makes the fixed "+0000" offset true.
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace

bool is_mail_address(std::string_view address) {
  // Limits: 254 bytes in all, 64 for the local part, 63 for each domain label.
  if (address.size() > 254) return false;
  const size_t at = address.find('@');
  // Exactly one '@' is allowed; "a@b@c" fails.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.size() > 64) return false;
  if (!dotted(local, atom_char) || !dotted(domain, label_char)) return false;
  // No label starts or ends with a hyphen.
  for (size_t start = 0; start <= domain.size();) {
    const size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    if (label.front() == '-' || label.back() == '-' || label.size() > 63) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> message_problem(std::string_view to, std::string_view subject, std::string_view body) {
  if (!is_mail_address(to)) return "the recipient is not one e-mail address";
  // The cast to unsigned char lets UTF-8 bytes of 0x80 and above through; only C0 controls (CR and
  // LF among them) and DEL are refused.
  if (std::any_of(subject.begin(), subject.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return "the subject holds a line break or a control character";
  }
  if (subject.size() > kMaxSubjectBytes) return "the subject is longer than " + std::to_string(kMaxSubjectBytes) + " bytes";
  if (body.size() > kMaxBodyBytes) return "the body is longer than " + std::to_string(kMaxBodyBytes) + " bytes";
  return std::nullopt;
}

std::string encode_subject(std::string_view subject) {
  if (printable_ascii(subject)) return std::string(subject);
  // Encoded words of at most 75 characters: 45 bytes of text give 60 of
  // base64, whole UTF-8 sequences only.
  constexpr size_t kChunk = 45;
  std::string encoded;
  size_t start = 0;
  // Example: 30 three-byte characters (90 bytes) split into two words of 15 characters each,
  // because a 16th character would make 48 bytes, more than 45.
  while (start < subject.size()) {
    size_t end = start;
    while (end < subject.size()) {
      const size_t next = end + sequence_length(static_cast<unsigned char>(subject[end]));
      if (next - start > kChunk) break;
      // The min keeps a truncated last sequence from running past the end of the subject.
      end = std::min(next, subject.size());
    }
    if (end == start) end = std::min(subject.size(), start + kChunk);
    // The words after the first go onto continuation lines that begin with a space, which keeps
    // the result one header.
    if (!encoded.empty()) encoded += "\r\n ";
    encoded += "=?UTF-8?B?" + base64_encode(subject.substr(start, end - start)) + "?=";
    start = end;
  }
  return encoded;
}

std::string build_message(std::string_view from, std::string_view to, std::string_view subject,
                          std::string_view body, std::string_view boundary) {
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // Only a bare LF gets a CR, so text that already has CRLF is not doubled.
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) text += '\r';
    text += body[i];
  }
  const std::string encoded = base64_encode(text);
  std::string message;
  message.reserve(encoded.size() + encoded.size() / 76 * 2 + 1024);
  // The Message-ID domain is whatever follows the first '@' of the sender; without one it is
  // "morvane.local".
  const std::string domain(from.substr(from.find('@') == std::string_view::npos ? from.size() : from.find('@') + 1));
  message += "From: " + std::string(from) + "\r\n";
  message += "To: " + std::string(to) + "\r\n";
  message += "Subject: " + encode_subject(subject) + "\r\n";
  message += "Date: " + rfc2822_date() + "\r\n";
  message += "Message-ID: <" + std::string(boundary) + "@" + (domain.empty() ? "morvane.local" : domain) + ">\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: multipart/mixed; boundary=\"" + std::string(boundary) + "\"\r\n\r\n";
  message += "--" + std::string(boundary) + "\r\n";
  message += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  message += "Content-Transfer-Encoding: base64\r\n\r\n";
  // The base64 text is cut into lines of 76 characters, each ended with CRLF.
  for (size_t at = 0; at < encoded.size(); at += 76) message += encoded.substr(at, 76) + "\r\n";
  message += "--" + std::string(boundary) + "--\r\n";
  return message;
}

}  // namespace morvane::toolkit::smtp
