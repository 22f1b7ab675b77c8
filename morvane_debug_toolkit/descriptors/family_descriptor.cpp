/*
 * Parses each connector family's JSON descriptor text into FamilyDescriptor and KindDescriptor
 * values, and refuses anything malformed or unknown with a message naming the exact path, such as
 * "postgres.kinds[1].keys[0].shape". Members wraps one JSON object and records each member asked
 * for; each reader opens a Members, reads its fields, calls done() to refuse members nobody asked
 * for, and then checks rules that span several fields. parse_family and parse_pending_kinds turn
 * the internal Malformed exception into a Failure result. family_descriptors and pending_kinds
 * parse the embedded texts once, on first use, and abort the process on any failure; all_kinds and
 * family_of_entry only read those cached tables.
 */
#include "descriptors/family_descriptor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "common/json.h"

namespace morvane::families {
namespace {

//! A malformed text; the message names where.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

//! Reads the members of one object, each at most once, and refuses the
//! members it was not asked for.
class Members {
 public:
  // Holds a reference, so the Json must outlive this Members; the object check here lets every
  // later lookup assume an object.
  Members(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) throw Malformed(where_ + " is not an object");
  }

  // Marks the key as read even when it is absent, so done() only objects to members that are
  // present and never asked about; an optional member that is asked for and missing is fine.
  const Json* find(std::string_view key) {
    read_.insert(std::string(key));
    auto found = object_.find(std::string(key));
    return found == object_.end() ? nullptr : &*found;
  }
  const Json& get(std::string_view key) {
    const Json* value = find(key);
    // path() gives "<where>.<key>", so a missing kind name reads "postgres.kinds[0].kind is
    // missing".
    if (value == nullptr) throw Malformed(path(key) + " is missing");
    return *value;
  }
  std::string text(std::string_view key) { return as_text(get(key), path(key)); }
  std::string text_or(std::string_view key, std::string fallback) {
    const Json* value = find(key);
    return value == nullptr ? fallback : as_text(*value, path(key));
  }
  bool flag_or(std::string_view key, bool fallback) {
    const Json* value = find(key);
    if (value == nullptr) return fallback;
    // Only a JSON boolean counts: the string "true" is refused, not converted.
    if (!value->is_boolean()) throw Malformed(path(key) + " is not true or false");
    return value->get<bool>();
  }
  std::vector<std::string> texts_or_empty(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return {};
    return as_texts(*value, path(key));
  }
  //! The members of array `key` (absent: none), each with its place.
  std::vector<std::pair<const Json*, std::string>> items(std::string_view key) {
    std::vector<std::pair<const Json*, std::string>> result;
    const Json* value = find(key);
    if (value == nullptr) return result;
    if (!value->is_array()) throw Malformed(path(key) + " is not a list");
    for (size_t index = 0; index < value->size(); ++index) {
      // Each item's place carries its index, such as "postgres.kinds[2]", so errors raised by
      // nested readers name the exact element.
      result.emplace_back(&(*value)[index], path(key) + "[" + std::to_string(index) + "]");
    }
    return result;
  }
  //! Fails on a member nothing read.
  void done() const {
    for (const auto& [key, value] : object_.items()) {
      if (!read_.count(key)) throw Malformed(where_ + "." + key + " is not a known member");
    }
  }
  std::string path(std::string_view key) const { return where_ + "." + std::string(key); }

  static std::string as_text(const Json& value, const std::string& where) {
    if (!value.is_string()) throw Malformed(where + " is not text");
    return value.get<std::string>();
  }
  static std::vector<std::string> as_texts(const Json& value, const std::string& where) {
    if (!value.is_array()) throw Malformed(where + " is not a list");
    std::vector<std::string> texts;
    for (size_t index = 0; index < value.size(); ++index) {
      texts.push_back(as_text(value[index], where + "[" + std::to_string(index) + "]"));
    }
    return texts;
  }

