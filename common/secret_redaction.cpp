#include "common/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "common/regex.h"
#include "common/storage/base64.h"
#include "common/text.h"

extern char** environ;

namespace morvane {

namespace {

// How much of the AWS shared credentials file is read.
constexpr std::streamsize kMaxCredentialsFileBytes = 1024 * 1024;
// The forms are looked up by their first bytes; every form is at least this long.
constexpr std::size_t kKeyBytes = 8;
static_assert(kKeyBytes <= kMinSavedValueChars);

bool is_secret_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  static constexpr std::array<std::string_view, 8> kParts = {"key",        "secret",  "password", "passwd",
                                                             "token",      "credential", "private", "cookie"};
  return std::any_of(kParts.begin(), kParts.end(),
                     [&lowered](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

// A member that names who a secret belongs to: a user, an e-mail, a key id.
bool is_partner_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return lowered.find("user") != std::string::npos || lowered.find("email") != std::string::npos ||
         lowered.find("login") != std::string::npos || lowered.ends_with("id");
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

void collect(const OrderedJson& value, bool secret, SavedSecrets& out, int depth = 0) {
  if (depth > kMaxJsonDepth) return;
  if (value.is_object()) {
    std::vector<std::string> partners;
    std::vector<std::string> secrets;
    for (const auto& [name, member] : value.items()) {
      const bool member_secret = secret || is_secret_name(name);
      if (member.is_string()) {
        const auto& text = member.get_ref<const std::string&>();
        if (member_secret) {
          secrets.push_back(text);
        } else if (is_partner_name(name) && !text.empty()) {
          partners.push_back(text);
        }
      }
      collect(member, member_secret, out, depth + 1);
    }
    for (const auto& partner : partners) {
      for (const auto& text : secrets) out.pairs.emplace_back(partner, text);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect(item, secret, out, depth + 1);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (secret) out.values.push_back(text);
    // A JSON text saved whole (a service account key) holds its own members.
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty() && trimmed.front() == '{') {
      OrderedJson parsed = parse_json_or_discarded<OrderedJson>(trimmed);
      if (!parsed.is_discarded()) collect(parsed, false, out, depth + 1);
    } else if (text.find('\n') != std::string::npos) {
      collect_lines(text, out.values);
    }
  }
}

// --- The folded copy -------------------------------------------------------
//
// Lower case; JSON escapes (\" \/ \' \t \u00XX and runs of backslashes, as
// many times escaped as they are) and %XX decoded; line breaks, literal or
// escaped, left out with the indentation after them. The saved values' forms
// are folded alike, so a form is found in a text whatever of these it went
// through.

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t skip_indent(std::string_view text, std::size_t at) {
  for (std::size_t blanks = 0; at < text.size() && blanks < kMaxBreakIndent && (text[at] == ' ' || text[at] == '\t');
       ++blanks) {
    ++at;
  }
  return at;
}

// Where a folded byte comes from when it does not simply follow the one
// before it: `length` original bytes from `original` (an escape, a %XX, or a
// byte after a line break left out). The bytes after it follow it, one
// original byte each, up to the next jump.
struct Jump {
  std::size_t folded;
  std::size_t original;
  std::size_t length;
};

// The bytes fold() looks at; all others are only lower-cased.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  special['\n'] = special['\r'] = special['\\'] = special['%'] = true;
  return special;
}();

std::string fold(std::string_view text, std::vector<Jump>* jumps) {
  std::string out;
  out.reserve(text.size());
  bool skipped = false;
  const auto emit = [&](char c, std::size_t start, std::size_t length) {
    if (jumps != nullptr && (length != 1 || skipped)) jumps->push_back({out.size(), start, length});
    skipped = false;
    out += lower(c);
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t plain = i;
    while (plain < n && !kSpecial[static_cast<unsigned char>(text[plain])]) ++plain;
    if (plain > i) {
      if (jumps != nullptr && skipped) jumps->push_back({out.size(), i, 1});
      skipped = false;
      const std::size_t base = out.size();
      out.resize(base + (plain - i));
      char* to = out.data() + base;
      for (std::size_t at = i; at < plain; ++at) *to++ = lower(text[at]);
      i = plain;
      continue;
    }
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      i = skip_indent(text, i);
      skipped = true;
      continue;
    }
    if (c == '\\') {
      std::size_t run_end = i;
      while (run_end < n && text[run_end] == '\\') ++run_end;
      const std::size_t run = run_end - i;
      if (run_end < n) {
        const char next = text[run_end];
        if (next == 'n' || next == 'r') {
          std::size_t after = run_end + 1;
          if (next == 'r') {
            std::size_t k = after;
            while (k < n && text[k] == '\\') ++k;
            if (k > after && k < n && text[k] == 'n') after = k + 1;
          }
          i = skip_indent(text, after);
          skipped = true;
          continue;
        }
        if (next == '"' || next == '/' || next == '\'') {
          emit(next, i, run + 1);
          i = run_end + 1;
          continue;
        }
        if (next == 't') {
          emit('\t', i, run + 1);
          i = run_end + 1;
          continue;
        }
        if (next == 'u' && run_end + 5 <= n && is_hex(text[run_end + 1]) && is_hex(text[run_end + 2]) &&
            is_hex(text[run_end + 3]) && is_hex(text[run_end + 4])) {
          const int code = (hex_value(text[run_end + 1]) << 12) | (hex_value(text[run_end + 2]) << 8) |
                           (hex_value(text[run_end + 3]) << 4) | hex_value(text[run_end + 4]);
          if (code == '\n' || code == '\r') {
            i = skip_indent(text, run_end + 5);
            skipped = true;
            continue;
          }
          if (code < 0x80) {
            emit(static_cast<char>(code), i, run + 5);
            i = run_end + 5;
            continue;
          }
        }
      }
      emit('\\', i, run);
      i = run_end;
      continue;
    }
    if (c == '%' && i + 2 < n && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      emit(static_cast<char>((hex_value(text[i + 1]) << 4) | hex_value(text[i + 2])), i, 3);
      i += 3;
      continue;
    }
    emit(c, i, 1);
    ++i;
  }
  return out;
}

// The original bytes [begin, end) of the folded bytes [first, last].
std::pair<std::size_t, std::size_t> original_span(const std::vector<Jump>& jumps, std::size_t first, std::size_t last) {
  const auto locate = [&jumps](std::size_t folded) -> std::pair<std::size_t, std::size_t> {
    auto after = std::upper_bound(jumps.begin(), jumps.end(), folded,
                                  [](std::size_t value, const Jump& jump) { return value < jump.folded; });
    if (after == jumps.begin()) return {folded, 1};
    const Jump& jump = *std::prev(after);
    if (jump.folded == folded) return {jump.original, jump.length};
    return {jump.original + jump.length + (folded - jump.folded - 1), 1};
  };
  const auto [begin, first_length] = locate(first);
  const auto [last_begin, last_length] = locate(last);
  return {begin, last_begin + last_length};
}

// --- Encodings ---------------------------------------------------------------

enum class Base64Alphabet { standard, url };

// The base64 text of `bytes` without padding, in the standard alphabet or
// the URL-safe one ("-" and "_" for "+" and "/").
std::string base64(std::string_view bytes, Base64Alphabet alphabet) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  if (alphabet == Base64Alphabet::url) {
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  return out;
}

// Whole groups only: the bytes that do not fill a last group are left out.
std::string base64_groups(std::string_view bytes, Base64Alphabet alphabet) {
  return base64(bytes.substr(0, bytes.size() - bytes.size() % 3), alphabet);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

bool is_base64_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

std::uint64_t key_of(const char* bytes) {
  std::uint64_t key = 0;
  std::memcpy(&key, bytes, kKeyBytes);
  return key;
}

constexpr unsigned kFirstWordShift = 12;
constexpr std::size_t kFirstWordBits = std::size_t{1} << (32 - kFirstWordShift);

std::uint32_t first_word_hash(const char* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return (word * 0x9E3779B1u) >> kFirstWordShift;
}

std::size_t replace_all(std::string& text, std::string_view value) {
  std::size_t count = 0;
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + kRedacted.size())) {
    text.replace(at, value.size(), kRedacted);
    ++count;
  }
  return count;
}

// --- Well-known forms --------------------------------------------------------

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

// The password of scheme://user:password@host (also JSON-escaped, :\/\/).
std::size_t redact_url_passwords(std::string& text) {
  constexpr std::size_t kMaxAuthority = 512;
  std::size_t count = 0;
  std::size_t from = 0;
  while (true) {
    const auto colon = text.find(':', from);
    if (colon == std::string::npos) return count;
    from = colon + 1;
    std::size_t start;
    if (text.compare(colon + 1, 2, "//") == 0) {
      start = colon + 3;
    } else if (text.compare(colon + 1, 4, "\\/\\/") == 0) {
      start = colon + 5;
    } else {
      continue;
    }
    if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[colon - 1]))) continue;
    std::size_t stop = start;
    while (stop < text.size() && stop - start < kMaxAuthority) {
      const char c = text[stop];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
          c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        break;
      }
      ++stop;
    }
    const std::string_view authority = std::string_view(text).substr(start, stop - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const auto separator = authority.find(':');
    if (separator == std::string_view::npos || separator > at || separator + 1 == at) continue;
    const std::size_t password = start + separator + 1;
    const std::size_t length = at - separator - 1;
    if (std::string_view(text).substr(password, length) == kRedacted) continue;
    text.replace(password, length, kRedacted);
    from = password + kRedacted.size();
    ++count;
  }
}

