#include "common/secret_names.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace morvane {

namespace {

constexpr std::string_view kMask = "[redacted]";
// A name longer than this is no setting's name.
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxNormalBytes = 64;
// A secret name's value shorter than this is an ordinary word, unless the
// name is of a secret people choose (a password).
constexpr std::size_t kMinTokenBytes = 8;
// How far before a JSON web key's private member its "kty" may stand, and an
// SSM parameter's "SecureString" type before its "Value".
constexpr std::size_t kJwkWindow = 8 * 1024;
constexpr std::size_t kParameterWindow = 512;
// How close a Kubernetes secret's kind stands to its data: before it (other
// members first) or right after it (kubectl writes members in name order).
constexpr std::size_t kKindBefore = 512;
constexpr std::size_t kKindAfter = 128;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_byte(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name in one spelling: ASCII letters in lower case, digits, nothing else.
struct Normal {
  std::array<char, kMaxNormalBytes> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

bool normalize(std::string_view name, Normal& out) {
  if (name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    if (!is_alnum(c)) continue;
    if (out.size == kMaxNormalBytes) return false;
    out.bytes[out.size++] = lower(c);
  }
  return out.size > 0;
}

struct NamePart {
  std::string_view part;
  SecretNameRule rule;
  // A secret people choose: any length counts, words too.
  bool chosen;
};

// Names holding one of these parts are secret names...
constexpr std::array<NamePart, 20> kHeld = {{
    {"authorization", SecretNameRule::credential, false},
    {"cookie", SecretNameRule::cookies, false},
    {"password", SecretNameRule::always, true},
    {"passwd", SecretNameRule::always, true},
    {"passphrase", SecretNameRule::always, true},
    {"secret", SecretNameRule::always, true},
    {"credential", SecretNameRule::always, true},
    {"mysqlpwd", SecretNameRule::always, true},
    {"token", SecretNameRule::always, false},
    {"apikey", SecretNameRule::always, false},
    {"accesskey", SecretNameRule::always, false},
    {"privatekey", SecretNameRule::always, false},
    {"sessionid", SecretNameRule::always, false},
    {"sessionkey", SecretNameRule::always, false},
    {"authkey", SecretNameRule::always, false},
    {"keydata", SecretNameRule::always, false},
    {"dockerconfigjson", SecretNameRule::always, false},
    {"dockercfg", SecretNameRule::always, false},
    {"connectionstring", SecretNameRule::always, true},
    {"webhook", SecretNameRule::always, false},
}};

// ...and so are names ending in one of these.
constexpr std::array<NamePart, 12> kEnding = {{
    {"pwd", SecretNameRule::always, true},
    {"key", SecretNameRule::if_random, false},
    {"pass", SecretNameRule::if_random, false},
    {"auth", SecretNameRule::if_random, false},
    {"sig", SecretNameRule::if_random, false},
    {"signature", SecretNameRule::if_random, false},
    {"session", SecretNameRule::if_random, false},
    {"sid", SecretNameRule::if_random, false},
    {"salt", SecretNameRule::if_random, false},
    {"hmac", SecretNameRule::if_random, false},
    {"dsn", SecretNameRule::if_random, false},
    {"otp", SecretNameRule::if_random, false},
}};

// Names ending in one of these say something about a secret, not the secret
// itself (`password_last_used`, `token_type`, `max_tokens`, `secret_name`,
// `next_page_token`, an AWS `AccessKeyId`), unless the secret part is the
// whole ending.
constexpr std::array<std::string_view, 61> kAbout = {
    "count",      "type",        "types",       "expiry",   "expires",  "expiresat",   "expiresin",
    "expiration", "ttl",         "length",      "limit",    "policy",   "name",        "names",
    "arn",        "file",        "path",        "dir",      "url",      "uri",         "endpoint",
    "lastused",   "version",     "enabled",     "required", "set",      "ref",         "location",
    "mode",       "method",      "field",       "header",   "format",   "kind",        "source",
    "provider",   "issuer",      "audience",    "scope",    "scopes",   "usage",       "size",
    "age",        "status",      "state",       "tokens",   "tokenizer", "pagetoken",  "nexttoken",
    "continuationtoken", "stdin", "env",        "command",  "cmd",      "prompt",      "keys",
    "description", "hint",       "label",       "reset",       "accesskeyid",
};

// The working directory's variables.
constexpr std::array<std::string_view, 2> kOrdinary = {"pwd", "oldpwd"};

bool ends_with(std::string_view text, std::string_view end) { return text.size() >= end.size() && text.ends_with(end); }

// The first three bytes of every part above, one bit each: a name holding
// none of them holds no part, and is read no further.
std::uint32_t triple(const char* bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) * 31u * 31u +
          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) * 31u +
          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2]))) &
         4095u;
}

