// Every described credential key goes the whole way and back: the form's
// field becomes the credentials file's key (the shell), the entry becomes a
// Connector (the toolkit's conversion), the Connector's key becomes its
// processor's argument, and the argument names the form field it came from.
// And the registries that list families by hand list exactly the described
// ones.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/framework/source_facade.h"
#include "core/settings.h"
#include "core/framework/source_metadata_extractor.h"
#include "core/utils/credential_utils.h"
#include "core/utils/descriptor_names.h"
#include "descriptors/family_descriptor.h"
#include "shell/credentials/connector_keys.h"

namespace family_walk_test {
namespace {

namespace families = morvane::families;
namespace protos = core::protos;
using morvane::Json;
using morvane::OrderedJson;

const families::FormField* field_of_file(const families::ConnectorEntry& entry, const std::string& file) {
  for (const families::FormField& field : entry.fields) {
    if (field.file == file) return &field;
  }
  return nullptr;
}

const families::CredentialKey* key_of_argument(const families::KindDescriptor& kind, const std::string& argument) {
  for (const families::CredentialKey& key : kind.keys) {
    if (key.argument == argument) return &key;
  }
  return nullptr;
}

//! Kubernetes entries carry their cluster keys only outside the native mode.
class FamilyWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    morvane::toolkit::ToolkitSettings settings;
    settings.native_kubernetes_api_mode = false;
    morvane::toolkit::set_toolkit_settings(settings);
  }
  void TearDown() override { morvane::toolkit::set_toolkit_settings({}); }
};

TEST_F(FamilyWalk, EveryFormFieldReachesItsProcessorArgumentAndBack) {
  for (const families::FamilyDescriptor& family : families::family_descriptors()) {
    if (!family.entry) continue;
    const families::ConnectorEntry& described = *family.entry;
    SCOPED_TRACE(family.name);
    // Each field a text of its own (the port an integer's text).
    Json form = Json::object();
    for (const families::FormField& field : described.fields) {
      form[field.form] = field.integer ? "6543" : "walk-" + field.form;
    }
    auto entry = shell::credentials::entry_from_form(described.id, form);
    ASSERT_TRUE(entry.has_value());
    std::set<std::string> arrived;
    for (const families::KindDescriptor& kind : family.kinds) {
      if (kind.conversion == families::Conversion::None) continue;
      SCOPED_TRACE(kind.kind);
      // The entry as each kind of the family reads it ("AWS" and "GCP"
      // entries are given a kind by the worker).
      OrderedJson as_kind = *entry;
      as_kind["type"] = kind.kind;
      for (const families::CredentialKey& key : kind.keys) {
        if (!key.file.empty() && !as_kind.contains(key.file)) as_kind[key.file] = "other-" + key.file;
      }
      auto connector = morvane::toolkit::credential_yaml_to_connector_proto(described.id, as_kind);
      ASSERT_TRUE(connector.ok()) << connector.error();
      auto arguments = morvane::toolkit::generate_credentials_dict(connector->type(), connector->keys());
      for (const families::CredentialKey& key : kind.keys) {
        const families::FormField* field = key.file.empty() ? nullptr : field_of_file(described, key.file);
        if (field == nullptr) continue;
        const std::string value = form[field->form];
        // Into the Connector under the described key type.
        bool in_connector = false;
        for (const auto& connector_key : connector->keys()) {
          in_connector = in_connector || (protos::SourceKeyType_Name(connector_key.key_type()) == key.key_type &&
                                          connector_key.key().value() == value);
        }
        EXPECT_TRUE(in_connector) << field->form << " -> " << key.file << " -> " << key.key_type;
        if (key.argument.empty()) continue;
        // Into the processor's argument, and from its name back to the field.
        ASSERT_TRUE(arguments.has_value());
        EXPECT_EQ(arguments->value(key.argument, Json()), Json(value)) << key.key_type << " -> " << key.argument;
        const families::CredentialKey* back = key_of_argument(kind, key.argument);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(field_of_file(described, back->file), field);
        arrived.insert(field->form);
      }
    }
    // A form without inputs has no field to carry; every other field arrives.
    if (!described.type_only) {
      for (const families::FormField& field : described.fields) {
        EXPECT_TRUE(arrived.count(field.form)) << field.form << " reaches no processor argument";
      }
    }
    const Json expected_form = described.type_only ? Json{{"type", described.type}} : form;
    EXPECT_EQ(shell::credentials::form_from_entry(described.id, *entry), expected_form);
  }
}

//! The family that describes `kind`; empty when none does.
std::string family_of(protos::Source kind) {
  for (const families::FamilyDescriptor& family : families::family_descriptors()) {
    for (const families::KindDescriptor& described : family.kinds) {
      if (morvane::toolkit::kind_named(described.kind) == kind) return family.name;
    }
  }
  return "";
}

TEST_F(FamilyWalk, RegistriesListExactlyTheDescribedFamilies) {
  std::set<std::string> described;
  for (const families::FamilyDescriptor& family : families::family_descriptors()) described.insert(family.name);

  // Every described family has a source manager, and each manager's kind is a
  // described family's.
  std::set<std::string> managed;
  for (protos::Source kind : morvane::toolkit::source_facade().get_all_available_connector_integrations()) {
    std::string family = family_of(kind);
    EXPECT_FALSE(family.empty()) << protos::Source_Name(kind) << " has a manager but no family";
    managed.insert(family);
  }
  managed.erase("");
  EXPECT_EQ(managed, described);

  for (protos::Source kind : morvane::toolkit::source_metadata_extractor_facade().registered()) {
    EXPECT_FALSE(family_of(kind).empty()) << protos::Source_Name(kind) << " has an extractor but no family";
  }

  // The shell's connectors are the described entries, in the families' order.
  std::vector<std::string> entries;
  for (const families::FamilyDescriptor& family : families::family_descriptors()) {
    if (family.entry) entries.push_back(family.entry->id);
  }
  std::vector<std::string> shell_ids;
  for (std::string_view id : shell::credentials::connector_ids()) shell_ids.emplace_back(id);
  EXPECT_EQ(shell_ids, entries);
}

}  // namespace
}  // namespace family_walk_test