struct Form {
  const char* pattern;  // one group: the secret itself
  // The first three bytes a match can begin with, blank-separated (in any
  // letter case when the form ignores case).
  const char* starts;
  bool ignore_case;
  // Whether the match at `begin` of `text`, whose secret is `secret`, is one.
  bool (*accept)(std::string_view text, std::size_t begin, std::string_view secret);
};

bool any_secret(std::string_view, std::size_t, std::string_view) { return true; }

// A random key mixes cases and digits; a resource name that begins with
// "sk-" does not.
bool mixed_like_a_key(std::string_view, std::size_t, std::string_view secret) {
  const bool digit = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool upper = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool lower = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return digit && upper && lower;
}

// A token holds letters and digits; a word such as a placeholder does not.
bool letters_and_digits(std::string_view secret) {
  const bool digit = std::any_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool letter = std::any_of(secret.begin(), secret.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  return digit && letter;
}

// A YAML `token:` member (a kubeconfig user's): only blanks or a list mark
// before it on its line, and a value that holds letters and digits.
bool yaml_token(std::string_view text, std::size_t begin, std::string_view secret) {
  const auto line_start = text.rfind('\n', begin == 0 ? 0 : begin - 1);
  const std::string_view before =
      text.substr(line_start == std::string_view::npos ? 0 : line_start + 1,
                  begin - (line_start == std::string_view::npos ? 0 : line_start + 1));
  return before.find_first_not_of(" \t-") == std::string_view::npos && letters_and_digits(secret);
}

// base64 text that decodes to a PEM private key header.
bool base64_private_key(std::string_view, std::size_t, std::string_view secret) {
  // The whole groups of the leading run of base64 characters, at most 96.
  std::size_t run = 0;
  while (run < std::min<std::size_t>(secret.size(), 96) &&
         (std::isalnum(static_cast<unsigned char>(secret[run])) || secret[run] == '+' || secret[run] == '/')) {
    ++run;
  }
  auto whole = base64_decode(secret.substr(0, run - run % 4));
  const std::string decoded = whole ? std::move(*whole) : std::string();
  const auto header_end = decoded.find("-----", 5);
  return decoded.find("PRIVATE KEY") < header_end || (header_end == std::string::npos && decoded.find("PRIVATE") != std::string::npos);
}

// A line break inside a token: literal or JSON-escaped, with indentation.
#define MORVANE_BREAK R"((?:\r?\n[ \t]{0,16}|(?:\\{1,8}r)?\\{1,8}n[ \t]{0,16}))"
#define MORVANE_JWT_CHAR R"([A-Za-z0-9_\-])"
#define MORVANE_JWT_RUN "(?:" MORVANE_JWT_CHAR "|" MORVANE_BREAK "(?=" MORVANE_JWT_CHAR "))"
#define MORVANE_JWT_START "eyJ"
#define MORVANE_JWT_DOT "(?:" MORVANE_BREAK ")?\\.(?:" MORVANE_BREAK ")?"

constexpr std::array<Form, 17> kForms = {{
    {R"(\b(gh[pousr]_[A-Za-z0-9]{36,255})\b)", "ghp gho ghu ghs ghr", false, any_secret},
    {R"(\b(github_pat_[A-Za-z0-9_]{22,255})\b)", "git", false, any_secret},
    {R"(\b(glpat-[A-Za-z0-9_\-]{20,255}))", "glp", false, any_secret},
    {R"(\b(sk-ant-[A-Za-z0-9_\-]{20,400}))", "sk-", false, any_secret},
    {R"(\b(sk-(?:proj-|svcacct-|admin-)?[A-Za-z0-9_\-]{20,400}))", "sk-", false, mixed_like_a_key},
    {R"(\b(xox[abposr]-[A-Za-z0-9\-]{10,255}))", "xox", false, any_secret},
    {R"(\b(AIza[0-9A-Za-z_\-]{35})\b)", "AIz", false, any_secret},
    {R"(\b(ya29\.[0-9A-Za-z_\-]{20,4096}))", "ya2", false, any_secret},
    {"(?<![A-Za-z0-9_\\-])(" MORVANE_JWT_START MORVANE_JWT_RUN "{8,}+" MORVANE_JWT_DOT MORVANE_JWT_START
     MORVANE_JWT_RUN "{8,}+" MORVANE_JWT_DOT MORVANE_JWT_RUN "{8,}+)",
     "eyJ", false, any_secret},
    {R"(\b(?:aws_secret_access_key|aws_session_token|aws_security_token)\\?["']?[ \t]*[=:][ \t]*\\?["']?([A-Za-z0-9/+=]{16,4096}))",
     "aws", true, any_secret},
    {R"((?:SecretAccessKey|SessionToken)\\?"[ \t]*:[ \t]*\\?"([^"\\\s]{8,4096}))", "Sec Ses", false, any_secret},
    // An access-key CSV file: the key id, then its secret.
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}[ \t]*,[ \t]*([A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=]))", "AKI ASI", false, any_secret},
    // Azure connection strings and shared access signatures.
    {R"(\b(?:AccountKey|SharedAccessKey)=([A-Za-z0-9+/]{16,4096}={0,2}))", "Acc Sha", false, any_secret},
    {R"([?&]sig=([A-Za-z0-9%+/=]{16,1024}))", "?si &si", false, any_secret},
    // A kubeconfig's private key and token.
    {R"(\bclient-key-data\\?["']?[ \t]*:[ \t]*\\?["']?([A-Za-z0-9+/=]{16,65535}))", "cli", false, any_secret},
    {R"(\btoken:[ \t]*["']?([A-Za-z0-9._~+/=\-]{16,4096}))", "tok", false, yaml_token},
    {R"((?<![A-Za-z0-9+/])(LS0tLS1CRUdJTi[A-Za-z0-9+/=]{20,65535}))", "LS0", false, base64_private_key},
}};