const std::array<std::uint64_t, 64>& part_triples() {
  static const std::array<std::uint64_t, 64> triples = [] {
    std::array<std::uint64_t, 64> bits{};
    const auto mark = [&bits](std::string_view part) {
      const std::uint32_t at = triple(part.data());
      bits[at >> 6] |= std::uint64_t{1} << (at & 63);
    };
    for (const NamePart& part : kHeld) mark(part.part);
    for (const NamePart& part : kEnding) mark(part.part);
    return bits;
  }();
  return triples;
}

bool may_hold_part(std::string_view normal) {
  const std::array<std::uint64_t, 64>& triples = part_triples();
  for (std::size_t at = 0; at + 3 <= normal.size(); ++at) {
    const std::uint32_t bit = triple(normal.data() + at);
    if ((triples[bit >> 6] >> (bit & 63) & 1) != 0) return true;
  }
  return false;
}

// What a name in one spelling (normalize) says of its value.
SecretNameRule rule_of_normal(std::string_view n, bool& chosen) {
  chosen = false;
  if (!may_hold_part(n)) return SecretNameRule::none;
  if (std::find(kOrdinary.begin(), kOrdinary.end(), n) != kOrdinary.end()) return SecretNameRule::none;
  for (const NamePart& held : kHeld) {
    const auto at = n.find(held.part);
    if (at == std::string_view::npos) continue;
    const std::string_view after = n.substr(at + held.part.size());
    const bool about = held.part != "webhook" && std::any_of(kAbout.begin(), kAbout.end(), [&](std::string_view ending) {
      if (!ends_with(n, ending)) return false;
      if (ending.find(held.part) != std::string_view::npos) return true;
      return n.size() > ending.size() && ending.size() <= after.size();
    });
    if (about) return SecretNameRule::none;
    chosen = held.chosen;
    // An id beside a secret (`private_key_id`, `api_key_id`) is one when it
    // looks random.
    if (held.rule == SecretNameRule::always && after.ends_with("id")) return SecretNameRule::if_random;
    return held.rule;
  }
  for (const NamePart& ending : kEnding) {
    if (ends_with(n, ending.part)) {
      chosen = ending.chosen;
      return ending.rule;
    }
  }
  return SecretNameRule::none;
}

SecretNameRule rule_of(std::string_view name, bool& chosen) {
  chosen = false;
  Normal normal;
  if (!normalize(name, normal)) return SecretNameRule::none;
  return rule_of_normal(normal.view(), chosen);
}

bool equal_lower(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (lower(text[at]) != lower_word[at]) return false;
  }
  return true;
}

// A value that stands for no secret: an empty one, one already masked, a
// run of stars, a template or a variable, a word such as null.
bool is_placeholder(std::string_view value) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  if (value.empty() || value.find(kMask) != std::string_view::npos) return true;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c == '*' || c == 'x' || c == 'X' || c == '#' || c == '.' || c == '-'; })) {
    return true;
  }
  if ((value.starts_with("${") || value.starts_with("{{") || value.starts_with("<") || value.starts_with("%(")) &&
      (value.ends_with("}") || value.ends_with(">") || value.ends_with(")s"))) {
    return true;
  }
  if (value.front() == '$' && value.size() > 1 &&
      std::all_of(value.begin() + 1, value.end(), [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; })) {
    return true;
  }
  static constexpr std::array<std::string_view, 10> kWords = {"null", "none", "nil", "true", "false", "undefined",
                                                             "redacted", "hidden", "masked", "omitted"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) { return equal_lower(value, word); });
}

