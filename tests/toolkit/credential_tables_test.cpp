// The credential tables held still: the shell's form <-> file names, the
// conversion of a credentials entry into a Connector, the processor arguments
// of every kind and the key sets each kind accepts. The golden file records
// them as they were first written; every case here drives the public
// functions and compares what they do with it, whatever holds the tables.
//
// MORVANE_WRITE_GOLDEN=1 rewrites the observed sections ("arguments",
// "key_sets") of the golden file from the code as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "core/utils/credential_utils.h"
#include "core/utils/static_mappings.h"
#include "shell/credentials/connector_keys.h"

namespace credential_tables_test {
namespace {

namespace protos = core::protos;
using morvane::Json;
using morvane::OrderedJson;
using morvane::toolkit::credential_yaml_to_connector_proto;
using morvane::toolkit::generate_credentials_dict;

const std::string kGoldenPath = MORVANE_CREDENTIAL_TABLES_GOLDEN;

OrderedJson read_golden() {
  std::ifstream in(kGoldenPath);
  EXPECT_TRUE(in.good()) << kGoldenPath;
  return OrderedJson::parse(in);
}

const OrderedJson& golden() {
  static const OrderedJson value = read_golden();
  return value;
}

// --- The shell's form <-> file names ---------------------------------------

TEST(CredentialTables, ShellKnowsExactlyTheRecordedConnectors) {
  std::set<std::string> recorded;
  for (const auto& connector : golden()["shell_connectors"]) recorded.insert(connector["id"].get<std::string>());
  std::set<std::string> listed;
  for (std::string_view id : shell::credentials::connector_ids()) {
    EXPECT_TRUE(listed.insert(std::string(id)).second) << "listed twice: " << id;
  }
  EXPECT_EQ(listed, recorded);
  EXPECT_FALSE(shell::credentials::entry_from_form("no_such_connector", Json::object()).has_value());
}

TEST(CredentialTables, ShellWritesAndReadsEveryRecordedKey) {
  for (const auto& connector : golden()["shell_connectors"]) {
    const std::string id = connector["id"];
    SCOPED_TRACE(id);
    // Every form key filled: the file entry holds each under its file name,
    // in the recorded order, then the fixed keys.
    Json form = Json::object();
    OrderedJson filled = OrderedJson::object();
    OrderedJson defaults = OrderedJson::object();
    filled["type"] = connector["type"];
    defaults["type"] = connector["type"];
    for (const auto& key : connector["keys"]) {
      const std::string form_key = key["form"], file_key = key["file"];
      if (key["integer"].get<bool>()) {
        form[form_key] = "6543";
        filled[file_key] = 6543;
        defaults[file_key] = std::stoi(key["fallback"].get<std::string>());
      } else {
        form[form_key] = "F-" + form_key;
        filled[file_key] = "F-" + form_key;
        defaults[file_key] = key["fallback"];
      }
    }
    for (const auto& [file_key, text] : connector["fixed"].items()) {
      filled[file_key] = text;
      defaults[file_key] = text;
    }
    auto written = shell::credentials::entry_from_form(id, form);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->dump(), filled.dump());
    // Nothing filled: each key's default.
    auto empty = shell::credentials::entry_from_form(id, Json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->dump(), defaults.dump());
    // And back.
    Json read = shell::credentials::form_from_entry(id, filled);
    if (connector["type_only"].get<bool>()) {
      EXPECT_EQ(read, (Json{{"type", connector["type"]}}));
    } else {
      EXPECT_EQ(read, form);
    }
  }
}

// --- Credentials entry -> Connector ------------------------------------------

std::vector<std::pair<std::string, std::string>> keys_of(const protos::connectors::Connector& connector) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& key : connector.keys()) {
    keys.emplace_back(protos::SourceKeyType_Name(key.key_type()), key.key().value());
  }
  return keys;
}

TEST(CredentialTables, EveryRecordedKindConvertsAsRecorded) {
  for (const auto& branch : golden()["conversion"]) {
    const std::string type = branch["type"];
    SCOPED_TRACE(type);
    OrderedJson full = OrderedJson::object();
    full["type"] = type;
    OrderedJson blank = full;
    std::vector<std::pair<std::string, std::string>> expected_full, expected_blank;
    std::set<std::string> required;
    for (const auto& set : branch["required"]) {
      for (const auto& key : set["keys"]) required.insert(key.get<std::string>());
    }
    for (const auto& key : branch["keys"]) {
      const std::string file = key["file"];
      const std::string value = "Mixed-" + file;
      full[file] = value;
      expected_full.emplace_back(key["key_type"], key["lower"].get<bool>() ? morvane::ascii_lower(value) : value);
      // A required key keeps its text; the others are present but empty.
      std::string blank_value = required.count(file) ? value : "";
      blank[file] = blank_value;
      if (key["presence"] != "WhenText" || !blank_value.empty()) {
        expected_blank.emplace_back(key["key_type"],
                                    key["lower"].get<bool>() ? morvane::ascii_lower(blank_value) : blank_value);
      }
    }
    auto converted = credential_yaml_to_connector_proto("probe", full);
    ASSERT_TRUE(converted.ok()) << converted.error();
    EXPECT_EQ(protos::Source_Name(converted->type()), branch["source"].get<std::string>());
    EXPECT_EQ(keys_of(*converted), expected_full);
    auto converted_blank = credential_yaml_to_connector_proto("probe", blank);
    ASSERT_TRUE(converted_blank.ok()) << converted_blank.error();
    EXPECT_EQ(keys_of(*converted_blank), expected_blank);
    // Each required key missing: the text of the first set that holds it.
    for (const std::string& key : required) {
      OrderedJson missing = full;
      missing.erase(key);
      std::string message;
      for (const auto& set : branch["required"]) {
        const auto& keys = set["keys"];
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          message = set["message"];
          break;
        }
      }
      auto failed = credential_yaml_to_connector_proto("probe", missing);
      ASSERT_FALSE(failed.ok()) << key;
      EXPECT_EQ(failed.error(), message + "probe");
    }
  }
}