#undef MORVANE_BREAK
#undef MORVANE_JWT_CHAR
#undef MORVANE_JWT_RUN
#undef MORVANE_JWT_START
#undef MORVANE_JWT_DOT

// Each form anchored (\G), tried only where a text holds one of the bytes
// it begins with: one pass over the text looks up each 3-byte window.
struct CompiledForms {
  std::vector<Regex> each;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> by_start;
  std::array<std::uint64_t, 1024> starts{};  // one bit per hash of a start
};

std::uint32_t three_bytes(const char* bytes) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16;
}

std::uint32_t start_bit(std::uint32_t start) { return (start * 0x9E3779B1u) >> 16; }

const CompiledForms& compiled_forms() {
  static const CompiledForms compiled = [] {
    CompiledForms forms;
    RegexOptions options;
    options.utf = false;
    for (std::size_t index = 0; index < kForms.size(); ++index) {
      const Form& form = kForms[index];
      options.case_sensitive = !form.ignore_case;
      forms.each.push_back(Regex::compile(std::string("\\G(?:") + form.pattern + ")", options).value());
      std::string_view starts = form.starts;
      while (!starts.empty()) {
        const std::string_view start = starts.substr(0, 3);
        starts = starts.substr(std::min(starts.size(), std::size_t{4}));
        // Every letter case of the start when the form ignores case.
        for (unsigned variant = 0; variant < (form.ignore_case ? 8u : 1u); ++variant) {
          std::string bytes(start);
          for (int at = 0; at < 3; ++at) {
            if ((variant >> at & 1) != 0) bytes[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[at])));
          }
          auto& list = forms.by_start[three_bytes(bytes.data())];
          if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(static_cast<std::uint8_t>(index));
          const std::uint32_t bit = start_bit(three_bytes(bytes.data()));
          forms.starts[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
      }
    }
    return forms;
  }();
  return compiled;
}