// Lower-case words joined by hyphens (`see-the-runbook`): a name, not a token.
bool is_slug(std::string_view value) {
  return std::count(value.begin(), value.end(), '-') >= 2 &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool masks(SecretNameRule rule, bool chosen, std::string_view value) {
  switch (rule) {
    case SecretNameRule::none:
      return false;
    case SecretNameRule::if_random:
      return looks_random(value);
    case SecretNameRule::always:
      if (is_placeholder(value)) return false;
      return chosen || (value.size() >= kMinTokenBytes && !is_slug(value));
    case SecretNameRule::credential:
    case SecretNameRule::cookies:
      return !is_placeholder(value);
  }
  return false;
}

// The scheme of an HTTP credential ("Bearer ", "Token ", "SSWS "): the bytes
// before its secret.
std::size_t scheme_bytes(std::string_view value) {
  std::size_t at = 0;
  while (at < value.size() && at <= 24 && (is_alnum(value[at]) || value[at] == '-' || value[at] == '_')) ++at;
  if (at == 0 || at >= value.size() || !is_blank(value[at]) || !is_alpha(value[0])) return 0;
  while (at < value.size() && is_blank(value[at])) ++at;
  return at < value.size() ? at : 0;
}

}  // namespace

SecretNameRule secret_name_rule(std::string_view name) {
  bool chosen = false;
  return rule_of(name, chosen);
}

bool looks_random(std::string_view value) {
  if (value.size() < kMinTokenBytes) return false;
  if (std::any_of(value.begin(), value.end(), [](char c) { return is_blank(c) || c == '\n' || c == '\r'; })) return false;
  if (value.find("://") != std::string_view::npos) return false;
  // A path to a file: `reports/2026/12/summary.csv`.
  if (const auto dot = value.rfind('.'); value.find('/') != std::string_view::npos && dot != std::string_view::npos &&
                                         value.size() - dot <= 6 && value.size() - dot >= 2 &&
                                         std::all_of(value.begin() + static_cast<std::ptrdiff_t>(dot) + 1, value.end(), is_alnum)) {
    return false;
  }
  std::size_t run = 0;
  bool letter = false;
  bool digit = false;
  bool upper = false;
  bool lower_case = false;
  for (std::size_t at = 0; at <= value.size(); ++at) {
    const char c = at < value.size() ? value[at] : ' ';
    if (is_alnum(c) || c == '+' || c == '=') {
      ++run;
      letter = letter || is_alpha(c);
      digit = digit || is_digit(c);
      upper = upper || (c >= 'A' && c <= 'Z');
      lower_case = lower_case || (c >= 'a' && c <= 'z');
      continue;
    }
    if ((run >= 12 && letter && digit) || (run >= 24 && upper && lower_case)) return true;
    run = 0;
    letter = digit = upper = lower_case = false;
  }
  return false;
}

bool redact_named_value(std::string_view name, std::string& value) {
  bool chosen = false;
  const SecretNameRule rule = rule_of(name, chosen);
  if (rule == SecretNameRule::credential) {
    const std::size_t scheme = scheme_bytes(value);
    if (is_placeholder(std::string_view(value).substr(scheme))) return false;
    value = value.substr(0, scheme) + std::string(kMask);
    return true;
  }
  if (!masks(rule, chosen, value)) return false;
  value = std::string(kMask);
  return true;
}

namespace {

// Where a name stands before a separator, and how it is quoted: `quote` is
// 0 for none, '"' or '\''; `level` counts the backslashes before a double
// quote (JSON text inside JSON text).
struct NameAt {
  std::size_t begin = 0;
  std::size_t end = 0;
  char quote = 0;
  std::size_t level = 0;
};

// The bytes that start a look: separators, line ends, options.
constexpr std::array<bool, 256> kTrigger = [] {
  std::array<bool, 256> trigger{};
  trigger['='] = trigger[':'] = trigger['\n'] = trigger['-'] = true;
  return trigger;
}();

// The bytes that end an unquoted value.
constexpr std::array<bool, 256> kValueEnd = [] {
  std::array<bool, 256> end{};
  for (const char c : std::string_view(" \t\r\n\"'`;&,<>)]}|")) end[static_cast<unsigned char>(c)] = true;
  end[0] = true;
  return end;
}();

class Scanner {
 public:
  Scanner(std::string_view text, std::vector<TextSpan>& spans) : text_(text), n_(text.size()), spans_(spans) {
    find_secret_kinds();
    holds_secure_string_ = text.find("SecureString") != std::string_view::npos;
    holds_kty_ = text.find("kty") != std::string_view::npos;
  }

