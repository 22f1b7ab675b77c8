// One tool call value: built once from the model's stream item, judged by
// the approval gate and run by the executor as the same parsed arguments.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/utils/credential_utils.h"
#include "tests/tools/approval_table.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/tool_call.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace tool_call_test {
namespace {

OrderedJson stream_item(std::string_view id, std::string_view name, const OrderedJson& arguments) {
  return OrderedJson{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// The executor over the worker's catalog, every connector and command tool
// replaced by a spy that keeps the arguments object it was handed.
class SpyExecutor {
 public:
  SpyExecutor() {
    ToolCatalog catalog = tool_catalog();
    for (auto& family : catalog.families) {
      for (auto& entry : family.registry) {
        entry.function = [this, name = entry.name](const toolkit::FamilyConnection&, const OrderedJson& args) {
          seen_.push_back({name, args, &args});
          return OrderedJson{{"success", true}};
        };
      }
    }
    for (auto& entry : catalog.cli_tools) {
      entry.function = [this, name = entry.name](const OrderedJson& args) {
        seen_.push_back({name, args, &args});
        return OrderedJson{{"success", true}};
      };
      if (entry.call_function) {
        entry.call_function = [this, name = entry.name](const ToolCall& call) {
          seen_.push_back({name, *call.arguments, &*call.arguments});
          return OrderedJson{{"success", true}};
        };
      }
    }
    executor_.emplace(std::move(catalog), [](auto, auto, const auto&) { return OrderedJson::object(); });
  }

  struct Seen {
    std::string tool;
    OrderedJson args;
    const OrderedJson* address;
  };
  OrderedJson run(const ToolCall& call, const OrderedJson& credentials) { return executor_->execute(call, credentials); }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  std::vector<Seen> seen_;
  std::optional<ToolExecutor> executor_;
};

// Every row of the approval table, as the model would stream it, plus the
// rows where judging the text and running the parsed value used to part:
// empty text is no arguments for both.
TEST(ToolCall, TheGateAndTheExecutorTakeTheSameParsedArguments) {
  std::vector<ApprovalCase> cases = approval_table();
  cases.push_back({"postgresql_sql_query", OrderedJson(""), false});
  cases.push_back({"postgresql_sql_query", OrderedJson("{\"query\": \"DELETE FROM t\", \"read_only\": false}"), true});
  cases.push_back({"postgresql.sql_query", OrderedJson("[1]"), true});
  cases.push_back({"bash_execute_command", OrderedJson(""), true});
  const OrderedJson credentials = {{"grafana", {{"host", "http://g"}, {"apiKey", "k"}}},
                            {"postgres", {{"host", "h"}, {"user", "u"}, {"password", "p"}, {"database", "d"}}}};

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const std::string text = c.args.is_string() ? c.args.get<std::string>() : c.args.dump();
    const ToolCall call = ToolCall::from_stream(stream_item("call-1", c.tool, text));
    EXPECT_EQ(call.arguments_text, text);
    EXPECT_EQ(requires_approval(call), c.expected);

    SpyExecutor executor;
    const OrderedJson result = executor.run(call, credentials);
    if (!call.arguments) {
      // Never run: the agent answers such a call itself, the executor refuses it.
      EXPECT_EQ(result["error"], "Tool arguments must be a JSON object");
      EXPECT_TRUE(executor.seen().empty());
      continue;
    }
    if (std::string(c.tool) == "no_such_tool") {
      EXPECT_EQ(result["success"], false);
      EXPECT_TRUE(executor.seen().empty());
      continue;
    }
    ASSERT_EQ(executor.seen().size(), 1u) << result.dump();
    EXPECT_EQ(executor.seen()[0].tool, call.registry_name);
    // Every tool, a family's too (its stored keys travel in its Connector),
    // is handed the very object the gate judged.
    EXPECT_EQ(executor.seen()[0].address, &*call.arguments);
    EXPECT_EQ(executor.seen()[0].args, *call.arguments);
  }
}

TEST(ToolCall, ReadsTheStreamItemAndTheStoredEntryAlike) {
  const ToolCall streamed =
      ToolCall::from_stream(stream_item("c7", "execute_aws_cli_script", "{\"command\": \"s3 ls\"}"));
  const ToolCall stored = ToolCall::from_record(
      {{"tool_call_id", "c7"}, {"tool_name", "execute_aws_cli_script"}, {"tool_args", "{\"command\": \"s3 ls\"}"}});
  for (const ToolCall* call : {&streamed, &stored}) {
    EXPECT_EQ(call->id, "c7");
    EXPECT_EQ(call->model_name, "execute_aws_cli_script");
    EXPECT_EQ(call->name, "aws_cli.execute_script");
    EXPECT_EQ(call->registry_name, "aws_cli.execute_script");
    EXPECT_EQ(call->arguments, OrderedJson({{"command", "s3 ls"}}));
  }

  // Names: the fixed table first, then the family prefixes.
  EXPECT_EQ(ToolCall::from_stream(stream_item("c", "search_resources", "")).registry_name, "search.search_resources");
  EXPECT_EQ(ToolCall::from_stream(stream_item("c", "datadog_spans", "")).name, "datadog_spans");
  EXPECT_EQ(ToolCall::from_stream(stream_item("c", "datadog_spans", "")).registry_name, "datadog.spans");

  struct Case {
    OrderedJson item;
    std::string id;
    std::string text;
    std::optional<OrderedJson> arguments;
  };
  const std::vector<Case> cases = {
      {stream_item("c", "t", ""), "c", "", OrderedJson::object()},
      {stream_item("c", "t", " {\"a\": 1} "), "c", " {\"a\": 1} ", OrderedJson{{"a", 1}}},
      {stream_item("c", "t", "{not json"), "c", "{not json", std::nullopt},
      {stream_item("c", "t", "[1, 2]"), "c", "[1, 2]", std::nullopt},
      {stream_item("c", "t", "null"), "c", "null", std::nullopt},
      // Arguments given as a value are taken as their JSON text.
      {stream_item("c", "t", OrderedJson{{"a", 1}}), "c", "{\"a\": 1}", OrderedJson{{"a", 1}}},
      {OrderedJson{{"id", 7}, {"function", {{"name", "t"}}}}, "7", "", OrderedJson::object()},
      {OrderedJson{{"type", "function"}}, "", "", OrderedJson::object()},
  };
  for (const auto& c : cases) {
    const ToolCall call = ToolCall::from_stream(c.item);
    EXPECT_EQ(call.id, c.id) << c.item.dump();
    EXPECT_EQ(call.arguments_text, c.text) << c.item.dump();
    EXPECT_EQ(call.arguments, c.arguments) << c.item.dump();
  }
}

// The gate once also tried the model's name normalized without the fixed
// table. That spelling can never name another tool than the resolved one:
// for every row it resolves alike or names no tool of any registry.
TEST(ToolCall, OneResolverCoversBothSpellingsTheGateTried) {
  const ToolCatalog& catalog = tool_catalog();
  auto held = [&catalog](const std::string& name) {
    for (const auto& family : catalog.families) {
      if (find_tool(family.registry, name) != nullptr) return true;
    }
    return find_tool(catalog.cli_tools, name) != nullptr || find_tool(catalog.search_tools, name) != nullptr;
  };
  for (const auto& row : kModelToolNames) {
    const std::string direct = normalize_tool_name(row.model_name);
    const ResolvedToolName resolved = resolve_tool_name(row.model_name);
    EXPECT_EQ(resolved.registry_name, row.registry_name);
    EXPECT_TRUE(direct == resolved.registry_name || !held(direct)) << row.model_name;
  }
}


// Characters that can hide or reorder what the approval card shows: any
// of them, in any key or text value at any depth, refuses the call before
// it is judged; every other character passes. Each tool alike, however the
// call arrives (stream item, stored entry, value).
TEST(ToolCall, HiddenCharactersRefuseTheCallBeforeTheGate) {
  struct Hidden {
    const char* what;
    std::string text;
    uint32_t code_point;
  };
  const std::vector<Hidden> hidden = {
      {"NUL", std::string("a\0b", 3), 0x00},
      {"BEL", "a\x07" "b", 0x07},
      {"ESC", "a\x1b[31mb", 0x1B},
      {"CR", "a\rb", 0x0D},
      {"DEL", "a\x7F" "b", 0x7F},
      {"C1 first", "a\xC2\x80" "b", 0x80},
      {"C1 NEL", "a\xC2\x85" "b", 0x85},
      {"C1 last", "a\xC2\x9F" "b", 0x9F},
      {"ALM", "a\xD8\x9C" "b", 0x061C},
      {"LRM", "a\xE2\x80\x8E" "b", 0x200E},
      {"RLM", "a\xE2\x80\x8F" "b", 0x200F},
      {"LRE", "a\xE2\x80\xAA" "b", 0x202A},
      {"RLO", "a\xE2\x80\xAE" "b", 0x202E},
      {"PDF", "a\xE2\x80\xAC" "b", 0x202C},
      {"LRI", "a\xE2\x81\xA6" "b", 0x2066},
      {"PDI", "a\xE2\x81\xA9" "b", 0x2069},
  };
  const std::vector<std::pair<const char*, std::string>> shown = {
      {"tab and line feed", "a\tb\nc"},
      {"accents", "caf\xC3\xA9 na\xC3\xAFve"},
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"emoji with joiner", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      {"no-break space", "a\xC2\xA0" "b"},
      {"next to C1", "\xC2\xA0\xC3\x80"},
      {"next to the isolates", "\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\xAF"},
      {"line separator", "a\xE2\x80\xA8" "b"},
  };
  const std::vector<const char*> tools = {"kubectl_execute_local", "bash_execute_command", "execute_aws_cli_script",
                                          "grafana_promql_query", "search_resources"};

  for (const auto& c : hidden) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hidden_character(c.text), c.code_point);
    const std::vector<std::pair<OrderedJson, std::string>> placements = {
        {OrderedJson{{"command", "get pods " + c.text}}, "(in command)"},
        {OrderedJson{{"command", "get pods"}, {"filters", {{"labels", {"ok", c.text}}}}}, "(in filters.labels[1])"},
        {OrderedJson{{"command", "get pods"}, {c.text, 1}}, "(in a key)"},
        {OrderedJson{{"command", "get pods"}, {"deep", {{{c.text, true}}}}}, "(in a key of deep[0])"},
    };
    for (const auto& [arguments, where] : placements) {
      for (const char* tool : tools) {
        const ToolCall call = ToolCall::from_stream(stream_item("call-1", tool, arguments.dump()));
        ASSERT_TRUE(call.refusal.has_value()) << tool << " " << arguments.dump();
        EXPECT_FALSE(call.arguments.has_value());
        EXPECT_NE(call.refusal->find(fmt::format("U+{:04X} {}", c.code_point, where)), std::string::npos)
            << *call.refusal;
        EXPECT_EQ(call.refusal->find_first_of(std::string("\x1b\x7f\r", 3)), std::string::npos);

        SpyExecutor executor;
        const OrderedJson result = executor.run(call, OrderedJson{{"grafana", {{"host", "http://g"}, {"apiKey", "k"}}}});
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["error"], *call.refusal);
        EXPECT_TRUE(executor.seen().empty()) << tool;
      }
      // A stored entry and a value are checked alike.
      const ToolCall stored = ToolCall::from_record(
          OrderedJson{{"tool_call_id", "c"}, {"tool_name", "kubectl_execute_local"}, {"tool_args", arguments.dump()}});
      EXPECT_TRUE(stored.refusal.has_value());
      EXPECT_TRUE(ToolCall::named("kubectl.execute_local", arguments).refusal.has_value());
    }
  }

  for (const auto& [what, text] : shown) {
    SCOPED_TRACE(what);
    EXPECT_EQ(hidden_character(text), std::nullopt);
    const OrderedJson arguments = {{"command", "get pods"}, {"note", text}, {text, {text}}};
    const ToolCall call = ToolCall::from_stream(stream_item("call-1", "kubectl_execute_local", arguments.dump()));
    EXPECT_FALSE(call.refusal.has_value());
    ASSERT_TRUE(call.arguments.has_value());
    EXPECT_EQ(*call.arguments, arguments);
  }
}

}  // namespace
}  // namespace tool_call_test
}  // namespace morvane::worker::tools