// The well-known forms; a text the search cannot finish on is replaced whole.
std::size_t redact_forms(std::string& text) {
  std::size_t count = redact_pem_blocks(text) + redact_url_passwords(text);
  const CompiledForms& forms = compiled_forms();
  for (std::size_t at = 0; at + 3 <= text.size(); ++at) {
    const std::uint32_t start = three_bytes(text.data() + at);
    const std::uint32_t bit = start_bit(start);
    if ((forms.starts[bit >> 6] >> (bit & 63) & 1) == 0) continue;
    const auto found = forms.by_start.find(start);
    if (found == forms.by_start.end()) continue;
    for (const auto index : found->second) {
      const Regex::Match match = forms.each[index].search(text, at);
      if (match.outcome == Regex::Outcome::not_found) continue;
      if (match.outcome != Regex::Outcome::found) {
        text = std::string(kRedacted);
        return count + 1;
      }
      const std::size_t begin = match.has_group ? match.group_begin : match.begin;
      const std::size_t end = match.has_group ? match.group_end : match.end;
      const std::string_view secret = std::string_view(text).substr(begin, end - begin);
      if (secret == kRedacted || !kForms[index].accept(text, match.begin, secret)) continue;
      text.replace(begin, end - begin, kRedacted);
      at = begin + kRedacted.size() - 1;
      ++count;
      break;
    }
  }
  return count;
}

}  // namespace

