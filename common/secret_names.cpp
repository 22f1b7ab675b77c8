#include "common/secret_names.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
// How far before a Terraform state's `result` its resource's type may stand.
constexpr std::size_t kStateWindow = 4096;
// How far apart a pair's name and value may stand in one object.
constexpr std::size_t kPairWindow = 1024;
// How much of an escaped container is read to find its end.
constexpr std::size_t kContainerWindow = 64 * 1024;
// How close a Kubernetes secret's kind stands to its data: before it (other
// members first) or right after it (kubectl writes members in name order).
constexpr std::size_t kKindBefore = 512;
constexpr std::size_t kKindAfter = 128;

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> name{};
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    name[static_cast<std::size_t>(c)] = is_alnum(byte) || byte == '_' || byte == '-' || byte == '.';
  }
  return name;
}();
bool is_name_byte(char c) { return kNameBytes[static_cast<unsigned char>(c)]; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
constexpr std::array<NamePart, 21> kHeld = {{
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
    {"authtok", SecretNameRule::always, true},
}};

// ...and so are names ending in one of these.
constexpr std::array<NamePart, 15> kEnding = {{
    {"pwd", SecretNameRule::always, true},
    {"key", SecretNameRule::if_random, false},
    {"pass", SecretNameRule::always, true},
    {"auth", SecretNameRule::if_random, false},
    {"sig", SecretNameRule::if_random, false},
    {"signature", SecretNameRule::if_random, false},
    {"session", SecretNameRule::if_random, false},
    {"sid", SecretNameRule::if_random, false},
    {"salt", SecretNameRule::if_random, false},
    {"hmac", SecretNameRule::if_random, false},
    {"dsn", SecretNameRule::if_random, false},
    {"otp", SecretNameRule::if_random, false},
    {"pat", SecretNameRule::if_random, false},
    // `bindpw`, `DB_PW`, a Wi-Fi or IPsec pre-shared key.
    {"pw", SecretNameRule::always, true},
    {"psk", SecretNameRule::always, true},
}};

// Names ending in one of these say something about a secret, not the secret
// itself (`password_last_used`, `token_type`, `max_tokens`, `secret_name`,
// `next_page_token`, an AWS `AccessKeyId`), unless the secret part is the
// whole ending.
constexpr std::string_view kAbout[] = {
    "count",      "type",        "types",       "expiry",   "expires",  "expiresat",   "expiresin",
    "rotated",    "rotatedat",   "region",      "changed",  "changedat", "createdat",  "updatedat",
    "total",      "date",        "time",        "timestamp", "synctoken", "nextsynctoken", "fingerprint",
    "rotation",   "interval",
    "expiration", "ttl",         "length",      "limit",    "policy",   "name",        "names",
    "arn",        "file",        "path",        "dir",      "url",      "uri",         "endpoint",
    "lastused",   "version",     "enabled",     "required", "set",      "ref",         "location",
    "mode",       "method",      "field",       "header",   "format",   "kind",        "source",
    "provider",   "issuer",      "audience",    "scope",    "scopes",   "usage",       "size",
    "age",        "status",      "state",       "tokens",   "tokenizer", "pagetoken",  "nexttoken",
    "continuationtoken", "stdin", "env",        "command",  "cmd",      "prompt",      "keys",
    "description", "hint",       "label",       "reset",       "accesskeyid", "created",   "algorithm",
    "manager",
};

// Names that hold no secret though they end like one: the last working
// directory, keys that order, look up or identify things, public keys, and
// words that merely end in "pass".
constexpr std::string_view kOrdinary[] = {
    "oldpwd",    "sortkey",  "partitionkey", "rangekey",       "hashkey",  "cachekey",         "objectkey", "s3key",
    "lookupkey", "rowkey",   "shardkey",     "idempotencykey", "dedupkey", "deduplicationkey", "publickey", "pubkey",
    "hostkey",   "bypass",   "compass",      "surpass",        "firstpass", "secondpass",      "onepass",   "multipass",
};

// Whether `between` closes no container it did not open, and leaves none
// open: two places in it stand in one object.
bool balanced(std::string_view between) {
  std::size_t depth = 0;
  for (const char c : between) {
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0;
}

bool ends_with(std::string_view text, std::string_view end) { return text.size() >= end.size() && text.ends_with(end); }

// The first three bytes of every part above, one bit each: a name holding
// none of them holds no part (but the two-byte ending `pw`), and is read no
// further.
constexpr std::uint32_t triple(const char* bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) * 31u * 31u +
          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) * 31u +
          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2]))) &
         4095u;
}

constexpr std::array<std::uint64_t, 64> kPartTriples = [] {
  std::array<std::uint64_t, 64> bits{};
  const auto mark = [&bits](std::string_view part) {
    if (part.size() < 3) return;  // a name ending in it is looked for as such
    const std::uint32_t at = triple(part.data());
    bits[at >> 6] |= std::uint64_t{1} << (at & 63);
  };
  for (const NamePart& part : kHeld) mark(part.part);
  for (const NamePart& part : kEnding) mark(part.part);
  return bits;
}();

bool starts_a_part(const char* bytes) {
  const std::uint32_t bit = triple(bytes);
  return (kPartTriples[bit >> 6] >> (bit & 63) & 1) != 0;
}

bool may_hold_part(std::string_view normal) {
  for (std::size_t at = 0; at + 3 <= normal.size(); ++at) {
    if (starts_a_part(normal.data() + at)) return true;
  }
  return false;
}

// Each byte in a name's one spelling: letters in lower case, digits, and 0
// for the bytes left out.
constexpr std::array<char, 256> kNormalBytes = [] {
  std::array<char, 256> normal{};
  for (int c = 0; c < 256; ++c) {
    if (is_alnum(static_cast<char>(c))) normal[static_cast<std::size_t>(c)] = lower(static_cast<char>(c));
  }
  return normal;
}();

// normalize(), in the same pass saying whether the name holds a letter and
// whether it may hold a part (may_hold_part). Where the name is too long to
// normalize, `letter` may not have seen all of it.
bool normalize_looking(std::string_view name, Normal& out, bool& letter, bool& part) {
  letter = false;
  part = false;
  if (name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    const char normal = kNormalBytes[static_cast<unsigned char>(c)];
    if (normal == 0) continue;
    letter = letter || normal > '9';
    if (out.size == kMaxNormalBytes) return false;
    out.bytes[out.size++] = normal;
    if (out.size >= 3 && !part) part = starts_a_part(out.bytes.data() + out.size - 3);
  }
  if (!part && out.view().ends_with("pw")) part = true;
  return out.size > 0;
}

