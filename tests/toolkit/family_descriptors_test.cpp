// The connector families' descriptors: what the build embedded is what
// families.list and each family.json say, every name they use is one the
// schema knows, and a malformed descriptor is refused whole.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils/descriptor_names.h"
#include "descriptors/family_descriptor.h"

namespace family_descriptors_test {
namespace {

namespace families = morvane::families;

// Reads the whole file into a string. A file that cannot be opened fails the current test through
// EXPECT_TRUE but still returns empty text, so the comparisons that follow fail and name the file
// instead of aborting.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One family name per line of families.list, in file order. Empty lines are skipped, so a trailing
// newline or blank line adds no empty name. The order matters because the test below compares by
// index.
std::vector<std::string> listed_families() {
  std::vector<std::string> names;
  std::istringstream list(read_file(std::string(MORVANE_FAMILIES_DIR) + "/families.list"));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// The embedded texts must match families.list pair by pair: the same names in the same order, and
// each text byte for byte equal to its family.json on disk. The parsed descriptors must then keep
// that same order.
TEST(FamilyDescriptors, TheBuildEmbedsTheListedFamiliesAsTheyAreOnDisk) {
  const std::vector<std::string> listed = listed_families();
  const auto& embedded = families::embedded_family_texts();
  // Asserted rather than expected, so the indexing of embedded in the loop below stays in range.
  ASSERT_EQ(embedded.size(), listed.size());
  for (size_t index = 0; index < listed.size(); ++index) {
    EXPECT_EQ(embedded[index].first, listed[index]);
    EXPECT_EQ(embedded[index].second, read_file(std::string(MORVANE_FAMILIES_DIR) + "/" + listed[index] + "/family.json"))
        << listed[index] << ": rebuild after editing a descriptor";
  }
  // The pending keys file is embedded as well and must match its copy on disk exactly.
  EXPECT_EQ(families::embedded_pending_text(), read_file(std::string(MORVANE_FAMILIES_DIR) + "/pending/keys.json"));
  ASSERT_EQ(families::family_descriptors().size(), listed.size());
  for (size_t index = 0; index < listed.size(); ++index) {
    EXPECT_EQ(families::family_descriptors()[index].name, listed[index]);
  }
}

TEST(FamilyDescriptors, EveryNameIsOneTheSchemaKnowsAndEveryKindIsDescribedOnce) {
  std::set<std::string> kinds;
  for (const families::KindDescriptor* kind : families::all_kinds()) {
    SCOPED_TRACE(kind->kind);
    // Every kind a descriptor names must resolve to a value of the schema's Source enum.
    EXPECT_TRUE(morvane::toolkit::kind_named(kind->kind).has_value());
    // set::insert returns false in .second when the name is already present, so a kind described
    // by two families, or twice in one, is reported here.
    EXPECT_TRUE(kinds.insert(kind->kind).second) << "described twice";
    // Fresh for each kind: a key type may appear at most once within one kind, but may recur
    // across different kinds.
    std::set<std::string> key_types;
    for (const families::CredentialKey& key : kind->keys) {
      EXPECT_TRUE(morvane::toolkit::key_type_named(key.key_type).has_value()) << key.key_type;
      EXPECT_TRUE(key_types.insert(key.key_type).second) << key.key_type << " twice";
    }
    for (const families::KeySetRule& rule : kind->key_sets) {
      // Both the base and optional lists of a key-set rule are walked through one pointer list, so
      // each name in either must be a known key type.
      for (const auto* names : {&rule.base, &rule.optional}) {
        for (const std::string& name : *names) {
          EXPECT_TRUE(morvane::toolkit::key_type_named(name).has_value()) << name;
        }
      }
    }
  }
  // Unknown names must not resolve, so the lookups above cannot pass by resolving anything they
  // are given.
  EXPECT_FALSE(morvane::toolkit::key_type_named("NO_SUCH_KEY").has_value());
  EXPECT_FALSE(morvane::toolkit::kind_named("NO_SUCH_KIND").has_value());
  // Each form field names a file key that one of the family's kinds reads
  // (a form without inputs aside: the Kubernetes entry also keeps the
  // kubeconfig context, which the worker's connection test reads), and each
  // connector id is one family's.
  std::set<std::string> ids;
  // The connector ids of all entries are collected across families, so two families claiming one
  // id fail here.
  for (const families::FamilyDescriptor& family : families::family_descriptors()) {
    if (!family.entry) continue;
    EXPECT_TRUE(ids.insert(family.entry->id).second) << family.entry->id;
    if (family.entry->type_only) continue;
    for (const families::FormField& field : family.entry->fields) {
      bool read = false;
      for (const families::KindDescriptor& kind : family.kinds) {
        // A field passes when any kind of its family reads that file key. It does not have to be
        // the same kind for every field.
        for (const families::CredentialKey& key : kind.keys) read = read || key.file == field.file;
      }
      EXPECT_TRUE(read) << family.name << ": no kind reads " << field.file;
    }
  }
}

TEST(FamilyDescriptors, EveryKindTheInterfaceShowsHasAConnectorIdOfItsOwn) {
  std::map<std::string, const families::KindDescriptor*> described;
  // Maps each described kind name to its descriptor for lookup while walking the enum below.
  for (const families::KindDescriptor* kind : families::all_kinds()) described[kind->kind] = kind;
  // Kinds with no descriptor go by their lower-cased name, as in the interface.
  const google::protobuf::EnumDescriptor* schema = ::core::protos::Source_descriptor();
  std::map<std::string, std::string> kind_of_id;
  size_t left_out = 0;
  // Walks every value of the Source enum, not only the described ones. A value without a
  // descriptor gets a fallback that carries only its name and leaves every other member at its
  // default.
  for (int index = 0; index < schema->value_count(); ++index) {
    const std::string name(schema->value(index)->name());
    auto found = described.find(name);
    families::KindDescriptor fallback;
    fallback.kind = name;
    const families::KindDescriptor& kind = found == described.end() ? fallback : *found->second;
    // Kinds kept out of the interface claim no connector id and are only counted.
    if (!kind.in_interface) {
      ++left_out;
      continue;
    }
    // emplace leaves the map unchanged when the id is already taken. In that case fresh is false
    // and place points at the earlier holder, so the message names both kinds.
    auto [place, fresh] = kind_of_id.emplace(kind.interface_id(), name);
    EXPECT_TRUE(fresh) << "connector id " << place->first << " names " << place->second << " and " << name;
  }
  // Exactly one Source value is kept out of the interface across described and fallback kinds
  // alike.
  EXPECT_EQ(left_out, 1U);
  // These checks cover both routes to an id. CLOUDWATCH, GKE and CONFLUENCE_CLOUD get theirs from
  // a connector_id, while GRAFANA's is its own name lower-cased. No kind may hold "metabase".
  EXPECT_EQ(kind_of_id.at("aws"), "CLOUDWATCH");
  EXPECT_EQ(kind_of_id.at("gcp"), "GKE");
  EXPECT_EQ(kind_of_id.at("confluence"), "CONFLUENCE_CLOUD");
  EXPECT_EQ(kind_of_id.at("grafana"), "GRAFANA");
  EXPECT_EQ(kind_of_id.count("metabase"), 0U);
}

TEST(FamilyDescriptors, MalformedDescriptorsAreRefusedNamingWhere) {
  // A minimal valid kind: generic conversion, one key, and a required set naming only that key.
  // Cases below splice it in, so each one differs from a valid descriptor by a single fault.
  const std::string kind = R"("kinds": [{"kind": "SENTRY", "conversion": "generic",
      "keys": [{"file": "api_key", "key_type": "SENTRY_API_KEY", "argument": "api_key"}],
      "required": [{"keys": ["api_key"], "message": "m"}]}])";
  // Checks that the spliced fragment parses on its own, so each failing case below fails for its
  // one change.
  ASSERT_TRUE(families::parse_family("sentry", R"({"display_name": "Sentry", )" + kind + "}").ok());
  // The interface's view of a kind: its own connector id, or left out.
  auto shown = families::parse_family("elastic", R"({"display_name": "Elastic", "kinds": [
      {"kind": "ELASTIC_SEARCH", "connector_id": "elasticsearch"}, {"kind": "OPEN_SEARCH"},
      {"kind": "METABASE", "in_interface": false}]})");
  ASSERT_TRUE(shown.ok()) << shown.error();
  // interface_id returns connector_id when one is given, else the kind lower-cased: OPEN_SEARCH
  // becomes open_search.
  EXPECT_EQ(shown->kinds[0].interface_id(), "elasticsearch");
  EXPECT_EQ(shown->kinds[1].interface_id(), "open_search");
  EXPECT_TRUE(shown->kinds[1].in_interface);
  EXPECT_FALSE(shown->kinds[2].in_interface);
  struct Case {
    std::string text;
    std::string error;
  };
  // Each error names its place as a path rooted at the family name passed in, e.g.
  // sentry.kinds[0].keys[1]. Several cases show that the whole descriptor is refused over a single
  // bad member.
  const std::vector<Case> cases = {
      {R"({"display_name": "Sentry", )", "sentry is not JSON"},
      {R"(["Sentry"])", "sentry is not an object"},
      {R"({"kinds": []})", "sentry.display_name is missing"},
      {R"({"display_name": "Sentry", "colour": "red", )" + kind + "}", "sentry.colour is not a known member"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "conversion": "by hand"}]})",
       "sentry.kinds[0].conversion is not one of the known names: by hand"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "keys": [{"file": "a", "key_type": 7}]}]})",
       "sentry.kinds[0].keys[0].key_type is not text"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "keys": [{"key_type": "SENTRY_API_KEY"}]}]})",
       "sentry.kinds[0].keys[0] names neither a file key nor an argument"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "conversion": "generic",
          "keys": [{"file": "a", "key_type": "SENTRY_API_KEY"}], "required": [{"keys": ["b"], "message": "m"}]}]})",
       "sentry.kinds[0].required[0] requires b, which the kind does not read"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "keys": [{"file": "a", "key_type": "X"},
          {"file": "a", "key_type": "Y"}]}]})",
       "sentry.kinds[0].keys[1] repeats file key a"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY"}, {"kind": "SENTRY"}]})",
       "sentry.kinds[1] repeats kind SENTRY"},
      {R"({"display_name": "Sentry", "entry": {"id": "sentry", "type": "SENTRY",
          "fields": [{"form": "a", "file": "a", "label": "A"}], "form_order": ["b"]}, "kinds": []})",
       "sentry.entry.form_order does not list each form key once"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "key_sets": [{"base": ["A"]}]}]})",
       "sentry.kinds[0].key_sets[0].each_subset_of is empty"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "connector_id": 7}]})",
       "sentry.kinds[0].connector_id is not text"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "connector_id": ""}]})",
       "sentry.kinds[0].connector_id is not a connector id: "},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "connector_id": "Sentry-io"}]})",
       "sentry.kinds[0].connector_id is not a connector id: Sentry-io"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "connector_id": "9sentry"}]})",
       "sentry.kinds[0].connector_id is not a connector id: 9sentry"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "connector_id": "sentry"}]})",
       "sentry.kinds[0].connector_id is the kind's own name lower-cased; leave it out"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "connector_id": "errors", "in_interface": false}]})",
       "sentry.kinds[0].connector_id names an id for a kind the interface leaves out"},
      {R"({"display_name": "Sentry", "kinds": [{"kind": "SENTRY", "in_interface": "no"}]})",
       "sentry.kinds[0].in_interface is not true or false"},
      // The tools' connector: a converted kind of the family, keys of that
      // kind (or plain ones that are not), required keys it reads.
      {R"({"display_name": "Sentry", )" + kind + R"(, "tool_connector": {"kind": "DATADOG"}})",
       "sentry.tool_connector.kind is no converted kind of the family: DATADOG"},
      {R"({"display_name": "Sentry", )" + kind + R"(, "tool_connector": {"kind": "SENTRY",
          "keys": [{"file": "org"}]}})",
       "sentry.tool_connector.keys[0] is no key of SENTRY: org"},
      {R"({"display_name": "Sentry", )" + kind + R"(, "tool_connector": {"kind": "SENTRY",
          "keys": [{"file": "api_key", "plain": true}]}})",
       "sentry.tool_connector.keys[0] is plain but a key of SENTRY: api_key"},
      {R"({"display_name": "Sentry", )" + kind + R"(, "tool_connector": {"kind": "SENTRY",
          "keys": [{"file": "api_key"}], "required": [{"keys": ["token"], "message": "m"}]}})",
       "sentry.tool_connector.required[0] requires token, which the tools do not read"},
      {R"({"display_name": "Sentry", )" + kind + R"(, "tool_connector": {"kind": "SENTRY",
          "keys": [{"file": "api_key", "url": {"protocol": "p"}}]}})",
       "sentry.tool_connector.keys[0].url.port is missing"},
  };
  // Asserted first so that error() is never read from a parse that succeeded; the failing text is
  // printed as context.
  for (const Case& test : cases) {
    auto parsed = families::parse_family("sentry", test.text);
    ASSERT_FALSE(parsed.ok()) << test.text;
    EXPECT_EQ(parsed.error(), test.error);
  }
  // Pending kinds are parsed with "pending" as the root of the error path and refuse unknown
  // members the same way.
  EXPECT_EQ(families::parse_pending_kinds(R"({"kinds": [{"kind": "X", "extra": 1}]})").error(),
            "pending.kinds[0].extra is not a known member");
}

}  // namespace
}  // namespace family_descriptors_test