void SavedSecrets::add_credentials(const OrderedJson& credentials) { collect(credentials, false, *this); }

void SavedSecrets::add_environment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // A path (a keyring's socket, a key file's name) is no secret itself.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    if (!value.empty() && value.front() != '/' && is_secret_name(text.substr(0, equals))) values.emplace_back(value);
  }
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
  collect_lines(content, values);
}

struct TextRedactor::Table {
  struct Entry {
    std::string folded;
    bool base64;
  };
  std::vector<Entry> forms;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_key;
  // One bit per hash of the first four bytes of some form.
  std::vector<std::uint64_t> first_words = std::vector<std::uint64_t>(kFirstWordBits / 64);
  // Values whose folded form is too short to look up: found as they are.
  std::vector<std::string> exact;

  void add(const std::string& form, bool is_base64, std::unordered_set<std::string>& seen) {
    std::string folded = fold(form, nullptr);
    if (folded.size() < kKeyBytes || !seen.insert(folded).second) return;
    const auto index = static_cast<std::uint32_t>(forms.size());
    by_key[key_of(folded.data())].push_back(index);
    const std::uint32_t word = first_word_hash(folded.data());
    first_words[word >> 6] |= std::uint64_t{1} << (word & 63);
    forms.push_back({std::move(folded), is_base64});
  }