// What a name in one spelling (normalize) says of its value.
SecretNameRule rule_of_normal(std::string_view n, bool& chosen) {
  chosen = false;
  if (!may_hold_part(n) && !n.ends_with("pw")) return SecretNameRule::none;
  if (std::any_of(std::begin(kOrdinary), std::end(kOrdinary), [n](std::string_view ordinary) { return n.ends_with(ordinary); })) {
    return SecretNameRule::none;
  }
  for (const NamePart& held : kHeld) {
    const auto at = n.find(held.part);
    if (at == std::string_view::npos) continue;
    const std::string_view after = n.substr(at + held.part.size());
    const bool about = held.part != "webhook" && std::any_of(std::begin(kAbout), std::end(kAbout), [&](std::string_view ending) {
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
  // The working directory's variable, unless it holds no path: an ODBC
  // connection string's `Pwd=`.
  if (n == "pwd") {
    chosen = true;
    return SecretNameRule::unless_path;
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
  // A plan's word for a value it does not show.
  if (value.starts_with("(sensitive") || value.starts_with("(known")) return true;
  // Letters are no mask: `password=x` is a password.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c == '*' || c == '#' || c == '.' || c == '-'; })) {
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

bool is_hex_run(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); });
}

// A ULID: 26 letters of Crockford's base32, the first of a 48-bit time.
bool is_ulid(std::string_view text) {
  return text.size() == 26 && text[0] >= '0' && text[0] <= '7' && std::all_of(text.begin(), text.end(), [](char c) {
           return is_digit(c) || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
         }) && std::any_of(text.begin(), text.end(), is_alpha);
}

// An identifier, not a secret: a UUID, or a content hash (hex of 32 bytes or
// more after an algorithm's name, or as a path's last part).
bool is_identifier(std::string_view value) {
  if (value.size() == 36 && value[8] == '-' && value[13] == '-' && value[18] == '-' && value[23] == '-') {
    std::string digits;
    for (const char c : value) {
      if (c != '-') digits += c;
    }
    return digits.size() == 32 && is_hex_run(digits);
  }
  std::string_view hash = value;
  bool marked = false;
  if (const auto slash = hash.rfind('/'); slash != std::string_view::npos) {
    hash.remove_prefix(slash + 1);
    marked = true;
  }
  if (const auto colon = hash.find(':'); colon != std::string_view::npos && colon <= 8) {
    const std::string_view algorithm = hash.substr(0, colon);
    marked = marked || algorithm.starts_with("sha") || algorithm.starts_with("md5") || algorithm.starts_with("blake");
    hash.remove_prefix(colon + 1);
  }
  if (marked && hash.size() >= 32 && is_hex_run(hash)) return true;
  // A name's last part after words: a content hash (`node-modules-<sha256>`,
  // `npm-Linux-x64-<md5>`) or a ULID (`order-01HZX3V6Q8K2M4N7P9R5T1W3Y6`).
  const auto separator = value.find_last_of("-_#:/");
  const std::string_view last = separator == std::string_view::npos ? value : value.substr(separator + 1);
  const std::string_view prefix = separator == std::string_view::npos ? std::string_view() : value.substr(0, separator);
  if (is_ulid(last)) return true;
  if (prefix.empty() || looks_random(prefix) || !is_hex_run(last)) return false;
  if (last.size() == 40 || last.size() == 64 || last.size() == 128) return true;
  return last.size() == 32 && prefix.find_first_of("-_") != std::string_view::npos;
}

bool masks(SecretNameRule rule, bool chosen, std::string_view value) {
  switch (rule) {
    case SecretNameRule::none:
      return false;
    case SecretNameRule::if_random:
      return looks_random(value) && !is_identifier(value);
    case SecretNameRule::unless_path:
      if (!value.empty() && (value.front() == '/' || value.front() == '~' || value.front() == '.' ||
                             (value.size() >= 3 && is_alpha(value[0]) && value[1] == ':' && value[2] == '\\'))) {
        return false;
      }
      [[fallthrough]];
    case SecretNameRule::always:
      if (is_placeholder(value)) return false;
      // A count of a few digits is no password people choose.
      if (value.size() <= 3 && std::all_of(value.begin(), value.end(), is_digit)) return false;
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

// The names that hold no part of a secret's name and still say something
// of a value: a pair's members (pair_member_of_normal), the names a context
// makes secret (Scanner::secret_by_context) and the containers masked
// whole (Scanner::separator). A name read there is on this list.
constexpr std::string_view kWordsBeside[] = {
    "name",   "key",    "parameterkey", "outputkey", "parametername", "keyname", "sensitive",  "value",
    "parametervalue", "outputvalue", "d", "p", "q", "dp", "dq", "qi", "k", "result", "data", "stringdata", "auths",
    "securejsondata",
};

// A word's length and its first and last bytes, hashed to one of 256 bits.
constexpr std::uint32_t word_bit(std::string_view word) {
  return (static_cast<std::uint32_t>(word.size()) * 37u + static_cast<unsigned char>(word.front()) * 11u +
          static_cast<unsigned char>(word.back())) &
         255u;
}

constexpr std::array<std::uint64_t, 4> kWordsBesideBits = [] {
  std::array<std::uint64_t, 4> bits{};
  for (const std::string_view word : kWordsBeside) bits[word_bit(word) >> 6] |= std::uint64_t{1} << (word_bit(word) & 63);
  return bits;
}();

bool is_word_beside(std::string_view normal) {
  if (normal.empty() || (kWordsBesideBits[word_bit(normal) >> 6] >> (word_bit(normal) & 63) & 1) == 0) return false;
  return std::any_of(std::begin(kWordsBeside), std::end(kWordsBeside), [normal](std::string_view word) { return normal == word; });
}

PairMember pair_member_of_normal(std::string_view normal) {
  if (normal == "name" || normal == "key" || normal == "parameterkey" || normal == "outputkey" ||
      normal == "parametername") {
    return PairMember::name;
  }
  if (normal == "keyname") return PairMember::key_name;
  if (normal == "sensitive") return PairMember::flag;
  if (normal == "value" || normal == "parametervalue" || normal == "outputvalue") return PairMember::value;
  return PairMember::none;
}

// What a pair's `role` member holding `text` says of the value beside it.
SecretNameRule pair_rule(PairMember role, std::string_view text, bool& chosen) {
  chosen = false;
  switch (role) {
    case PairMember::name:
      return rule_of(text, chosen);
    case PairMember::key_name:
      return SecretNameRule::if_random;
    case PairMember::flag:
      chosen = true;
      return equal_lower(text, "true") ? SecretNameRule::always : SecretNameRule::none;
    case PairMember::none:
    case PairMember::value:
      break;
  }
  return SecretNameRule::none;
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

PairMember pair_member(std::string_view member) {
  Normal normal;
  return normalize(member, normal) ? pair_member_of_normal(normal.view()) : PairMember::none;
}

bool redact_pair_value(PairMember role, std::string_view text, std::string& value) {
  bool chosen = false;
  const SecretNameRule rule = pair_rule(role, text, chosen);
  if (!masks(rule, chosen, value)) return false;
  value = std::string(kMask);
  return true;
}

namespace {

constexpr PasswordOption kPasswordOptions[] = {
    {"mysql* mariadb*", "", "-p", OptionValue::attached, "", "mysqldump -u app -pDump-pw1 shop", "Dump-pw1"},
    {"sshpass", "", "-p", OptionValue::either, "", "sshpass -p 'Ssh-pw1' ssh ops@bastion", "Ssh-pw1"},
    {"sqlcmd bcp osql", "", "-P", OptionValue::either, "", "sqlcmd -S db -U sa -P Sql-pw1 -Q 'SELECT 1'", "Sql-pw1"},
    {"ldapsearch ldapmodify ldapadd ldapdelete ldapwhoami ldappasswd ldapcompare ldapmodrdn", "", "-w",
     OptionValue::next, "", "ldapsearch -x -D cn=admin,dc=ex -w Ldap-pw1 -b dc=ex", "Ldap-pw1"},
    {"openssl", "", "-pass -passin -passout", OptionValue::next, "pass:",
     "openssl pkcs12 -in a.p12 -passin pass:P12-pw1 -nodes", "P12-pw1"},
    {"openssl", "", "-k", OptionValue::next, "", "openssl enc -aes-256-cbc -k Enc-pw1 -in f", "Enc-pw1"},
    {"curl", "", "-u --user -U --proxy-user", OptionValue::either, ":", "curl -u admin:Curl-pw1 https://api.internal/",
     "Curl-pw1"},
    {"mongo* ", "", "-p", OptionValue::either, "", "mongosh --host db -u root -p Mongo-pw1 admin", "Mongo-pw1"},
    {"docker podman nerdctl buildah skopeo helm oras", "login", "-p", OptionValue::next, "",
     "docker login -u ci -p Dock-pw1 registry.internal", "Dock-pw1"},
    {"keytool jarsigner", "", "-storepass -keypass -srcstorepass -deststorepass -srckeypass -destkeypass",
     OptionValue::next, "", "keytool -list -keystore ks.jks -storepass Store-pw1", "Store-pw1"},
    {"ipmitool", "", "-P", OptionValue::next, "", "ipmitool -I lanplus -H bmc -U root -P Ipmi-pw1 power status",
     "Ipmi-pw1"},
    {"zip unzip", "", "-P", OptionValue::next, "", "unzip -P Zip-pw1 backup.zip", "Zip-pw1"},
    {"7z 7za", "", "-p", OptionValue::attached, "", "7z x -pSeven-pw1 backup.7z", "Seven-pw1"},
    {"smbclient rpcclient", "", "-U --user", OptionValue::either, "%", "smbclient //fs/share -U ops%Smb-pw1", "Smb-pw1"},
    {"cqlsh", "", "-p", OptionValue::next, "", "cqlsh db 9042 -u cassandra -p Cql-pw1", "Cql-pw1"},
    {"influx", "", "-password", OptionValue::next, "", "influx -username admin -password Influx-pw1", "Influx-pw1"},
    {"az", "login", "-p", OptionValue::next, "", "az login --service-principal -u app -p Az-pw1 --tenant t",
     "Az-pw1"},
    {"lftp", "", "-u", OptionValue::next, ",", "lftp -u ops,Ftp-pw1 ftp.internal", "Ftp-pw1"},
    {"snmpwalk snmpget snmpset snmpbulkwalk snmptable", "", "-A -X", OptionValue::next, "",
     "snmpwalk -v3 -l authPriv -u mon -a SHA -A Snmp-pw1 -x AES sw1", "Snmp-pw1"},
    {"redis-cli redis-benchmark", "", "-a --pass", OptionValue::next, "", "redis-cli -h cache --pass Redis-pw1 ping", "Redis-pw1"},
    {"mosquitto_pub mosquitto_sub mosquitto_rr", "", "-P --pw", OptionValue::next, "",
     "mosquitto_sub -h mq -u ops -P Mqtt-pw1 -t alerts", "Mqtt-pw1"},
    {"rabbitmqadmin", "", "-p", OptionValue::next, "", "rabbitmqadmin -H mq -u admin -p Rabbit-pw1 list queues", "Rabbit-pw1"},
    {"etcdctl", "", "--user", OptionValue::either, ":", "etcdctl --endpoints https://etcd:2379 --user root:Etcd-pw1 get /",
     "Etcd-pw1"},
    {"curl", "", "--oauth2-bearer", OptionValue::next, "", "curl --oauth2-bearer Curl-bearer-1 https://api.internal/",
     "Curl-bearer-1"},
    {"unrar rar", "", "-p", OptionValue::attached, "", "unrar x -pRar-pw1 backup.rar", "Rar-pw1"},
    {"vsql", "", "-w", OptionValue::next, "", "vsql -h vertica -U dbadmin -w Vsql-pw1 -c 'SELECT 1'", "Vsql-pw1"},
};
static_assert(std::size(kPasswordOptions) <= 32);

// The programs and verbs of kPasswordOptions, each with the rows that name it.
struct ProgramWord {
  std::string_view word;
  bool prefix;
  bool verb;
  std::uint32_t rows;
};

const std::vector<ProgramWord>& program_words() {
  static const std::vector<ProgramWord> words = [] {
    std::vector<ProgramWord> out;
    const auto add = [&out](std::string_view word, bool prefix, bool verb, std::size_t row) {
      for (ProgramWord& known : out) {
        if (known.word == word && known.prefix == prefix && known.verb == verb) {
          known.rows |= std::uint32_t{1} << row;
          return;
        }
      }
      out.push_back({word, prefix, verb, std::uint32_t{1} << row});
    };
    for (std::size_t row = 0; row < std::size(kPasswordOptions); ++row) {
      const PasswordOption& option = kPasswordOptions[row];
      if (!option.verb.empty()) add(option.verb, false, true, row);
      for (std::string_view list = option.programs; !list.empty();) {
        const auto blank = list.find(' ');
        std::string_view program = list.substr(0, blank);
        list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
        if (program.empty()) continue;
        const bool prefix = program.back() == '*';
        if (prefix) program.remove_suffix(1);
        add(program, prefix, false, row);
      }
    }
    return out;
  }();
  return words;
}

// The bytes after the dash that begin an option of the table.
constexpr char kOptionStarts[] = {'p', 'P', 'w', 'k', 'u', 'U', 's', 'd', 'A', 'X', 'a', '-'};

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
  trigger['='] = trigger[':'] = trigger['\n'] = trigger['-'] = trigger['>'] = true;
  return trigger;
}();

// The bytes that end an unquoted value.
constexpr std::array<bool, 256> kValueEnd = [] {
  std::array<bool, 256> end{};
  for (const char c : std::string_view(" \t\r\n\"'`;&,<>)]}|")) end[static_cast<unsigned char>(c)] = true;
  end[0] = true;
  return end;
}();

std::atomic<bool> wide_scans_allowed{true};

#if defined(__x86_64__)

// The bytes after which a dash starts a look (an option): blanks, quotes,
// `[` and `,`.
constexpr std::array<bool, 256> kOptionBefore = [] {
  std::array<bool, 256> before{};
  for (const char c : std::string_view(" \t\"'[,")) before[static_cast<unsigned char>(c)] = true;
  return before;
}();

// The bytes of the 32 at `at` (never 0) of `text` that start a look, one bit
// each. Each byte's kind is looked up by its low and its high four bits in
// two tables of 16, one bit per kind, and the kind is what both say:
// bit 7 '=' ':' '>' (high 3; low A, D, E), bit 6 '\n' (high 0; low A),
// bit 5 '-' (high 2; low D), bits 0 to 2 what a dash may follow: ' ' '"'
// '\'' ',' (high 2; low 0, 2, 7, C), '\t' (high 0; low 9), '[' (high 5;
// low B). No other byte has a bit in both.
__attribute__((target("avx2"))) std::uint32_t triggers_at(std::string_view text, std::size_t at) {
  const __m256i by_low = _mm256_setr_epi8(0x01, 0, 0x01, 0, 0, 0, 0, 0x01, 0, 0x02, static_cast<char>(0xC0), 0x04, 0x01,
                                          static_cast<char>(0xA0), static_cast<char>(0x80), 0,  //
                                          0x01, 0, 0x01, 0, 0, 0, 0, 0x01, 0, 0x02, static_cast<char>(0xC0), 0x04, 0x01,
                                          static_cast<char>(0xA0), static_cast<char>(0x80), 0);
  const __m256i by_high = _mm256_setr_epi8(0x42, 0, 0x21, static_cast<char>(0x80), 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0x42, 0, 0x21, static_cast<char>(0x80), 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
  const __m256i kinds =
      _mm256_and_si256(_mm256_shuffle_epi8(by_low, _mm256_and_si256(bytes, nibble)),
                       _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
  // Bit 7 of each byte, then bit 6 and bit 5 moved there.
  const auto looks = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(kinds, _mm256_slli_epi16(kinds, 1))));
  const auto dashes = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(kinds, 2)));
  const auto plain = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(kinds, _mm256_set1_epi8(0x07)), _mm256_setzero_si256())));
  // What each byte follows: the byte before the block, then the block's own.
  const std::uint32_t after_option_start =
      ~plain << 1 | static_cast<std::uint32_t>(kOptionBefore[static_cast<unsigned char>(text[at - 1])]);
  return looks | (dashes & after_option_start);
}
#endif