TEST(CredentialTables, KindsOutsideTheRecordAreRefused) {
  std::set<std::string> recorded = {"CLOUDWATCH", "EKS", "KUBERNETES"};  // converted by rules of their own
  for (const auto& branch : golden()["conversion"]) recorded.insert(branch["type"].get<std::string>());
  const auto* kinds = protos::Source_descriptor();
  for (int index = 0; index < kinds->value_count(); ++index) {
    const std::string name = kinds->value(index)->name();
    if (recorded.count(name)) continue;
    auto converted = credential_yaml_to_connector_proto("probe", OrderedJson{{"type", name}});
    ASSERT_FALSE(converted.ok()) << name;
    EXPECT_EQ(converted.error(), "Invalid type in credential yaml for connector: probe") << name;
  }
}

// --- Connector -> processor arguments, and the allowed key sets ---------------

//! Per kind: the arguments of a connector with no keys, and for each key type
//! that changes them, the arguments of that key alone with each probe text.
OrderedJson observed_arguments() {
  const std::vector<std::string> probes = {"Mixed , Host", "FALSE", "True"};
  const auto* kinds = protos::Source_descriptor();
  const auto* key_types = protos::SourceKeyType_descriptor();
  OrderedJson observed = OrderedJson::object();
  for (int kind_index = 0; kind_index < kinds->value_count(); ++kind_index) {
    auto kind = static_cast<protos::Source>(kinds->value(kind_index)->number());
    protos::connectors::Connector none;
    auto baseline = generate_credentials_dict(kind, none.keys());
    if (!baseline) continue;
    OrderedJson record = OrderedJson::object();
    record["no keys"] = OrderedJson(*baseline);
    for (int key_index = 0; key_index < key_types->value_count(); ++key_index) {
      OrderedJson outputs = OrderedJson::array();
      bool changed = false;
      for (const std::string& probe : probes) {
        protos::connectors::Connector connector;
        auto* key = connector.add_keys();
        key->set_key_type(static_cast<protos::SourceKeyType>(key_types->value(key_index)->number()));
        key->mutable_key()->set_value(probe);
        auto arguments = generate_credentials_dict(kind, connector.keys());
        changed = changed || *arguments != *baseline;
        outputs.push_back(OrderedJson(*arguments));
      }
      if (changed) record[key_types->value(key_index)->name()] = outputs;
    }
    observed[kinds->value(kind_index)->name()] = record;
  }
  return observed;
}

OrderedJson observed_key_sets() {
  OrderedJson observed = OrderedJson::object();
  for (const auto& [kind, sets] : morvane::toolkit::integrations_connector_type_connector_keys_map()) {
    OrderedJson record = OrderedJson::array();
    for (const auto& set : sets) {
      OrderedJson names = OrderedJson::array();
      for (auto type : set) names.push_back(protos::SourceKeyType_Name(type));
      record.push_back(names);
    }
    observed[protos::Source_Name(kind)] = record;
  }
  return observed;
}

TEST(CredentialTables, ArgumentsAndKeySetsAreAsRecorded) {
  OrderedJson arguments = observed_arguments();
  OrderedJson key_sets = observed_key_sets();
  if (std::getenv("MORVANE_WRITE_GOLDEN") != nullptr) {
    OrderedJson rewritten = golden();
    rewritten["arguments"] = arguments;
    rewritten["key_sets"] = key_sets;
    std::ofstream(kGoldenPath) << rewritten.dump(1) << "\n";
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  // Compared kind by kind, so that a failure names the kind.
  for (const auto& [kind, record] : golden()["arguments"].items()) {
    EXPECT_EQ(arguments.value(kind, OrderedJson()).dump(), record.dump()) << kind;
  }
  EXPECT_EQ(arguments.size(), golden()["arguments"].size());
  for (const auto& [kind, record] : golden()["key_sets"].items()) {
    EXPECT_EQ(key_sets.value(kind, OrderedJson()).dump(), record.dump()) << kind;
  }
  EXPECT_EQ(key_sets.size(), golden()["key_sets"].size());
}

}  // namespace
}  // namespace credential_tables_test