  void add_base64(std::string_view bytes, std::unordered_set<std::string>& seen) {
    for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
      add(base64(bytes, alphabet), true, seen);
      // Inside a longer base64 text the value starts at any of three offsets
      // of a group: the groups made of its bytes alone are the same at each.
      for (std::size_t skip = 0; skip < 3 && skip < bytes.size(); ++skip) {
        add(base64_groups(bytes.substr(skip), alphabet), true, seen);
      }
    }
  }
};

TextRedactor::TextRedactor() : table_(std::make_shared<const Table>()) {}

TextRedactor::TextRedactor(const SavedSecrets& secrets) {
  auto table = std::make_shared<Table>();
  std::unordered_set<std::string> seen;
  std::vector<std::string> values;
  for (const auto& value : secrets.values) {
    if (value.size() >= kMinSavedValueChars) values.push_back(value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (const auto& value : values) {
    if (fold(value, nullptr).size() < kKeyBytes) table->exact.push_back(value);
    table->add(value, false, seen);
    table->add(hex(value), false, seen);
    table->add_base64(value, seen);
  }
  for (const auto& [partner, value] : secrets.pairs) {
    if (value.size() < kMinSavedValueChars) continue;
    table->add_base64(partner + ":" + value, seen);
  }
  std::sort(table->exact.begin(), table->exact.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  table_ = std::move(table);
}

std::size_t TextRedactor::redact(std::string& text) const {
  const Table& table = *table_;
  std::size_t count = 0;  // of saved values here; of all at the end
  if (!table.forms.empty() && text.size() >= kKeyBytes) {
    const std::string folded = fold(text, nullptr);
    // Folded spans [begin, end) to replace, in order, merged where they meet.
    struct Span {
      std::size_t begin;
      std::size_t end;
      bool base64;
    };
    std::vector<Span> spans;
    const char* data = folded.data();
    for (std::size_t at = 0; at + kKeyBytes <= folded.size(); ++at) {
      const std::uint32_t word = first_word_hash(data + at);
      if ((table.first_words[word >> 6] >> (word & 63) & 1) == 0) continue;
      const auto found = table.by_key.find(key_of(data + at));
      if (found == table.by_key.end()) continue;
      std::size_t length = 0;
      bool is_base64 = false;
      for (const auto index : found->second) {
        const auto& form = table.forms[index].folded;
        if (form.size() > length && folded.compare(at, form.size(), form) == 0) {
          length = form.size();
          is_base64 = table.forms[index].base64;
        }
      }
      if (length == 0) continue;
      if (!spans.empty() && at <= spans.back().end) {
        spans.back().end = std::max(spans.back().end, at + length);
        spans.back().base64 = spans.back().base64 || is_base64;
      } else {
        spans.push_back({at, at + length, is_base64});
      }
    }
    if (!spans.empty()) {
      // Where the folded bytes came from: made only for a text that holds
      // a secret, as a text full of escapes has many.
      std::vector<Jump> jumps;
      fold(text, &jumps);
      std::string out;
      out.reserve(text.size());
      std::size_t copied = 0;
      for (const auto& span : spans) {
        auto [from, to] = original_span(jumps, span.begin, span.end - 1);
        if (span.base64) {
          // The groups the value shares with the bytes around it, and the
          // padding: a few more bytes of the same base64 text.
          for (int step = 0; step < 4 && from > copied && is_base64_byte(text[from - 1]); ++step) --from;
          for (int step = 0; step < 4 && to < text.size() && is_base64_byte(text[to]); ++step) ++to;
          for (int step = 0; step < 2 && to < text.size() && text[to] == '='; ++step) ++to;
        }
        if (count > 0 && from <= copied) {
          // Two spans meet in the original text (a line break or the bytes
          // of one base64 text between them).
          copied = std::max(copied, to);
          continue;
        }
        out.append(text, copied, from - copied);
        out += kRedacted;
        copied = to;
        ++count;
      }
      out.append(text, copied, std::string::npos);
      text = std::move(out);
    }
  }
  for (const auto& value : table.exact) count += replace_all(text, value);
  return count + redact_forms(text);
}

}  // namespace morvane