class Scanner {
 public:
  Scanner(std::string_view text, std::vector<TextSpan>& spans)
      : text_(text), n_(text.size()), wide_(wide_scans()), spans_(spans) {}

  void run() {
    header_line(0);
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
      } else if (c == '>') {
        at = std::max(at + 1, element(at));
      } else {
        if (c == ':') {
          ++line_colons_;
          if (time_colon(at)) {
            ++at;
            continue;
          }
        }
        at = std::max(at + 1, separator(at));
      }
    }
    line_end(n_);
    end_data_block(n_);
  }

 private:
  // The first byte from `at` on that starts a look (n_ when none), read eight
  // bytes at a time while none holds one.
  std::size_t next_trigger(std::size_t at) {
#if defined(__x86_64__)
    // Thirty-two bytes at a time where the processor can, each block read
    // once: the looks in it are taken from its bits.
    if (at > 0 && wide_) {
      while (true) {
        if (at >= block_ && at < block_ + 32) {
          // A time's colon is counted and passed over here.
          for (std::uint32_t left = block_triggers_ >> (at - block_); left != 0; left &= left - 1) {
            const std::size_t found = at + static_cast<std::size_t>(__builtin_ctz(left));
            if (!time_colon(found)) return found;
            ++line_colons_;
          }
          at = block_ + 32;
        }
        if (at + 32 > n_) break;
        block_ = at;
        block_triggers_ = triggers_at(text_, at);
      }
    }
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor compares them at once.
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i line_break = _mm_set1_epi8('\n');
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i greater = _mm_set1_epi8('>');
    // A dash starts a look only after a blank, a quote, `[` or `,` (an
    // option); one inside a word (`2024-05-01`, `web-1`) is skipped here.
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i apostrophe = _mm_set1_epi8('\'');
    const __m128i bracket = _mm_set1_epi8('[');
    const __m128i comma = _mm_set1_epi8(',');
    while (at > 0 && at + 16 <= n_) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + at - 1));
      const __m128i option_start =
          _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(before, blank), _mm_cmpeq_epi8(before, tab)),
                                    _mm_or_si128(_mm_cmpeq_epi8(before, quote), _mm_cmpeq_epi8(before, apostrophe))),
                       _mm_or_si128(_mm_cmpeq_epi8(before, bracket), _mm_cmpeq_epi8(before, comma)));
      const __m128i hits = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(bytes, equals), _mm_cmpeq_epi8(bytes, colon)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, line_break), _mm_and_si128(_mm_cmpeq_epi8(bytes, dash), option_start)),
                       _mm_cmpeq_epi8(bytes, greater)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
      at += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHigh; };
    while (at + 8 <= n_) {
      std::uint64_t word = 0;
      std::memcpy(&word, text_.data() + at, sizeof word);
      if ((zero_byte(word ^ (kOnes * '=')) | zero_byte(word ^ (kOnes * ':')) | zero_byte(word ^ (kOnes * '\n')) |
           zero_byte(word ^ (kOnes * '-')) | zero_byte(word ^ (kOnes * '>'))) != 0) {
        break;
      }
      at += 8;
    }
    while (at < n_ && !kTrigger[static_cast<unsigned char>(text_[at])]) ++at;
    return at;
  }

  // A time's colon (`10:00:00`) at `at`, outside a secret's data block: it
  // names nothing.
  bool time_colon(std::size_t at) const {
    return text_[at] == ':' && !data_line_ && at > 0 && at + 1 < n_ && is_digit(text_[at + 1]) && is_digit(text_[at - 1]);
  }

  void add(std::size_t begin, std::size_t end) {
    if (end > begin) spans_.push_back({begin, end});
  }

  // The words that make a value secret by its context, found in one pass
  // the first time a name that needs them is met.
  void read_contexts() {
    if (contexts_read_) return;
    contexts_read_ = true;
    find_secret_kinds();
    find_all("SecureString", secure_strings_);
    find_all("kty", web_keys_);
    find_all("random_password", random_passwords_);
  }

  // Where `word` stands in the text, in order.
  void find_all(std::string_view word, std::vector<std::size_t>& out) const {
    for (std::size_t at = 0; at + word.size() <= n_;) {
      const void* found = ::memmem(text_.data() + at, n_ - at, word.data(), word.size());
      if (found == nullptr) break;
      const std::size_t where = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      out.push_back(where);
      at = where + word.size();
    }
  }

  // Whether one of `positions` lies within `window` bytes before `at`.
  static bool within_before(const std::vector<std::size_t>& positions, std::size_t at, std::size_t window) {
    const auto after = std::lower_bound(positions.begin(), positions.end(), at);
    return after != positions.begin() && at - *std::prev(after) <= window;
  }

  // The end of the line that holds `at` (before its CR), found once per line.
  std::size_t line_end_of(std::size_t at) const {
    if (at >= line_end_from_ && at <= line_end_at_) return line_end_at_;
    line_end_from_ = at;
    const void* found = std::memchr(text_.data() + at, '\n', n_ - at);
    line_end_at_ = found == nullptr ? n_ : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
    return line_end_at_;
  }

  // Where a Kubernetes secret says its kind (`kind: Secret` in YAML or
  // JSON): a `data` or `stringData` beside it holds secrets, whatever their
  // names.
  void find_secret_kinds() {
    for (std::size_t at = text_.find("Secret"); at != std::string_view::npos; at = text_.find("Secret", at + 6)) {
      if (at + 6 < n_ && is_name_byte(text_[at + 6])) continue;
      // The quotes between may be escaped up to three levels deep.
      const std::size_t from = at >= 40 ? at - 40 : 0;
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
    if (between.find("\n-") != std::string_view::npos || between.find("\n  -") != std::string_view::npos) return false;
    // Members between that are objects or lists of their own, whole
    // (`"metadata": {…}` before `"stringData"`), leave the block in the
    // kind's object.
    return balanced(between);
  }

  // --- Lines: a YAML secret's data block, .pgpass lines ------------------

  void line_start(std::size_t at) {
    const std::size_t previous = line_begin_;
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
    const char first = text_[content];
    if ((first == '-' || first == '+' || first == '=' || first == '|') && at > 0 && at >= table_done_to_ &&
        is_rule_line(content)) {
      std::size_t header_end = at - 1;
      if (header_end > previous && text_[header_end - 1] == '\r') --header_end;
      table(previous, header_end, line_end_of(content));
    }
    if (in_data_block_ && indent > data_indent_) {
      data_line_ = true;
      return;
    }
    record_line(content);
    // A CSV header further down the text (after a command's own line): a
    // first word of its own before a comma or a semicolon.
    if (at > 0 && at >= table_done_to_ && content == at && is_alpha(text_[content])) {
      std::size_t word_end = content;
      while (word_end < n_ && word_end - content < 64 && (is_alnum(text_[word_end]) || text_[word_end] == '_')) ++word_end;
      if (word_end < n_ && (text_[word_end] == ',' || text_[word_end] == ';')) header_line(at);
    }
    end_data_block(at);
    // A list's item: its members stand after the mark.
    const bool item = text_[content] == '-' && content + 1 < n_ && text_[content + 1] == ' ';
    if (item) {
      content += 2;
      indent += 2;
    }
    if (content >= n_ || (text_[content] != 'd' && text_[content] != 's')) return;
    const std::string_view rest = text_.substr(content, 16);
    for (const std::string_view opener :
         {std::string_view("data:"), std::string_view("stringData:"), std::string_view("secureJsonData:")}) {
      if (!rest.starts_with(opener)) continue;
      // Grafana's secure settings hold secrets whatever their names; a
      // data block only beside a secret's kind.
      data_always_ = opener.size() == 15;
      read_contexts();
      if (secret_kinds_.empty() && !data_always_) return;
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

  // A line of a record printed as rows of a name and its value: `psql -x`'s
  // `name | value` after its `-[ RECORD 1 ]` line, and the `Key`, `Name`
  // and `Value` rows of `consul kv get -detailed` or `aws … --output table`
  // (`||  Value  |  …  ||`), whose value row is masked by the name row
  // before it.
  void record_line(std::size_t content) {
    if (text_[content] == '-' && text_.substr(content, 10) == "-[ RECORD ") {
      in_record_ = true;
      return;
    }
    std::size_t word = content;
    while (word < n_ && word - content < 8 && (text_[word] == '|' || is_blank(text_[word]))) ++word;
    if (word >= n_ || !is_alpha(text_[word])) {
      in_record_ = false;
      return;
    }
    const char first = static_cast<char>(text_[word] | 0x20);
    if (!in_record_ && first != 'k' && first != 'n' && first != 'v' && first != 'p') return;
    const std::size_t end = line_end_of(content);
    std::size_t word_end = word;
    while (word_end < end && is_name_byte(text_[word_end]) && word_end - word <= kMaxNameBytes) ++word_end;
    // Two blanks or more, or a bar, between the name and its value.
    std::size_t value = word_end;
    while (value < end && is_blank(text_[value])) ++value;
    const bool bar = value < end && text_[value] == '|';
    if (bar) {
      ++value;
      while (value < end && is_blank(text_[value])) ++value;
    } else if (value - word_end < 2 || in_record_) {
      in_record_ = in_record_ && bar;
      return;
    }
    std::size_t value_end = end;
    while (value_end > value && (is_blank(text_[value_end - 1]) || text_[value_end - 1] == '|' || text_[value_end - 1] == '\r')) {
      --value_end;
    }
    if (value_end <= value) return;
    const std::string_view name = text_.substr(word, word_end - word);
    const std::string_view cell = text_.substr(value, value_end - value);
    bool chosen = false;
    if (in_record_) {
      const SecretNameRule rule = rule_of(name, chosen);
      if (masks(rule, chosen, cell)) add(value, value_end);
      return;
    }
    Normal normal;
    if (!normalize(name, normal)) return;
    const PairMember role = pair_member_of_normal(normal.view());
    if (role == PairMember::none) return;
    if (role != PairMember::value) {
      const SecretNameRule rule = pair_rule(role, cell, chosen);
      pair_name_ = {rule != SecretNameRule::none, rule, chosen, value_end, 0, 0};
      return;
    }
    const Pending pending = pair_name_;
    pair_name_.active = false;
    if (secret_by_context(normal.view(), value) ||
        (pending.active && same_object(pending.from, word) && masks(pending.rule, pending.chosen, cell))) {
      if (!is_placeholder(cell)) add(value, value_end);
    }
  }

  // The block's values are secrets when the block stands beside a kind.
  void end_data_block(std::size_t at) {
    if (!in_data_block_) return;
    in_data_block_ = false;
    if (data_always_ || beside_secret_kind(data_begin_, at, !data_item_)) {
      spans_.insert(spans_.end(), data_spans_.begin(), data_spans_.end());
    }
    data_spans_.clear();
  }

  // --- Tables: a header above its columns ------------------------------------

  // A line of dashes (or equals signs) between a table's header and rows:
  // `----+-----`, `+----+`, `---  -----`, `|---|---|`.
  bool is_rule_line(std::size_t content) const {
    const std::size_t end = line_end_of(content);
    std::size_t dashes = 0;
    for (std::size_t at = content; at < end; ++at) {
      const char c = text_[at];
      if (c == '-' || c == '=') {
        ++dashes;
      } else if (c != '+' && c != '|' && c != ':' && !is_blank(c) && c != '\r') {
        return false;
      }
    }
    return dashes >= 3;
  }

  // The cells of the line [begin, end) split at `separator` (' ' for two or
  // more blanks or a tab), quotes kept together, blanks and quotes trimmed;
  // false when the line holds too many to be a table's row.
  bool cells_of(std::size_t begin, std::size_t end, char separator, std::vector<TextSpan>& cells) const {
    constexpr std::size_t kMaxCells = 256;
    cells.clear();
    const auto push = [&](std::size_t from, std::size_t to) {
      while (from < to && (is_blank(text_[from]) || text_[from] == '"')) ++from;
      while (to > from && (is_blank(text_[to - 1]) || text_[to - 1] == '"' || text_[to - 1] == '\r')) --to;
      cells.push_back({from, to});
    };
    std::size_t at = begin;
    if (separator == ' ') {
      while (at < end && is_blank(text_[at])) ++at;
      while (at < end && cells.size() <= kMaxCells) {
        std::size_t cell_end = at;
        while (cell_end < end && text_[cell_end] != '\t' &&
               !(text_[cell_end] == ' ' && cell_end + 1 < end && is_blank(text_[cell_end + 1]))) {
          ++cell_end;
        }
        push(at, cell_end);
        at = cell_end;
        while (at < end && is_blank(text_[at])) ++at;
      }
      return cells.size() <= kMaxCells;
    }
    while (cells.size() <= kMaxCells) {
      std::size_t cell_end = at;
      bool quoted = false;
      while (cell_end < end && (quoted || text_[cell_end] != separator)) {
        if (text_[cell_end] == '"') quoted = !quoted;
        ++cell_end;
      }
      push(at, cell_end);
      if (cell_end >= end) break;
      at = cell_end + 1;
    }
    return cells.size() <= kMaxCells;
  }

  // A table whose header is the line [begin, end) and whose rows follow the
  // line ending at `rows_from`: the cells of a column whose header is a
  // secret's name, and in a Key/Value table each value beside a secret's
  // name, by what that name says. Its rows end at a blank line or one that
  // is no row.
  void table(std::size_t begin, std::size_t end, std::size_t rows_from, bool single_words = false) {
    if (end <= begin || end - begin > 4096) return;
    const std::string_view header = text_.substr(begin, end - begin);
    const char separator = header.find('|') != std::string_view::npos    ? '|'
                           : header.find('\t') != std::string_view::npos ? '\t'
                           : header.find(',') != std::string_view::npos  ? ','
                           : header.find(';') != std::string_view::npos  ? ';'
                                                                         : ' ';
    std::vector<TextSpan> cells;
    if (!cells_of(begin, end, separator, cells) || cells.size() < 2) return;
    struct Column {
      SecretNameRule rule;
      bool chosen;
    };
    std::vector<Column> columns;
    bool secret = false;
    std::size_t named = 0;
    for (const TextSpan& cell : cells) {
      const std::string_view name = text_.substr(cell.begin, cell.end - cell.begin);
      if (name.size() > 64 || !std::all_of(name.begin(), name.end(), [](char c) { return is_name_byte(c) || c == ' '; }) ||
          (single_words && name.find(' ') != std::string_view::npos)) {
        return;
      }
      Column column{SecretNameRule::none, false};
      Normal normal;
      if (normalize(name, normal)) {
        ++named;
        column.rule = rule_of_normal(normal.view(), column.chosen);
      }
      secret = secret || column.rule != SecretNameRule::none;
      columns.push_back(column);
    }
    // `vault kv get`'s Key/Value table, MySQL's Variable_name/Value.
    const auto normal_of = [&](const TextSpan& cell) {
      Normal normal;
      normalize(text_.substr(cell.begin, cell.end - cell.begin), normal);
      return std::string(normal.view());
    };
    // A column of names and one of their values: `vault kv get`'s Key/Value
    // table, MySQL's Variable_name/Value, a settings table's rows.
    std::size_t name_column = cells.size();
    std::size_t value_column = cells.size();
    // A column naming keys (`az storage account keys list -o table`): the
    // value beside each is a key.
    bool key_names = false;
    for (std::size_t index = 0; index < cells.size(); ++index) {
      const std::string normal = normal_of(cells[index]);
      if (name_column == cells.size() && (normal == "key" || normal == "name" || normal == "variablename" ||
                                          normal == "field" || normal == "setting" || normal == "parameter" ||
                                          normal == "keyname")) {
        name_column = index;
        key_names = normal == "keyname";
      } else if (value_column == cells.size() && normal == "value") {
        value_column = index;
      }
    }
    const bool pairs = name_column < cells.size() && value_column < cells.size();
    // Two columns apart by blanks: a name, then all the rest of the row.
    const bool word_pairs = pairs && separator == ' ' && cells.size() == 2;
    if ((!secret && !pairs) || named < 2) return;
    std::size_t line = rows_from;
    while (line < n_) {
      const std::size_t row = line + 1;
      const std::size_t row_end = line_end_of(row);
      line = row_end;
      std::size_t content = row;
      while (content < row_end && is_blank(text_[content])) ++content;
      if (content >= row_end || text_[content] == '\r') break;
      if (is_rule_line(content)) continue;
      if (separator != ' ' && text_.substr(row, row_end - row).find(separator) == std::string_view::npos) break;
      if (word_pairs) {
        std::size_t name_end = content;
        while (name_end < row_end && !is_blank(text_[name_end])) ++name_end;
        std::size_t value = name_end;
        while (value < row_end && is_blank(text_[value])) ++value;
        std::size_t value_end = row_end;
        while (value_end > value && (is_blank(text_[value_end - 1]) || text_[value_end - 1] == '\r')) --value_end;
        cells.assign({{content, name_end}, {value, value_end}});
      } else if (!cells_of(row, row_end, separator, cells)) {
        break;
      }
      if (pairs && name_column < cells.size() && value_column < cells.size()) {
        const TextSpan& name = cells[name_column];
        const TextSpan& value = cells[value_column];
        bool chosen = false;
        const SecretNameRule rule =
            key_names ? SecretNameRule::if_random : rule_of(text_.substr(name.begin, name.end - name.begin), chosen);
        if (masks(rule, chosen, text_.substr(value.begin, value.end - value.begin))) add(value.begin, value.end);
      }
      for (std::size_t index = 0; index < cells.size() && index < columns.size(); ++index) {
        const TextSpan& cell = cells[index];
        if (masks(columns[index].rule, columns[index].chosen, text_.substr(cell.begin, cell.end - cell.begin))) {
          add(cell.begin, cell.end);
        }
      }
    }
    table_done_to_ = line;
  }

  // The text's first line as a CSV or tab-separated header.
  void header_line(std::size_t at) {
    const std::size_t end = line_end_of(at);
    if (end - at > 4096) return;
    const std::string_view line = text_.substr(at, end - at);
    if (line.find(',') == std::string_view::npos && line.find('\t') == std::string_view::npos &&
        line.find(';') == std::string_view::npos) {
      return;
    }
    if (line.find('|') != std::string_view::npos || end >= n_) return;
    // Column names are single words there; a sentence with commas is none.
    table(at, end > at && text_[end - 1] == '\r' ? end - 1 : end, end, true);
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
    for (int blanks = 0; end > 0 && is_blank(text_[end - 1]) && blanks < 48; ++blanks) --end;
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
  // A string never runs over a line break, so the search ends at the line's
  // end: an unclosed string costs no more than its line.
  std::size_t string_end(std::size_t from, std::size_t level) const {
    const std::size_t end = line_end_of(from);
    for (std::size_t at = from; at < end;) {
      const void* found = std::memchr(text_.data() + at, '"', end - at);
      if (found == nullptr) return std::string_view::npos;
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      std::size_t run = 0;
      while (quote - run > from && text_[quote - run - 1] == '\\') ++run;
      if (run % (2 * (level + 1)) == level) return quote - level;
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
    // SQL's national and escaped strings: N'…', E'…'.
    if (at + 1 < n_ && (text_[at] == 'N' || text_[at] == 'E' || text_[at] == 'n' || text_[at] == 'e') && text_[at + 1] == '\'') ++at;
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
        // A quote of another level is read on past, as any byte.
        at = quote > at ? quote : at + 1;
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
  bool secret_by_context(std::string_view normal, std::size_t at) {
    if (normal == "value") {
      read_contexts();
      return within_before(secure_strings_, at, kParameterWindow);
    }
    if (normal == "d" || normal == "p" || normal == "q" || normal == "dp" || normal == "dq" || normal == "qi" ||
        normal == "k") {
      read_contexts();
      return within_before(web_keys_, at, kJwkWindow);
    }
    // A Terraform state's generated password.
    if (normal == "result") {
      read_contexts();
      return within_before(random_passwords_, at, kStateWindow);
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
    Normal normal;
    bool letter = false;
    bool part = false;
    const bool normal_name =
        named && normalize_looking(text_.substr(name.begin, name.end - name.begin), normal, letter, part);
    // A number before a colon (a time, a port) names nothing.
    if (named && !data_line &&
        !(normal_name ? letter
                      : std::any_of(text_.begin() + static_cast<std::ptrdiff_t>(name.begin),
                                    text_.begin() + static_cast<std::ptrdiff_t>(name.end), is_alpha))) {
      return at + 1;
    }
    // Most names hold no part of a secret's name and say nothing of a value
    // beside them: read no further (unless one may follow an escaped line
    // break's `n`, read below).
    if (normal_name && !data_line && !part && !is_word_beside(normal.view()) &&
        !(name.quote == 0 && text_[name.begin] == 'n' && name.begin > 0 && text_[name.begin - 1] == '\\')) {
      return at + 1;
    }
    bool chosen = false;
    SecretNameRule rule = normal_name ? rule_of_normal(normal.view(), chosen) : SecretNameRule::none;
    // A name after an escaped line break (YAML inside a JSON string) is read
    // without the break's `n` too, where the name with it says nothing.
    if (normal_name && rule == SecretNameRule::none && name.quote == 0 && name.end - name.begin > 1 &&
        text_[name.begin] == 'n' && name.begin > 0 && text_[name.begin - 1] == '\\') {
      Normal after;
      if (normalize(text_.substr(name.begin + 1, name.end - name.begin - 1), after)) {
        bool after_chosen = false;
        const SecretNameRule after_rule = rule_of_normal(after.view(), after_chosen);
        const std::string_view a = after.view();
        if (after_rule != SecretNameRule::none || pair_member_of_normal(a) != PairMember::none || a == "data" ||
            a == "stringdata" || a == "auths" || a == "securejsondata" || secret_by_context(a, at)) {
          ++name.begin;
          normal = after;
          rule = after_rule;
          chosen = after_chosen;
        }
      }
    }
    // A part of an ARN (`arn:aws:secretsmanager:…:secret:prod/db`) names
    // nothing.
    if (rule != SecretNameRule::none && separator == ':' && name.quote == 0 && name.begin >= 4 &&
        text_[name.begin - 1] == ':' && in_arn(name.begin)) {
      return at + 1;
    }
    if (named && secret_by_context(normal.view(), at)) {
      rule = SecretNameRule::always;
      chosen = true;
    }
    const bool by_block = data_line && (rule == SecretNameRule::none || data_always_);
    if (by_block) {
      rule = SecretNameRule::always;
      chosen = true;
    }
    const std::string_view n = normal.view();
    if (normal_name && !by_block) {
      if (const PairMember role = pair_member_of_normal(n); role != PairMember::none) {
        if (const std::size_t next = pair_at(from, name, role); next != 0) return next;
      }
    }
    const bool data_name = (n == "data" || n == "stringdata") && (read_contexts(), !secret_kinds_.empty());
    const bool container_name = n == "auths" || n == "securejsondata" || data_name;
    if (rule == SecretNameRule::none && !container_name) return at + 1;
    std::size_t start = from;
    while (start < n_ && is_blank(text_[start]) && start - from < 16) ++start;
    if (start >= n_) return at + 1;
    if (data_name && name.quote == 0 && text_[start] == '\\') {
      if (const std::size_t end = escaped_data_block(name.begin, start); end != 0) return end;
    }
    // An ODBC value in braces (`Pwd={p;w}`): no object.
    if (separator == '=' && text_[start] == '{' && rule != SecretNameRule::none && start + 1 < n_ &&
        text_[start + 1] != '{' && text_[start + 1] != '"' && text_[start + 1] != '\\') {
      const std::size_t close = text_.substr(start, 258).find('}');
      if (close != std::string_view::npos && close > 1 &&
          text_.substr(start + 1, close - 1).find_first_of("{\"'\r\n") == std::string_view::npos) {
        if (masks(rule, chosen, text_.substr(start + 1, close - 1))) add(start + 1, start + close);
        return start + close + 1;
      }
    }
    if (text_[start] == '{' || text_[start] == '[') {
      if (!container_name) {
        // An object under a secret's name holds it as its `value` member
        // (Spring's `/env`, `terraform output -json`).
        if (text_[start] == '{') pair_name_ = {true, rule, chosen, start + 1, 0, 0};
        return at + 1;
      }
      if (n == "securejsondata") {
        // Grafana's secure settings: every value, whatever its name.
        const std::size_t close = name.level == 0 ? close_of(start) : std::string_view::npos;
        const std::size_t limit = close != std::string_view::npos ? close + 1 - start
                                                                  : std::min(kContainerWindow, line_end_of(start) - start);
        const std::size_t end = container_values(start, name.level, false, limit, spans_);
        return end == std::string_view::npos ? at + 1 : end;
      }
      if (n == "auths") {
        // Whole, to where it closes; one that does not close (a cut line)
        // to the end of its line, and the scan goes on after it.
        const std::size_t close = name.level == 0 ? close_of(start) : std::string_view::npos;
        std::size_t end = close == std::string_view::npos ? std::string_view::npos : close + 1;
        if (name.level != 0) end = container_values(start, name.level, true, line_end_of(start) - start, spans_);
        if (end != std::string_view::npos) {
          if (name.level == 0) add(start + 1, close);
          return end;
        }
        const std::size_t line_end = line_end_of(start);
        add(start + 1, line_end > start + 1 && text_[line_end - 1] == '\r' ? line_end - 1 : line_end);
        return line_end;
      }
      // Only a data object beside a secret's kind; one that is not is read
      // on as any other text. (Within JSON text inside a string, the
      // members' own names still count.)
      if (name.level != 0) {
        // A copy inside a string (an annotation's last applied
        // configuration): the data of a secret's kind there too.
        std::vector<TextSpan> values;
        const std::size_t end = container_values(start, name.level, false, line_end_of(start) - start, values);
        if (end == std::string_view::npos || !beside_secret_kind(start, end, true)) return at + 1;
        spans_.insert(spans_.end(), values.begin(), values.end());
        return end;
      }
      const std::size_t close = close_of(start);
      if (close == std::string_view::npos) {
        // A data object cut with its line: the values it holds there, read
        // once (a cut object inside it is read with it).
        const std::size_t line_end = line_end_of(start);
        if (start >= cut_data_read_to_ && beside_secret_kind(start, line_end, true)) {
          container_values(start, 0, false, line_end - start, spans_);
          cut_data_read_to_ = line_end;
        }
        return at + 1;
      }
      if (!beside_secret_kind(start, close + 1, true)) return at + 1;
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
    // A function's call (`SET PASSWORD = PASSWORD('…')`) is no value.
    if (!value.quoted && secret.ends_with('(')) return at + 1;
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
    // A change shown as `"old" -> "new"` (a plan): the new value too.
    if (value.quoted && text_.substr(value.next, 4) == " -> " && value.next + 4 < n_) {
      const Value changed = value_at(value.next + 4, false);
      if (changed.quoted && masks(rule, chosen, text_.substr(changed.begin, changed.end - changed.begin))) {
        add(changed.begin, changed.end);
        return changed.next;
      }
    }
    return value.next;
  }

  // Whether the word that holds `at` begins with `arn:`.
  bool in_arn(std::size_t at) const {
    std::size_t begin = at;
    while (begin > 0 && at - begin < 96 && !is_blank(text_[begin - 1]) && text_[begin - 1] != '"' &&
           text_[begin - 1] != '\'' && text_[begin - 1] != '\n' && text_[begin - 1] != '=') {
      --begin;
    }
    return text_.substr(begin, 4) == "arn:";
  }

  // beside_secret_kind for a block inside a string: with `one_level`, the
  // kind stands in the same string (no quote between).
  bool beside_kind_in_string(std::size_t open, std::size_t close, bool kind_before, bool one_level) const {
    if (!one_level) return beside_secret_kind(open, close, kind_before);
    const auto no_quote = [this](std::size_t from, std::size_t to) {
      return text_.substr(from, to - from).find('"') == std::string_view::npos;
    };
    const auto after = std::lower_bound(secret_kinds_.begin(), secret_kinds_.end(), close);
    if (after != secret_kinds_.end() && *after < close + kKindAfter && no_quote(close, *after)) return true;
    return kind_before && beside_secret_kind(open, close, true) && after != secret_kinds_.begin() &&
           no_quote(*std::prev(std::lower_bound(secret_kinds_.begin(), secret_kinds_.end(), open)), open);
  }

  // A secret's YAML data block inside a string, its lines apart by escaped
  // line breaks (`data:\n  tls.key: …\n  username: …`): `name` is where
  // the block's name begins, `start` the escaped break after it. Its values
  // are masked when the block stands beside a secret's kind; answers the
  // block's end then, else 0. A block is read once: one inside a block read
  // before is not read again.
  std::size_t escaped_data_block(std::size_t name, std::size_t start) {
    if (name < escaped_blocks_read_to_) return 0;
    // The block's own line: its indentation and list mark, after the
    // escaped break before it.
    std::size_t line = name;
    while (line > 0 && name - line < 64 && (text_[line - 1] == ' ' || text_[line - 1] == '-')) --line;
    if (line < 1 || !(text_[line - 1] == '"' || (line >= 2 && text_[line - 1] == 'n' && text_[line - 2] == '\\'))) return 0;
    const bool item = text_.substr(line, name - line).find('-') != std::string_view::npos;
    const std::size_t indent = name - line;
    // The escape of its line breaks: `\n` once or more escaped.
    std::size_t escape = 0;
    while (start + escape < n_ && text_[start + escape] == '\\' && escape < 16) ++escape;
    // `\r\n` too, as a text of Windows lines writes its breaks.
    std::size_t break_size = escape + 1;
    if (start + escape < n_ && text_[start + escape] == 'r' && text_.substr(start + escape + 1, escape) == text_.substr(start, escape) &&
        start + 2 * escape + 1 < n_ && text_[start + 2 * escape + 1] == 'n') {
      break_size = 2 * escape + 2;
    } else if (start + escape >= n_ || text_[start + escape] != 'n') {
      return 0;
    }
    const std::string_view line_break = text_.substr(start, break_size);
    const std::size_t limit = std::min(n_, start + kContainerWindow);
    std::vector<TextSpan> values;
    std::size_t at = start;
    std::size_t end = start;
    while (at < limit && text_.substr(at, line_break.size()) == line_break) {
      std::size_t content = at + line_break.size();
      while (content < limit && text_[content] == ' ') ++content;
      if (content - (at + line_break.size()) <= indent) break;
      // The line ends at the next escaped break, at the string's end or at
      // the text's line end.
      std::size_t line_end = content;
      while (line_end < limit && text_[line_end] != '\n' && text_[line_end] != '\r' &&
             text_.substr(line_end, line_break.size()) != line_break &&
             !(text_[line_end] == '"' && (escape == 1 || text_[line_end - 1] != '\\'))) {
        ++line_end;
      }
      const std::size_t colon = text_.substr(content, line_end - content).find(": ");
      if (colon != std::string_view::npos) {
        std::size_t value = content + colon + 2;
        while (value < line_end && text_[value] == ' ') ++value;
        std::size_t value_end = line_end;
        while (value_end > value && text_[value_end - 1] == ' ') --value_end;
        if (masks(SecretNameRule::always, true, text_.substr(value, value_end - value))) values.push_back({value, value_end});
      }
      end = line_end;
      at = line_end;
    }
    escaped_blocks_read_to_ = std::max(end, start + 1);
    if (values.empty() || !beside_kind_in_string(line, end, !item, escape == 1)) return 0;
    spans_.insert(spans_.end(), values.begin(), values.end());
    return end;
  }

  // An XML element whose text is a secret, the `>` of its opening tag at
  // `at`: by the element's name (`<password>…</password>`, its text in
  // CDATA or on lines of its own too), by the pair it makes (`<name>` then
  // `<value>`, `<setting name="ApiKey"><value>…`), or by an attribute that
  // names it (`<entry key="db.password">…</entry>`).
  std::size_t element(std::size_t at) {
    if (at == 0 || text_[at - 1] == '/') return at + 1;
    // The tag's start: back over its name, or over its attributes to the
    // `<` (never past an earlier `>` or a line break, so each byte is read
    // back once).
    std::size_t lt = at;
    const bool attributes = !(is_name_byte(text_[at - 1]) || text_[at - 1] == ':');
    while (lt > 0 && at - lt <= 512 && text_[lt - 1] != '<' && text_[lt - 1] != '>' && text_[lt - 1] != '\n' &&
           (attributes || is_name_byte(text_[lt - 1]) || text_[lt - 1] == ':')) {
      --lt;
    }
    if (lt == 0 || text_[lt - 1] != '<' || lt == at || !is_alpha(text_[lt])) return at + 1;
    std::size_t tag_end = lt;
    while (tag_end < at && (is_name_byte(text_[tag_end]) || text_[tag_end] == ':')) ++tag_end;
    if (attributes && (tag_end == at || !is_blank(text_[tag_end]))) return at + 1;
    // The element's text, to the next `<`; CDATA taken whole.
    const std::size_t limit = std::min(n_, at + 1 + kPairWindow);
    const void* found = std::memchr(text_.data() + at + 1, '<', limit - at - 1);
    if (found == nullptr) return at + 1;
    std::size_t close = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
    std::size_t begin = at + 1;
    std::size_t end = close;
    if (text_.substr(close, 9) == "<![CDATA[") {
      // Where every CDATA ends, found once.
      if (!cdata_ends_read_) {
        cdata_ends_read_ = true;
        find_all("]]>", cdata_ends_);
      }
      const auto cdata_end = std::lower_bound(cdata_ends_.begin(), cdata_ends_.end(), close + 9);
      if (cdata_end == cdata_ends_.end() || *cdata_end >= limit) return at + 1;
      begin = close + 9;
      end = *cdata_end;
      close = end + 3;
    }
    if (close + 1 >= n_ || text_[close] != '<' || text_[close + 1] != '/') return at + 1;
    while (begin < end && (is_blank(text_[begin]) || text_[begin] == '\n' || text_[begin] == '\r')) ++begin;
    while (end > begin && (is_blank(text_[end - 1]) || text_[end - 1] == '\n' || text_[end - 1] == '\r')) --end;
    if (end <= begin) return at + 1;
    const std::string_view content = text_.substr(begin, end - begin);
    std::string_view tag = text_.substr(lt, tag_end - lt);
    if (const auto colon = tag.rfind(':'); colon != std::string_view::npos) tag.remove_prefix(colon + 1);
    const auto masked = [&] {
      add(begin, end);
      return close;
    };
    // An attribute of this tag named the text (`key="db.password"`): one
    // word only, so a label's prose stays.
    if (attributes && pair_name_.active && pair_name_.from > lt && pair_name_.from <= at) {
      const Pending pending = pair_name_;
      pair_name_.active = false;
      if (content.find_first_of(" \t\r\n") == std::string_view::npos && masks(pending.rule, pending.chosen, content)) {
        return masked();
      }
    }
    Normal normal;
    if (!normalize(tag, normal)) return at + 1;
    if (const PairMember role = pair_member_of_normal(normal.view()); role != PairMember::none) {
      if (role != PairMember::value) {
        bool chosen = false;
        const SecretNameRule rule = pair_rule(role, content, chosen);
        pair_name_ = {rule != SecretNameRule::none, rule, chosen, close, 0, 0};
        return at + 1;
      }
      const Pending pending = pair_name_;
      pair_name_.active = false;
      if (pending.active && pending.from <= lt && lt - pending.from <= kPairWindow && masks(pending.rule, pending.chosen, content)) {
        return masked();
      }
      return at + 1;
    }
    bool chosen = false;
    const SecretNameRule rule = rule_of_normal(normal.view(), chosen);
    if (rule == SecretNameRule::none || !masks(rule, chosen, content)) return at + 1;
    return masked();
  }

  // --- Pairs: a name and its value in two members -------------------------

  // Whether `from` and `to` stand in one object: close, with only whole
  // objects and lists between (`"name": …, "tags": {…}, "value": …`).
  bool same_object(std::size_t from, std::size_t to) const {
    if (to < from) return true;
    if (to - from > kPairWindow) return false;
    return balanced(text_.substr(from, to - from));
  }

  // A member of a pair whose name (the separator after it at `from - 1`) is
  // `role`: a name member remembers what its text says of the value beside
  // it, a value member is masked when that says it is a secret (the name
  // may come after the value, too). Answers where the scan goes on, or 0
  // when the member is read as any other.
  std::size_t pair_at(std::size_t from, const NameAt& name, PairMember role) {
    std::size_t start = from;
    while (start < n_ && is_blank(text_[start]) && start - from < 16) ++start;
    if (start >= n_ || text_[start] == '{' || text_[start] == '[' || text_[start] == '\n' || text_[start] == '\r') {
      if (role != PairMember::value) pair_name_.active = false;
      return 0;
    }
    const Value value = value_at(start, false);
    const std::string_view text = text_.substr(value.begin, value.end - value.begin);
    if (role == PairMember::value) {
      const Pending pending = pair_name_;
      pair_name_.active = false;
      if (pending.active && same_object(pending.from, name.begin)) {
        if (!masks(pending.rule, pending.chosen, text)) return 0;
        add(value.begin, value.end);
        return value.next;
      }
      pair_value_ = {true, SecretNameRule::none, false, value.next, value.begin, value.end};
      return 0;
    }
    bool chosen = false;
    const SecretNameRule rule = pair_rule(role, text, chosen);
    const Pending before = pair_value_;
    pair_value_.active = false;
    pair_name_ = {rule != SecretNameRule::none, rule, chosen, value.next, 0, 0};
    if (rule != SecretNameRule::none && before.active && same_object(before.from, name.begin) &&
        masks(rule, chosen, text_.substr(before.begin, before.end - before.begin))) {
      add(before.begin, before.end);
    }
    return 0;
  }

  // The rows of kPasswordOptions whose programs (and verb) are words of the
  // command the option at `at` is in: the words after the last line break
  // (literal or escaped), `;`, `|`, `&`, `(` or backquote before it, within
  // 256 bytes. What an earlier look read of the same command is not read
  // again.
  std::uint32_t command_rows(std::size_t at) {
    const std::size_t from = at >= 256 ? at - 256 : 0;
    const std::size_t begin = std::max(from, command_read_to_);
    const std::string_view fresh = text_.substr(begin, at - begin);
    std::size_t cut = fresh.find_last_of("\n\r;|&(`");
    if (const auto escaped = fresh.rfind("\\n"); escaped != std::string_view::npos &&
                                                  (cut == std::string_view::npos || escaped + 1 > cut)) {
      cut = escaped + 1;
    }
    std::uint32_t programs = 0;
    std::uint32_t verbs = 0;
    std::size_t words = begin;
    if (cut != std::string_view::npos) {
      words = begin + cut + 1;
    } else if (begin > from) {
      programs = command_programs_;  // the command of the last look goes on
      verbs = command_verbs_;
    }
    for (std::string_view command = text_.substr(words, at - words); !command.empty();) {
      const auto word_begin = command.find_first_not_of(" \t\"'");
      if (word_begin == std::string_view::npos) break;
      command.remove_prefix(word_begin);
      std::string_view word = command.substr(0, command.find_first_of(" \t\"'"));
      command.remove_prefix(word.size());
      if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
      if (word.empty() || word.size() > 32 || word.find("config") != std::string_view::npos) continue;
      for (const ProgramWord& program : program_words()) {
        if (program.word[0] != word[0] || !(program.prefix ? word.starts_with(program.word) : word == program.word)) continue;
        (program.verb ? verbs : programs) |= program.rows;
      }
    }
    command_read_to_ = at;
    command_programs_ = programs;
    command_verbs_ = verbs;
    std::uint32_t rows = 0;
    for (std::size_t row = 0; row < std::size(kPasswordOptions); ++row) {
      const std::uint32_t bit = std::uint32_t{1} << row;
      if ((programs & bit) != 0 && (kPasswordOptions[row].verb.empty() || (verbs & bit) != 0)) rows |= bit;
    }
    return rows;
  }

  // A program's password option at `at` (kPasswordOptions): where the scan
  // goes on, or 0 when it is none.
  std::size_t password_option(std::size_t at) {
    const char letter = text_[at + 1];
    if (!std::any_of(std::begin(kOptionStarts), std::end(kOptionStarts), [letter](char c) { return c == letter; })) return 0;
    std::uint32_t rows = 0;
    bool rows_read = false;
    for (std::size_t row = 0; row < std::size(kPasswordOptions); ++row) {
      const PasswordOption& option = kPasswordOptions[row];
      for (std::string_view list = option.options; !list.empty();) {
        const auto blank = list.find(' ');
        const std::string_view spelling = list.substr(0, blank);
        list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
        if (text_.substr(at, spelling.size()) != spelling) continue;
        const std::size_t after = at + spelling.size();
        const bool separate = after < n_ && is_blank(text_[after]);
        // A quoted value may be attached too: `-p'S3cret'`.
        const bool attached = after < n_ && ((!kValueEnd[static_cast<unsigned char>(text_[after])] && text_[after] != '=') ||
                                             text_[after] == '\'' || text_[after] == '"');
        if (!(separate && option.form != OptionValue::attached) && !(attached && option.form != OptionValue::next)) continue;
        if (!rows_read) {
          rows = command_rows(at);
          rows_read = true;
        }
        if ((rows & (std::uint32_t{1} << row)) == 0) continue;
        std::size_t start = after;
        while (start < n_ && is_blank(text_[start]) && start - after < 16) ++start;
        Value value = value_at(start, false);
        if (!value.quoted && option.secret_after.size() == 1) {
          // One word, whatever signs it holds (`user,password`).
          while (value.end < n_ && !is_blank(text_[value.end]) && text_[value.end] != '\n' && text_[value.end] != '\r' &&
                 text_[value.end] != '"' && text_[value.end] != '\'' && text_[value.end] != '`') {
            ++value.end;
          }
          value.next = value.end;
        }
        if (value.end <= value.begin) return 0;
        const std::string_view text = text_.substr(value.begin, value.end - value.begin);
        if (option.secret_after.size() > 1) {
          if (!text.starts_with(option.secret_after)) return value.next;
          value.begin += option.secret_after.size();
        } else if (option.secret_after.size() == 1) {
          const auto mark = text.find(option.secret_after[0]);
          if (mark == std::string_view::npos) return value.next;
          value.begin += mark + 1;
        }
        if (is_placeholder(text_.substr(value.begin, value.end - value.begin))) return value.next;
        add(value.begin, value.end);
        return value.next;
      }
    }
    return 0;
  }

  // `--name value` for a secret name, and a program's password option.
  std::size_t option(std::size_t at) {
    if (at > 0 && !(is_blank(text_[at - 1]) || text_[at - 1] == '"' || text_[at - 1] == '\'' || text_[at - 1] == '[' ||
                    text_[at - 1] == ',')) {
      return at + 1;
    }
    if (at + 2 >= n_) return at + 1;
    if (const std::size_t next = password_option(at); next != 0) return next;
    if (text_[at + 1] != '-') return at + 1;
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
  // The text is read 32 bytes at a time (wide_scans()).
  bool wide_;
  std::vector<TextSpan>& spans_;
  std::vector<std::size_t> secret_kinds_;
  bool brackets_matched_ = false;
  std::vector<TextSpan> brackets_;  // (open, close) of each matched bracket
  // A pair's member waiting for the other one.
  struct Pending {
    bool active = false;
    SecretNameRule rule = SecretNameRule::none;
    bool chosen = false;
    std::size_t from = 0;  // where the member's value ends
    std::size_t begin = 0;  // a waiting value's bytes
    std::size_t end = 0;
  };
  Pending pair_name_;
  Pending pair_value_;
  // Where the last table read ended: its rule lines are not read again.
  std::size_t table_done_to_ = 0;
  bool contexts_read_ = false;
  std::vector<std::size_t> secure_strings_;
  std::vector<std::size_t> web_keys_;
  std::vector<std::size_t> random_passwords_;
  bool cdata_ends_read_ = false;
  std::vector<std::size_t> cdata_ends_;
  // Up to where a cut data object's values were read.
  std::size_t cut_data_read_to_ = 0;
  // Up to where escaped data blocks were read.
  std::size_t escaped_blocks_read_to_ = 0;
  // The last 32 bytes read for looks, from block_ (none yet: past the
  // text), and their looks' bits.
  std::size_t block_ = n_ + 1;
  std::uint32_t block_triggers_ = 0;
  mutable std::size_t line_end_from_ = 1;
  mutable std::size_t line_end_at_ = 0;
  std::size_t line_begin_ = 0;
  std::size_t line_colons_ = 0;
  bool data_line_ = false;
  bool in_data_block_ = false;
  std::size_t data_indent_ = 0;
  std::size_t data_begin_ = 0;
  bool data_item_ = false;  // the block's line begins a list item
  bool data_always_ = false;  // the block holds secrets by its own name
  // Inside a record of `psql -x` (`name | value` lines).
  bool in_record_ = false;
  // Up to where the last look for a command's programs read, and what it
  // found.
  std::size_t command_read_to_ = 0;
  std::uint32_t command_programs_ = 0;
  std::uint32_t command_verbs_ = 0;
  std::vector<TextSpan> data_spans_;
};

}  // namespace

void find_named_secrets(std::string_view text, std::vector<TextSpan>& spans) { Scanner(text, spans).run(); }

bool wide_scans() {
#if defined(__x86_64__)
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return supported && wide_scans_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void set_wide_scans(bool allowed) { wide_scans_allowed.store(allowed, std::memory_order_relaxed); }

std::span<const PasswordOption> password_options() { return kPasswordOptions; }

}  // namespace morvane