  void run() {
    line_start(0);
    std::size_t at = 0;
    while (at < n_) {
      const char c = text_[at];
      if (!kTrigger[static_cast<unsigned char>(c)]) {
        at = next_trigger(at + 1);
        continue;
      }
      if (c == '\n') {
        line_end(at);
        line_start(at + 1);
        ++at;
      } else if (c == '-') {
        at = std::max(at + 1, option(at));
      } else {
        if (c == ':') ++line_colons_;
        at = std::max(at + 1, separator(at));
      }
    }
    line_end(n_);
    end_data_block(n_);
  }

 private:
  // The first byte from `at` on that starts a look (n_ when none), read eight
  // bytes at a time while none holds one.
  std::size_t next_trigger(std::size_t at) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHigh; };
    while (at + 8 <= n_) {
      std::uint64_t word = 0;
      std::memcpy(&word, text_.data() + at, sizeof word);
      if ((zero_byte(word ^ (kOnes * '=')) | zero_byte(word ^ (kOnes * ':')) | zero_byte(word ^ (kOnes * '\n')) |
           zero_byte(word ^ (kOnes * '-'))) != 0) {
        break;
      }
      at += 8;
    }
    while (at < n_ && !kTrigger[static_cast<unsigned char>(text_[at])]) ++at;
    return at;
  }

  void add(std::size_t begin, std::size_t end) {
    if (end > begin) spans_.push_back({begin, end});
  }

  // Where a Kubernetes secret says its kind (`kind: Secret` in YAML or
  // JSON): a `data` or `stringData` beside it holds secrets, whatever their
  // names.
  void find_secret_kinds() {
    for (std::size_t at = text_.find("Secret"); at != std::string_view::npos; at = text_.find("Secret", at + 6)) {
      if (at + 6 < n_ && is_name_byte(text_[at + 6])) continue;
      const std::size_t from = at >= 16 ? at - 16 : 0;
      const std::string_view before = text_.substr(from, at - from);
      const auto kind = before.rfind("kind");
      if (kind == std::string_view::npos) continue;
      const std::string_view between = before.substr(kind + 4);
      if (std::all_of(between.begin(), between.end(), [](char c) { return c == '"' || c == '\\' || c == ':' || is_blank(c); })) {
        secret_kinds_.push_back(from + kind);
      }
    }
  }

  bool secret_kind_in(std::size_t from, std::size_t to) const {
    const auto found = std::lower_bound(secret_kinds_.begin(), secret_kinds_.end(), from);
    return found != secret_kinds_.end() && *found < to;
  }

  // A secret's data block stands beside its kind, in the same object: the
  // kind closely before the block with no other object or list item
  // between, or right after it.
  bool beside_secret_kind(std::size_t open, std::size_t close, bool kind_before) const {
    if (secret_kind_in(close, close + kKindAfter)) return true;
    if (!kind_before) return false;
    // The closest kind before the block.
    const auto after = std::lower_bound(secret_kinds_.begin(), secret_kinds_.end(), open);
    if (after == secret_kinds_.begin() || open - *std::prev(after) > kKindBefore) return false;
    const std::string_view between = text_.substr(*std::prev(after), open - *std::prev(after));
    return between.find_first_of("{}[]") == std::string_view::npos && between.find("\n-") == std::string_view::npos &&
           between.find("\n  -") == std::string_view::npos;
  }

  // --- Lines: a YAML secret's data block, .pgpass lines ------------------

  void line_start(std::size_t at) {
    line_begin_ = at;
    line_colons_ = 0;
    data_line_ = false;
    std::size_t content = at;
    while (content < n_ && content - at < 256 && text_[content] == ' ') ++content;
    std::size_t indent = content - at;
    if (content >= n_) {
      end_data_block(at);
      return;
    }
    if (text_[content] == '\n' || text_[content] == '\r' || text_[content] == '#') return;
    if (in_data_block_ && indent > data_indent_) {
      data_line_ = true;
      return;
    }
    end_data_block(at);
    if (secret_kinds_.empty()) return;
    // A list's item: its members stand after the mark.
    const bool item = text_[content] == '-' && content + 1 < n_ && text_[content + 1] == ' ';
    if (item) {
      content += 2;
      indent += 2;
    }
    const std::string_view rest = text_.substr(content, 16);
    for (const std::string_view opener : {std::string_view("data:"), std::string_view("stringData:")}) {
      if (!rest.starts_with(opener)) continue;
      std::size_t after = content + opener.size();
      while (after < n_ && is_blank(text_[after])) ++after;
      if (after >= n_ || text_[after] == '\n' || text_[after] == '\r') {
        in_data_block_ = true;
        data_indent_ = indent;
        data_begin_ = at;
        data_item_ = item;
      }
    }
  }

  // The block's values are secrets when the block stands beside a kind.
  void end_data_block(std::size_t at) {
    if (!in_data_block_) return;
    in_data_block_ = false;
    if (beside_secret_kind(data_begin_, at, !data_item_)) spans_.insert(spans_.end(), data_spans_.begin(), data_spans_.end());
    data_spans_.clear();
  }

  // host:port:database:user:password, the port a number or "*".
  void line_end(std::size_t at) {
    if (line_colons_ != 4 || at - line_begin_ > 1024) return;
    std::size_t end = at;
    if (end > line_begin_ && text_[end - 1] == '\r') --end;
    const std::string_view line = text_.substr(line_begin_, end - line_begin_);
    if (line.find_first_of(" \t\"'{}") != std::string_view::npos) return;
    std::array<std::size_t, 4> colons{};
    std::size_t found = 0;
    for (std::size_t index = 0; index < line.size() && found < 4; ++index) {
      if (line[index] == ':') colons[found++] = index;
    }
    if (found != 4 || colons[0] == 0) return;
    const std::string_view port = line.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    if (port.empty() || !(port == "*" || std::all_of(port.begin(), port.end(), is_digit))) return;
    if (colons[3] + 1 < line.size()) add(line_begin_ + colons[3] + 1, line_begin_ + line.size());
  }

  // --- Names and values ----------------------------------------------------

  bool name_before(std::size_t separator, NameAt& name) const {
    std::size_t end = separator;
    for (int blanks = 0; end > 0 && is_blank(text_[end - 1]) && blanks < 8; ++blanks) --end;
    if (end == 0) return false;
    if (text_[end - 1] == '"') {
      name.quote = '"';
      std::size_t backslashes = end - 1;
      while (backslashes > 0 && text_[backslashes - 1] == '\\' && end - 1 - backslashes < 16) --backslashes;
      name.level = end - 1 - backslashes;
      end = backslashes;
    } else if (text_[end - 1] == '\'') {
      name.quote = '\'';
      --end;
    }
    std::size_t begin = end;
    while (begin > 0 && is_name_byte(text_[begin - 1]) && end - begin <= kMaxNameBytes) --begin;
    if (begin == end || end - begin > kMaxNameBytes) return false;
    if (name.quote == '"') {
      // The opening quote, escaped as the closing one.
      if (begin < name.level + 1 || text_[begin - 1] != '"') return false;
      for (std::size_t index = 0; index < name.level; ++index) {
        if (text_[begin - 2 - index] != '\\') return false;
      }
    } else if (name.quote == '\'' && (begin == 0 || text_[begin - 1] != '\'')) {
      return false;
    }
    name.begin = begin;
    name.end = end;
    return true;
  }

  // The end of a double-quoted string whose quotes carry `level`
  // backslashes, its content starting at `from`: the position of its closing
  // quote's first backslash (or of the quote); npos when unclosed.
  std::size_t string_end(std::size_t from, std::size_t level) const {
    for (std::size_t at = from; at < n_;) {
      const void* found = std::memchr(text_.data() + at, '"', n_ - at);
      if (found == nullptr) return std::string_view::npos;
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      std::size_t run = 0;
      while (quote - run > from && text_[quote - run - 1] == '\\') ++run;
      if (run % (2 * (level + 1)) == level) return quote - level;
      if (level == 0 && text_.substr(at, quote - at).find('\n') != std::string_view::npos) return std::string_view::npos;
      at = quote + 1;
    }
    return std::string_view::npos;
  }

  struct Value {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Where the scan goes on.
    std::size_t next = 0;
    bool quoted = false;
  };

  std::size_t line_end_from(std::size_t at) const {
    const void* found = std::memchr(text_.data() + at, '\n', n_ - at);
    std::size_t end = found == nullptr ? n_ : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
    if (end > at && text_[end - 1] == '\r') --end;
    return end;
  }

  // The value that starts at `at`; `to_line_end` for a header's credential
  // or cookies, which hold blanks.
  Value value_at(std::size_t at, bool to_line_end) const {
    Value value;
    std::size_t backslashes = at;
    while (backslashes < n_ && text_[backslashes] == '\\' && backslashes - at < 16) ++backslashes;
    if (backslashes < n_ && text_[backslashes] == '"') {
      const std::size_t level = backslashes - at;
      value.quoted = true;
      value.begin = backslashes + 1;
      const std::size_t end = string_end(value.begin, level);
      value.end = end == std::string_view::npos ? line_end_from(value.begin) : end;
      value.next = end == std::string_view::npos ? value.end : end + level + 1;
      return value;
    }
    if (at < n_ && text_[at] == '\'') {
      value.quoted = true;
      value.begin = at + 1;
      const auto end = text_.find_first_of("'\n", value.begin);
      value.end = end == std::string_view::npos ? n_ : end;
      value.next = value.end + 1;
      return value;
    }
    value.begin = at;
    std::size_t end = at;
    while (end < n_) {
      const char c = text_[end];
      if (c == '\\' && end + 1 < n_ && (text_[end + 1] == '"' || text_[end + 1] == 'n' || text_[end + 1] == 'r')) break;
      if (to_line_end ? (c == '\n' || c == '\r' || c == '"' || c == '\'') : kValueEnd[static_cast<unsigned char>(c)]) break;
      ++end;
    }
    value.end = end;
    value.next = end;
    return value;
  }

  // Prose after a secret's name ("the password = changes every 90 days"):
  // an unquoted word of letters, with blanks around, followed by more words.
  bool is_prose(const Value& value, bool blank_after_separator) const {
    if (value.quoted || !blank_after_separator) return false;
    const std::string_view word = text_.substr(value.begin, value.end - value.begin);
    if (!std::all_of(word.begin(), word.end(), is_alpha)) return false;
    return value.end + 1 < n_ && is_blank(text_[value.end]) && is_alpha(text_[value.end + 1]);
  }

  // The string values of the object or array opening at `open` (escaped as
  // `level`), or with `whole` all it holds, added to `out`; answers where the
  // container ends (npos when it does not end within `limit` bytes).
  std::size_t container_values(std::size_t open, std::size_t level, bool whole, std::size_t limit,
                               std::vector<TextSpan>& out) const {
    std::size_t depth = 0;
    std::size_t at = open;
    const std::size_t end = std::min(n_, open + limit);
    while (at < end) {
      const char c = text_[at];
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          if (whole) out.push_back({open + 1, at});
          return at + 1;
        }
      } else if (c == '"' || c == '\\') {
        std::size_t quote = at;
        while (quote < end && text_[quote] == '\\') ++quote;
        if (quote < end && text_[quote] == '"' && quote - at == level) {
          const std::size_t close = string_end(quote + 1, level);
          if (close == std::string_view::npos || close >= end) return std::string_view::npos;
          std::size_t after = close + level + 1;
          while (after < n_ && is_blank(text_[after])) ++after;
          if (!whole && (after >= n_ || text_[after] != ':')) out.push_back({quote + 1, close});
          at = close + level + 1;
          continue;
        }
        at = quote;
        continue;
      }
      ++at;
    }
    return std::string_view::npos;
  }

  // Where the object or list opening at `open` ends (npos when it does not):
  // every bracket of the text outside JSON strings matched once, in one pass.
  std::size_t close_of(std::size_t open) {
    if (!brackets_matched_) {
      brackets_matched_ = true;
      std::vector<std::size_t> opened;
      bool in_string = false;
      for (std::size_t at = 0; at < n_; ++at) {
        const char c = text_[at];
        if (in_string) {
          if (c == '\\') {
            ++at;
          } else if (c == '"' || c == '\n') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          opened.push_back(at);
        } else if ((c == '}' || c == ']') && !opened.empty()) {
          brackets_.push_back({opened.back(), at});
          opened.pop_back();
        }
      }
      std::sort(brackets_.begin(), brackets_.end(), [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
    }
    const auto found = std::lower_bound(brackets_.begin(), brackets_.end(), open,
                                        [](const TextSpan& pair, std::size_t at) { return pair.begin < at; });
    return found != brackets_.end() && found->begin == open ? found->end : std::string_view::npos;
  }

  // A name in a context that makes its value secret whatever it says.
  bool secret_by_context(std::string_view normal, std::size_t at) const {
    if (holds_secure_string_ && normal == "value") {
      const std::size_t from = at >= kParameterWindow ? at - kParameterWindow : 0;
      return text_.substr(from, at - from).find("SecureString") != std::string_view::npos;
    }
    if (holds_kty_ && (normal == "d" || normal == "p" || normal == "q" || normal == "dp" || normal == "dq" ||
                       normal == "qi" || normal == "k")) {
      const std::size_t from = at >= kJwkWindow ? at - kJwkWindow : 0;
      return text_.substr(from, at - from).find("kty") != std::string_view::npos;
    }
    return false;
  }

  std::size_t separator(std::size_t at) {
    const char separator = text_[at];
    std::size_t from = at + 1;
    if (separator == '=') {
      if (from < n_ && text_[from] == '=') return at + 2;
      if (at > 0 && (text_[at - 1] == '!' || text_[at - 1] == '<' || text_[at - 1] == '>' || text_[at - 1] == '=')) {
        return at + 1;
      }
      if (from < n_ && text_[from] == '>') ++from;
    } else if (from < n_ && (text_[from] == ':' || text_[from] == '/')) {
      return at + 1;
    }
    NameAt name;
    const bool named = name_before(at, name);
    const bool data_line = data_line_ && separator == ':' && line_colons_ == 1;
    if (!named && !data_line) return at + 1;
    // A number before a colon (a time, a port) names nothing.
    if (named && !data_line && std::none_of(text_.begin() + static_cast<std::ptrdiff_t>(name.begin),
                                            text_.begin() + static_cast<std::ptrdiff_t>(name.end), is_alpha)) {
      return at + 1;
    }
    Normal normal;
    const bool normal_name = named && normalize(text_.substr(name.begin, name.end - name.begin), normal);
    bool chosen = false;
    SecretNameRule rule = normal_name ? rule_of_normal(normal.view(), chosen) : SecretNameRule::none;
    if (named && secret_by_context(normal.view(), at)) {
      rule = SecretNameRule::always;
      chosen = true;
    }
    const bool by_block = data_line && rule == SecretNameRule::none;
    if (by_block) {
      rule = SecretNameRule::always;
      chosen = true;
    }
    const std::string_view n = normal.view();
    const bool data_name = !secret_kinds_.empty() && (n == "data" || n == "stringdata");
    const bool container_name = n == "auths" || data_name;
    if (rule == SecretNameRule::none && !container_name) return at + 1;
    std::size_t start = from;
    while (start < n_ && is_blank(text_[start]) && start - from < 16) ++start;
    if (start >= n_) return at + 1;
    if (text_[start] == '{' || text_[start] == '[') {
      if (!container_name) return at + 1;
      if (n == "auths") {
        const std::size_t end = container_values(start, name.level, true, n_, spans_);
        return end == std::string_view::npos ? n_ : end;
      }
      // Only a data object beside a secret's kind; one that is not is read
      // on as any other text. (Within JSON text inside a string, the
      // members' own names still count.)
      if (name.level != 0) return at + 1;
      const std::size_t close = close_of(start);
      if (close == std::string_view::npos || !beside_secret_kind(start, close + 1, true)) return at + 1;
      const std::size_t end = container_values(start, 0, false, close + 1 - start, spans_);
      return end == std::string_view::npos ? close + 1 : end;
    }
    if (rule == SecretNameRule::none) return at + 1;
    const bool to_line_end = rule == SecretNameRule::credential || rule == SecretNameRule::cookies;
    Value value = value_at(start, to_line_end);
    if (value.end <= value.begin) return at + 1;
    if (rule == SecretNameRule::credential) {
      // The credential after its scheme is one word, unless it is a list of
      // parameters (`Digest username="…", response="…"`).
      value.begin += scheme_bytes(text_.substr(value.begin, value.end - value.begin));
      const std::size_t word = text_.find_first_of(" \t", value.begin);
      if (word < value.end && text_[word - 1] != ',') value.end = value.next = word;
    }
    const std::string_view secret = text_.substr(value.begin, value.end - value.begin);
    if (rule == SecretNameRule::always && !by_block && is_prose(value, start > from || (at > 0 && is_blank(text_[at - 1])))) {
      return at + 1;
    }
    // A value that is no secret is not read again from inside.
    if (!masks(rule, chosen, secret)) return value.next;
    if (by_block) {
      data_spans_.push_back({value.begin, value.end});
    } else {
      add(value.begin, value.end);
    }
    return value.next;
  }

  // Whether the option at `at` is one of a MySQL or MariaDB client's: one
  // of their programs is a word of the same command, after the last line
  // break (literal or escaped), `;`, `|`, `&`, `(` or backquote before it and
  // within 256 bytes. What an earlier look read of the same command is not
  // read again.
  bool in_mysql_command(std::size_t at) {
    const std::size_t from = at >= 256 ? at - 256 : 0;
    const std::size_t begin = std::max(from, mysql_read_to_);
    const std::string_view fresh = text_.substr(begin, at - begin);
    std::size_t cut = fresh.find_last_of("\n\r;|&(`");
    if (const auto escaped = fresh.rfind("\\n"); escaped != std::string_view::npos &&
                                                  (cut == std::string_view::npos || escaped + 1 > cut)) {
      cut = escaped + 1;
    }
    bool found = false;
    std::size_t words = begin;
    if (cut != std::string_view::npos) {
      words = begin + cut + 1;
    } else if (begin > from) {
      found = mysql_found_;  // the command of the last look goes on
    }
    for (std::string_view command = text_.substr(words, at - words); !found && !command.empty();) {
      const auto word_begin = command.find_first_not_of(" \t\"'");
      if (word_begin == std::string_view::npos) break;
      command.remove_prefix(word_begin);
      std::string_view word = command.substr(0, command.find_first_of(" \t\"'"));
      command.remove_prefix(word.size());
      if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
      found = (word.starts_with("mysql") || word.starts_with("mariadb")) && word.find("config") == std::string_view::npos;
    }
    mysql_read_to_ = at;
    mysql_found_ = found;
    return found;
  }

  // `--name value` for a secret name, and `mysql -p<password>`.
  std::size_t option(std::size_t at) {
    if (at > 0 && !(is_blank(text_[at - 1]) || text_[at - 1] == '"' || text_[at - 1] == '\'' || text_[at - 1] == '[' ||
                    text_[at - 1] == ',')) {
      return at + 1;
    }
    if (at + 2 < n_ && text_[at + 1] == 'p' && !kValueEnd[static_cast<unsigned char>(text_[at + 2])]) {
      if (!in_mysql_command(at)) return at + 1;
      const Value value = value_at(at + 2, false);
      add(value.begin, value.end);
      return value.next;
    }
    if (at + 1 >= n_ || text_[at + 1] != '-') return at + 1;
    std::size_t end = at + 2;
    while (end < n_ && (is_alnum(text_[end]) || text_[end] == '-' || text_[end] == '_') && end - at < kMaxNameBytes) ++end;
    if (end == at + 2 || end + 1 >= n_ || text_[end] != ' ' || text_[end + 1] == '-') return at + 2;
    bool chosen = false;
    const SecretNameRule rule = rule_of(text_.substr(at + 2, end - at - 2), chosen);
    if (rule == SecretNameRule::none) return end;
    const Value value = value_at(end + 1, false);
    if (value.end <= value.begin || !masks(rule, chosen, text_.substr(value.begin, value.end - value.begin))) return end;
    add(value.begin, value.end);
    return value.next;
  }

  std::string_view text_;
  std::size_t n_;
  std::vector<TextSpan>& spans_;
  std::vector<std::size_t> secret_kinds_;
  bool brackets_matched_ = false;
  std::vector<TextSpan> brackets_;  // (open, close) of each matched bracket
  bool holds_secure_string_ = false;
  bool holds_kty_ = false;
  std::size_t line_begin_ = 0;
  std::size_t line_colons_ = 0;
  bool data_line_ = false;
  bool in_data_block_ = false;
  std::size_t data_indent_ = 0;
  std::size_t data_begin_ = 0;
  bool data_item_ = false;  // the block's line begins a list item
  // Up to where the last look for a MySQL command read, and what it found.
  std::size_t mysql_read_to_ = 0;
  bool mysql_found_ = false;
  std::vector<TextSpan> data_spans_;
};

}  // namespace

void find_named_secrets(std::string_view text, std::vector<TextSpan>& spans) { Scanner(text, spans).run(); }

}  // namespace morvane
