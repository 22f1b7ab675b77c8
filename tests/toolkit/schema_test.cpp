// The schemas as the descriptors see them: the enumerations' sizes and
// numbers that rows and files store, and the field numbers of the wire form.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "core/protos/base.pb.h"
#include "core/protos/literal.pb.h"
#include "core/protos/playbooks/playbook.pb.h"
#include "core/protos/playbooks/playbook_commons.pb.h"
#include "core/protos/playbooks/source_task_definitions/grafana_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/promql_task.pb.h"
#include "core/protos/ui_definition.pb.h"

namespace schema_test {
namespace {

namespace pb = google::protobuf;
namespace protos = core::protos;

// Each count pins one enumeration's size, so adding or removing a value fails here first. The set
// check then needs every value name across the five enumerations to be distinct: a name used twice
// is inserted once, so names.size() would fall below the summed total.
TEST(ToolkitSchema, EnumerationsHaveTheirSizesAndShareNoValueName) {
  EXPECT_EQ(protos::Source_descriptor()->value_count(), 79);
  EXPECT_EQ(protos::SourceModelType_descriptor()->value_count(), 160);
  EXPECT_EQ(protos::SourceKeyType_descriptor()->value_count(), 149);

  std::set<std::string> names;
  size_t total = 0;
  for (const pb::EnumDescriptor* type :
       {protos::Source_descriptor(), protos::SourceModelType_descriptor(), protos::SourceKeyType_descriptor(),
        protos::LiteralType_descriptor(), protos::FormFieldType_descriptor()}) {
    // Descriptor values are indexed from 0 to value_count() - 1. A name repeated across
    // enumerations collapses in the set while total still counts it.
    for (int index = 0; index < type->value_count(); ++index) names.insert(type->value(index)->name());
    total += static_cast<size_t>(type->value_count());
  }
  EXPECT_EQ(names.size(), total);
}

// Each case ties a number that rows or files store to the name it must still resolve to. Renaming
// or renumbering a value then breaks the case that names it.
TEST(ToolkitSchema, StoredNumbersKeepTheirNames) {
  struct Case {
    const pb::EnumDescriptor* type;
    int number;
    const char* name;
  };
  const Case cases[] = {
      {protos::Source_descriptor(), 6, "CLOUDWATCH"},
      {protos::Source_descriptor(), 44, "GKE"},
      {protos::Source_descriptor(), 78, "METABASE"},
      {protos::SourceModelType_descriptor(), 205, "RDS_INSTANCES"},
      {protos::SourceModelType_descriptor(), 1100, "SSH_SERVER"},
      {protos::SourceModelType_descriptor(), 9001, "VICTORIA_LOGS_FIELD"},
      {protos::SourceKeyType_descriptor(), 21, "GRAFANA_HOST"},
      {protos::SourceKeyType_descriptor(), 153, "GRAFANA_TEAM_HOST"},
      {protos::SourceKeyType_descriptor(), 163, "METABASE_API_KEY"},
  };
  for (const Case& c : cases) {
    // FindValueByNumber returns null for a number that has no value. The ASSERT reports the
    // expected name and ends the test before the null would be dereferenced on the next line.
    const auto* value = c.type->FindValueByNumber(c.number);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_EQ(value->name(), c.name);
  }
  // These numbers lie inside SourceKeyType's range but must stay without a value. Streaming the
  // number identifies which one was filled.
  for (int unassigned : {48, 114, 120, 124, 130}) {
    EXPECT_EQ(protos::SourceKeyType_descriptor()->FindValueByNumber(unassigned), nullptr) << unassigned;
  }
}

TEST(ToolkitSchema, FieldNumbersOfTheWireForm) {
  const pb::Descriptor* task = protos::playbooks::PlaybookTask::descriptor();
  // The oneof named "task" holds the per-source members. ASSERT_NE stops the test here so that
  // field_count() is never called on null.
  const pb::OneofDescriptor* members = task->FindOneofByName("task");
  ASSERT_NE(members, nullptr);
  // The 38 members of the wire form, and the incident services' notes and the
  // Teams message after them.
  EXPECT_EQ(members->field_count(), 42);
  EXPECT_EQ(task->FindFieldByName("pager_duty")->number(), 146);
  EXPECT_EQ(task->FindFieldByName("rootly")->number(), 147);
  EXPECT_EQ(task->FindFieldByName("zenduty")->number(), 148);
  // Walks 101 through 145: a number must have a field exactly when it is outside the set of seven.
  // For example, 121 must resolve and 122 must not. Giving a field one of the seven numbers, or
  // dropping a field, fails with that number.
  for (int number = 101; number <= 145; ++number) {
    bool unassigned = std::set<int>{122, 129, 134, 135, 138, 140, 142}.count(number) > 0;
    EXPECT_EQ(task->FindFieldByNumber(number) == nullptr, unassigned) << number;
  }
  EXPECT_EQ(task->FindFieldByNumber(149)->name(), "ms_teams");
  // grafana_mimir reuses the PromQl message rather than a type of its own. The full name also pins
  // the package.
  EXPECT_EQ(task->FindFieldByName("grafana_mimir")->message_type()->full_name(), "core.protos.playbooks.PromQl");
  EXPECT_EQ(task->FindFieldByName("kubernetes")->message_type()->name(), "Kubectl");
  // Descriptor pointers are compared, so both fields must use the very same message type and not
  // merely two types of the same name.
  EXPECT_EQ(task->FindFieldByName("clickhouse")->message_type(), task->FindFieldByName("postgres")->message_type());

  const pb::Descriptor* grafana = protos::playbooks::Grafana::descriptor();
  // In Grafana, number 2 stays free, the oneof's first member starts at 3, and field 4 is the
  // nested PromQl metric execution type.
  EXPECT_EQ(grafana->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(grafana->FindOneofByName("task")->field(0)->number(), 3);
  EXPECT_EQ(grafana->FindFieldByNumber(4)->message_type(), protos::playbooks::PromQl::PromQlMetricExecution::descriptor());

  const pb::Descriptor* result = protos::playbooks::PlaybookTaskResult::descriptor();
  // PlaybookTaskResult leaves 8 free, and its logs and table fields must share one message type.
  EXPECT_EQ(result->FindFieldByNumber(8), nullptr);
  EXPECT_EQ(result->FindFieldByName("logs")->message_type(), result->FindFieldByName("table")->message_type());

  // Number 0 of InterpreterType must be UNKNOWN_IT.
  EXPECT_EQ(protos::playbooks::InterpreterType_descriptor()->FindValueByNumber(0)->name(), "UNKNOWN_IT");
}

// The schemas register on the first use of any of them, all at once:
// threads that first reach different schemas' descriptors together each get
// theirs whole, and afterwards the generated pool knows every schema file,
// also those whose messages nobody touched.
TEST(ToolkitSchema, EverySchemaFileRegistersOnTheFirstUseOfAnyFromAnyThread) {
  // Each pair is a descriptor accessor and the full name it must return. Calling the accessor
  // inside a thread makes the first use of each schema happen concurrently.
  const std::vector<std::pair<const pb::Descriptor*(*)(), std::string>> first_uses = {
      {&protos::TimeRange::descriptor, "core.protos.TimeRange"},
      {&protos::playbooks::PlaybookTask::descriptor, "core.protos.playbooks.PlaybookTask"},
      {&protos::playbooks::Grafana::descriptor, "core.protos.playbooks.Grafana"},
      {&protos::playbooks::PromQl::descriptor, "core.protos.playbooks.PromQl"},
      {&protos::playbooks::PlaybookTaskResult::descriptor, "core.protos.playbooks.PlaybookTaskResult"},
  };
  // Four threads per accessor, twenty in all. Thread i calls accessor i mod 5 and writes only
  // names[i], so the shared vector needs no lock.
  std::vector<std::string> names(first_uses.size() * 4);
  std::vector<std::thread> threads;
  for (size_t thread_idx = 0; thread_idx < names.size(); ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      const pb::Descriptor* type = first_uses[thread_idx % first_uses.size()].first();
      // Appending whether the type has any fields makes a descriptor seen without its fields give
      // "/0", which fails against the expected "/1".
      names[thread_idx] = type->full_name() + "/" + std::to_string(type->field_count() > 0);
    });
  }
  // Joining every thread before reading names orders all writes before the checks.
  for (auto& thread : threads) thread.join();
  for (size_t thread_idx = 0; thread_idx < names.size(); ++thread_idx) {
    EXPECT_EQ(names[thread_idx], first_uses[thread_idx % first_uses.size()].second + "/1");
  }

  const std::filesystem::path root = MORVANE_SCHEMA_ROOT;
  size_t files = 0;
  // Each .proto file found under root/core/protos must be known to the generated pool by its path
  // relative to root, even when no test touched its messages.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "core" / "protos")) {
    if (entry.path().extension() != ".proto") continue;
    ++files;
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    EXPECT_NE(pb::DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }
  // A wrong or empty root would find no files and let the loop pass with nothing checked. The
  // lower bound turns that into a failure.
  EXPECT_GT(files, 40u);
}

}  // namespace
}  // namespace schema_test