 private:
  const Json& object_;
  std::string where_;
  // A set, so asking for the same key twice is harmless.
  std::set<std::string> read_;
};

// Linear search over the given pairs; an unknown name fails with the offending text appended, so
// the message shows both the place and the value.
template <class Enum>
Enum named(const std::vector<std::pair<std::string_view, Enum>>& names, const std::string& text,
           const std::string& where) {
  for (const auto& [name, value] : names) {
    if (name == text) return value;
  }
  throw Malformed(where + " is not one of the known names: " + text);
}

Presence presence_of(const std::string& text, const std::string& where) {
  return named<Presence>(
      {{"always", Presence::Always}, {"when_present", Presence::WhenPresent}, {"when_text", Presence::WhenText}},
      text, where);
}

ArgShape shape_of(const std::string& text, const std::string& where) {
  return named<ArgShape>({{"text", ArgShape::Text},
                          {"ssl_text", ArgShape::SslText},
                          {"false_if_false", ArgShape::FalseIfFalse},
                          {"true_if_true", ArgShape::TrueIfTrue},
                          {"first_host", ArgShape::FirstHost},
                          {"proxy_host", ArgShape::ProxyHost}},
                         text, where);
}

Conversion conversion_of(const std::string& text, const std::string& where) {
  return named<Conversion>({{"none", Conversion::None},
                            {"generic", Conversion::Generic},
                            {"aws", Conversion::Aws},
                            {"kubernetes", Conversion::Kubernetes}},
                           text, where);
}

CredentialKey read_key(const Json& value, const std::string& where) {
  // Defaults for absent members: presence "always", shape "text", lower false, no file and no
  // argument.
  Members members(value, where);
  CredentialKey key;
  key.file = members.text_or("file", "");
  key.key_type = members.text("key_type");
  key.presence = presence_of(members.text_or("presence", "always"), members.path("presence"));
  key.lower = members.flag_or("lower", false);
  key.argument = members.text_or("argument", "");
  key.shape = shape_of(members.text_or("shape", "text"), members.path("shape"));
  // Read through find so that an absent fallback leaves the optional empty, unlike an empty
  // string; a present one that is not text is refused.
  if (const Json* fallback = members.find("argument_fallback")) {
    key.argument_fallback = Members::as_text(*fallback, members.path("argument_fallback"));
  }
  // Runs before the cross-field checks, so an unknown member is reported ahead of a rule failure.
  members.done();
  // Every key must feed at least one of the credentials file or a processor argument.
  if (key.file.empty() && key.argument.empty()) throw Malformed(where + " names neither a file key nor an argument");
  // A shape or a fallback only means something for an argument, so a non-default shape or a
  // fallback on a key with no argument is refused.
  if (key.argument.empty() && (key.shape != ArgShape::Text || key.argument_fallback)) {
    throw Malformed(where + " shapes an argument it does not name");
  }
  return key;
}

std::string lower_cased(std::string text) {
  // Goes through unsigned char because std::tolower is undefined for negative char values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

//! A connector id names a credentials entry and an interface route: lower-case
//! letters, digits and underscores, a letter first. One that repeats the
//! kind's own name is a second spelling of the default, and one on a kind the
//! interface leaves out is never read: both are refused.
void check_connector_id(const KindDescriptor& kind, const std::string& where) {
  const std::string& id = kind.connector_id;
  const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto allowed = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; };
  // The id must be non-empty, at most 64 characters, start with a lower-case letter, and use only
  // lower-case letters, digits and underscores. For example, "elasticsearch" passes, "Elastic"
  // fails on the capital, "9x" fails on the first character, and a 65-character id fails on
  // length.
  const bool well_formed =
      !id.empty() && id.size() <= 64 && letter(id.front()) && std::all_of(id.begin(), id.end(), allowed);
  if (!well_formed) throw Malformed(where + " is not a connector id: " + id);
  // For example, connector_id "datadog" on kind "DATADOG" is refused, because interface_id()
  // already gives that id.
  if (id == lower_cased(kind.kind)) throw Malformed(where + " is the kind's own name lower-cased; leave it out");
  if (!kind.in_interface) throw Malformed(where + " names an id for a kind the interface leaves out");
}

KindDescriptor read_kind(const Json& value, const std::string& where) {
  Members members(value, where);
  KindDescriptor kind;
  kind.kind = members.text("kind");
  kind.connector_id = members.text_or("connector_id", "");
  // Read before the id check below, which refuses an id on a kind with in_interface false.
  kind.in_interface = members.flag_or("in_interface", true);
  // Checked only when the member is present; the check refuses an empty id, so "connector_id": ""
  // fails while leaving it out is fine.
  if (members.find("connector_id") != nullptr) check_connector_id(kind, members.path("connector_id"));
  kind.conversion = conversion_of(members.text_or("conversion", "none"), members.path("conversion"));
  // The kind's file keys, used to refuse a repeated file key and to check that each required set
  // names only keys the kind reads. Argument-only keys, whose file is empty, are not inserted, so
  // several of them can coexist.
  std::set<std::string> files;
  for (const auto& [item, place] : members.items("keys")) {
    CredentialKey key = read_key(*item, place);
    if (!key.file.empty() && !files.insert(key.file).second) throw Malformed(place + " repeats file key " + key.file);
    kind.keys.push_back(std::move(key));
  }
  // Read after the keys, so `files` is already complete when the required sets are checked against
  // it.
  for (const auto& [item, place] : members.items("required")) {
    Members required(*item, place);
    RequiredSet set{required.texts_or_empty("keys"), required.text("message")};
    required.done();
    if (set.file_keys.empty()) throw Malformed(place + " requires no key");
    for (const std::string& file : set.file_keys) {
      if (!files.count(file)) throw Malformed(place + " requires " + file + ", which the kind does not read");
    }
    kind.required.push_back(std::move(set));
  }
  for (const auto& [item, place] : members.items("key_sets")) {
    // A plain list is one exact set, with nothing optional; an object gives base plus
    // each_subset_of. An object with an empty each_subset_of is refused, since the list form
    // already says the same thing.
    if (item->is_array()) {
      kind.key_sets.push_back({Members::as_texts(*item, place), {}});
      continue;
    }
    Members rule(*item, place);
    KeySetRule set{rule.texts_or_empty("base"), rule.texts_or_empty("each_subset_of")};
    rule.done();
    if (set.optional.empty()) throw Malformed(place + ".each_subset_of is empty");
    kind.key_sets.push_back(std::move(set));
  }
  members.done();
  // Required sets are only checked when an entry is converted, so declaring them on a kind with
  // conversion "none" is refused.
  if (kind.conversion == Conversion::None && !kind.required.empty()) {
    throw Malformed(where + " requires keys of an entry it never converts");
  }
  return kind;
}

ConnectorEntry read_entry(const Json& value, const std::string& where) {
  Members members(value, where);
  ConnectorEntry entry;
  entry.id = members.text("id");
  entry.type = members.text("type");
  entry.type_only = members.flag_or("type_only", false);
  // Form keys seen so far; they must be unique and are later compared against form_order.
  std::set<std::string> forms;
  for (const auto& [item, place] : members.items("fields")) {
    Members field(*item, place);
    FormField form;
    form.form = field.text("form");
    form.file = field.text("file");
    form.fallback = field.text_or("fallback", "");
    form.integer = field.flag_or("integer", false);
    form.secret = field.flag_or("secret", false);
    form.label = field.text_or("label", "");
    form.placeholder = field.text_or("placeholder", "");
    field.done();
    if (!forms.insert(form.form).second) throw Malformed(place + " repeats form key " + form.form);
    entry.fields.push_back(std::move(form));
  }
  if (const Json* fixed = members.find("fixed")) {
    if (!fixed->is_object()) throw Malformed(members.path("fixed") + " is not an object");
    for (const auto& [key, text] : fixed->items()) {
      entry.fixed.emplace_back(key, Members::as_text(text, members.path("fixed") + "." + key));
    }
  }
  entry.form_order = members.texts_or_empty("form_order");
  if (!entry.form_order.empty()) {
    std::set<std::string> ordered(entry.form_order.begin(), entry.form_order.end());
    // form_order must be an ordering of exactly the form keys. With fields apiKey and site,
    // ["site","apiKey"] passes; ["site"] fails because the sets differ; ["site","apiKey","site"]
    // has the right set, but size 2 against 3, so it fails too.
    if (ordered != forms || ordered.size() != entry.form_order.size()) {
      throw Malformed(members.path("form_order") + " does not list each form key once");
    }
  }
  if (const Json* card = members.find("card")) {
    // Only an integer of 1 or more is a card place; is_number_integer also accepts negatives, so
    // the lower bound is checked separately.
    if (!card->is_number_integer() || card->get<int>() < 1) throw Malformed(members.path("card") + " is not a place");
    entry.card = card->get<int>();
  }
  members.done();
  return entry;
}

// Needs the family's kinds already read, so parse_family calls this after read_kinds.
ToolConnector read_tool_connector(const Json& value, const std::string& where, const std::vector<KindDescriptor>& kinds) {
  Members members(value, where);
  ToolConnector tool;
  tool.kind = members.text("kind");
  const KindDescriptor* kind = nullptr;
  for (const KindDescriptor& candidate : kinds) {
    if (candidate.kind == tool.kind) kind = &candidate;
  }
  // The named kind must be in this family and converted, since the tools run on a Connector built
  // from it.
  if (kind == nullptr || kind->conversion == Conversion::None) {
    throw Malformed(members.path("kind") + " is no converted kind of the family: " + tool.kind);
  }
  std::set<std::string> files;
  for (const auto& [item, place] : members.items("keys")) {
    Members field(*item, place);
    ToolEntryKey key;
    key.file = field.text("file");
    key.read = field.texts_or_empty("read");
    // With no spellings given, the stored entry is read under the file key itself.
    if (key.read.empty()) key.read.push_back(key.file);
    key.first_present = field.flag_or("first_present", false);
    if (const Json* fallback = field.find("fallback")) key.fallback = Members::as_text(*fallback, field.path("fallback"));
    if (const Json* fixed = field.find("fixed")) key.fixed = Members::as_text(*fixed, field.path("fixed"));
    key.plain = field.flag_or("plain", false);
    if (const Json* url = field.find("url")) {
      Members split(*url, field.path("url"));
      key.url = UrlSplit{split.text("protocol"), split.text("port"), split.text("invalid")};
      split.done();
    }
    field.done();
    if (!files.insert(key.file).second) throw Malformed(place + " repeats file key " + key.file);
    const bool of_kind = std::any_of(kind->keys.begin(), kind->keys.end(),
                                     [&](const CredentialKey& known) { return known.file == key.file; });
    // A key is either one of the kind's keys or marked plain, never both and never neither. A kind
    // key marked plain fails, and so does an unknown key left unmarked.
    if (of_kind == key.plain) {
      throw Malformed(place + (key.plain ? " is plain but a key of " : " is no key of ") + tool.kind + ": " + key.file);
    }
    tool.keys.push_back(std::move(key));
  }
  // These sets are checked against the tool's own file keys, which include plain ones, not against
  // the kind's keys.
  for (const auto& [item, place] : members.items("required")) {
    Members required(*item, place);
    RequiredSet set{required.texts_or_empty("keys"), required.text("message")};
    required.done();
    if (set.file_keys.empty()) throw Malformed(place + " requires no key");
    for (const std::string& file : set.file_keys) {
      if (!files.count(file)) throw Malformed(place + " requires " + file + ", which the tools do not read");
    }
    tool.required.push_back(std::move(set));
  }
  members.done();
  return tool;
}

// An absent "kinds" member gives no kinds; kind names must be unique within the list.
std::vector<KindDescriptor> read_kinds(Members& members) {
  std::vector<KindDescriptor> kinds;
  std::set<std::string> names;
  for (const auto& [item, place] : members.items("kinds")) {
    KindDescriptor kind = read_kind(*item, place);
    if (!names.insert(kind.kind).second) throw Malformed(place + " repeats kind " + kind.kind);
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

Json parse_text(std::string_view text, const std::string& where) {
  // Parses without exceptions, so a syntax error becomes a Malformed that names `where` rather
  // than escaping as a parser exception.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throw Malformed(where + " is not JSON");
  return parsed;
}

[[noreturn]] void abort_on(const std::string& message) {
  std::fprintf(stderr, "connector family descriptors: %s\n", message.c_str());
  // Prints the message to standard error before aborting, since the tables cannot be used
  // half-built.
  std::abort();
}

}  // namespace

bool KindDescriptor::has_arguments() const {
  for (const CredentialKey& key : keys) {
    if (!key.argument.empty()) return true;
  }
  return false;
}

std::string KindDescriptor::interface_id() const { return connector_id.empty() ? lower_cased(kind) : connector_id; }

// Read order matters: entry, then kinds, then tool_connector (which needs the kinds), then done().
// Only Malformed is turned into a Failure; any other exception passes through.
Result<FamilyDescriptor> parse_family(std::string_view name, std::string_view text) {
  const std::string where(name);
  try {
    Json parsed = parse_text(text, where);
    Members members(parsed, where);
    FamilyDescriptor family;
    family.name = where;
    family.display_name = members.text("display_name");
    if (const Json* entry = members.find("entry")) family.entry = read_entry(*entry, members.path("entry"));
    family.kinds = read_kinds(members);
    if (const Json* tool = members.find("tool_connector")) {
      family.tool_connector = read_tool_connector(*tool, members.path("tool_connector"), family.kinds);
    }
    members.done();
    return family;
  } catch (const Malformed& error) {
    return Failure{error.what()};
  }
}

Result<std::vector<KindDescriptor>> parse_pending_kinds(std::string_view text) {
  try {
    Json parsed = parse_text(text, "pending");
    // Here the top level may hold only "kinds", and paths begin with "pending".
    Members members(parsed, "pending");
    std::vector<KindDescriptor> kinds = read_kinds(members);
    members.done();
    return kinds;
  } catch (const Malformed& error) {
    return Failure{error.what()};
  }
}

const std::vector<FamilyDescriptor>& family_descriptors() {
  // A function-local static, so the texts are parsed once on first call, with thread-safe
  // initialization. Any failure aborts, so a caller never sees a partial table, and references and
  // pointers into it stay valid for the whole run.
  static const std::vector<FamilyDescriptor> families = [] {
    std::vector<FamilyDescriptor> parsed;
    for (const auto& [name, text] : embedded_family_texts()) {
      auto family = parse_family(name, text);
      if (!family) abort_on(family.error());
      parsed.push_back(std::move(*family));
    }
    return parsed;
  }();
  return families;
}

const FamilyDescriptor* family_of_entry(std::string_view entry_id) {
  for (const FamilyDescriptor& family : family_descriptors()) {
    // Families without an entry are skipped; the first match in list order wins.
    if (family.entry && family.entry->id == entry_id) return &family;
  }
  return nullptr;
}

const std::vector<KindDescriptor>& pending_kinds() {
  static const std::vector<KindDescriptor> kinds = [] {
    auto parsed = parse_pending_kinds(embedded_pending_text());
    if (!parsed) abort_on(parsed.error());
    return std::move(*parsed);
  }();
  return kinds;
}

// Calling this builds both tables on first use; the pointers refer into those static tables and
// stay valid for the whole run.
std::vector<const KindDescriptor*> all_kinds() {
  std::vector<const KindDescriptor*> kinds;
  for (const FamilyDescriptor& family : family_descriptors()) {
    for (const KindDescriptor& kind : family.kinds) kinds.push_back(&kind);
  }
  for (const KindDescriptor& kind : pending_kinds()) kinds.push_back(&kind);
  return kinds;
}

}  // namespace morvane::families
