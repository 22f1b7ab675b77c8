// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
// Then this file's own header.
#include "families/sql/tools/postgresql_tools.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/errors.h"
#include "families/sql/postgres_source_manager.h"
#include "families/sql/tools/postgresql_read_rules.h"
#include "families/sql/tools/postgresql_uses.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::PostgresSourceManager;
using toolkit::ToolkitError;
using SqlDataFetch = toolkit::sql::SqlDataFetch;

constexpr int64_t kDefaultTimeoutSeconds = 30;
constexpr int64_t kMaxTimeoutSeconds = 600;
constexpr std::array<std::string_view, 6> kReadOnlyWords = {"SELECT", "WITH", "SHOW", "EXPLAIN", "VALUES", "TABLE"};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The position after leading blanks and comments, or npos for an unclosed
// block comment. Block comments nest, as the server reads them.
size_t skip_blanks_and_comments(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
    } else if (text.substr(at, 2) == "--") {
      const size_t end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(at, 2) == "/*") {
      int depth = 0;
      do {
        if (at + 1 >= text.size()) return std::string_view::npos;
        if (text.substr(at, 2) == "/*") {
          ++depth;
          at += 2;
        } else if (text.substr(at, 2) == "*/") {
          --depth;
          at += 2;
        } else {
          ++at;
        }
      } while (depth > 0);
    } else {
      break;
    }
  }
  return at;
}

}  // namespace

bool is_read_only_query(std::string_view query) {
  const size_t start = skip_blanks_and_comments(query);
  if (start == std::string_view::npos || start >= query.size()) return false;
  size_t end = start;
  while (end < query.size() && is_word_char(query[end])) ++end;
  std::string word(query.substr(start, end - start));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view allowed : kReadOnlyWords) {
    if (word == allowed) return true;
  }
  return false;
}

OrderedJson execute_postgresql_sql_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto query = text_arg(args, "query");
  const OrderedJson failure_echo = {{"query", query ? OrderedJson(*query) : OrderedJson(nullptr)}};
  if (!query) return tool_failure("query is required", failure_echo);
  std::optional<bool> read_only_arg;
  try {
    read_only_arg = ToolArgs(args).flag("read_only");
  } catch (const ToolArgError&) {
    return tool_failure("read_only must be true or false", failure_echo);
  }
  const bool read_only = read_only_arg.value_or(true);
  if (read_only && !is_read_only_query(*query)) {
    return tool_failure(
        "Only read-only queries are allowed when read_only=True. Set read_only=False for write operations.",
        failure_echo);
  }
  // The answer is built in the worker's ordered JSON by the source manager;
  // the guard's own answer serves on failure only.
  std::optional<OrderedJson> answer;
  std::optional<std::string> needs_approval;
  FamilyJson failed = run_guarded("Error executing PostgreSQL query: ", failure_echo, [&] {
    // The model may name another database of the same server.
    auto database = text_arg(args, "database");
    if (!database) {
      database = toolkit::connector_key_text(connection.connector, core::protos::POSTGRES_DATABASE);
      if (database->empty()) throw ToolkitError("Task execution Failed:: No Postgres database found");
    }
    const int64_t timeout =
        ToolArgs(args).whole<int64_t>("timeout_seconds", 1, kMaxTimeoutSeconds, kDefaultTimeoutSeconds,
                                      ToolArgWording::positive);
    toolkit::Connector connector = connection.connector;
    toolkit::set_connector_key(connector, core::protos::POSTGRES_DATABASE, *database);

    SqlDataFetch task;
    task.set_type(SqlDataFetch::SQL_QUERY);
    task.mutable_sql_query()->mutable_query()->set_value(*query);
    task.mutable_sql_query()->mutable_database()->set_value(*database);
    task.mutable_sql_query()->mutable_timeout()->set_value(timeout);
    // A known read runs without the user's approval when the server's
    // record of what it uses holds nothing but the server's own code on the
    // tables (postgresql_uses.h). Any other read_only statement was asked
    // for and runs as approved.
    std::optional<toolkit::PostgresDBProcessor::QueryOptions::UseCheck> use_check;
    const std::string cleaned = toolkit::sql::clean_query(*query);
    if (read_only && is_known_read_query(*query)) {
      if (const auto statement = judged_statement(cleaned)) {
        use_check.emplace();
        const LiteralNames literals = names_beside_literals(*statement);
        if (literals.literals && literals.unreadable) {
          needs_approval =
              "it writes a name or a string with characters given by their codes (Unicode or other escapes) "
              "beside a literal, whose type could not be told before the server analyses it";
          return FamilyJson();
        }
        // A type written with a modifier and found through the search path
        // is screened by its own name, as a literal's type is.
        if (literals.literals || !literals.searched_types.empty()) {
          use_check->screen_start = std::string(literal_types_start_query());
          use_check->screen = std::string(literal_types_query());
          use_check->screen_names = names_parameter(literals.literals ? literals.names : literals.searched_types);
          use_check->screens_modified_types = !literals.literals;
        }
        use_check->statement = std::string(*statement);
        use_check->define = [statement = std::string(*statement)](const std::vector<std::uint32_t>& column_types) {
          return judged_view_statement(statement, column_types);
        };
        use_check->lock = std::string(lock_judged_view_statement());
        use_check->uses = std::string(uses_query());
        use_check->max_uses_bytes = kMaxUsesBytes;
        use_check->judge = [](std::string_view answer) {
          UsesJudgement judged = judge_uses(answer);
          return toolkit::PostgresDBProcessor::QueryOptions::UseCheck::Judgement{
              std::move(judged.refusal), judged.may_bound_temp_files, std::move(judged.look),
              std::move(judged.looked)};
        };
        // An EXPLAIN explains the judged view; anything else is its rows.
        const std::string_view explain = std::string_view(cleaned).substr(0, cleaned.size() - statement->size());
        use_check->run = judged_read_statement(explain);
        use_check->through_cursor = explain.empty();
        use_check->plans_and_runs_at_once = explain_runs_it(cleaned);
        // Where nothing can be defined (a standby, a role without TEMP), the
        // server's printed analysis of it is judged instead: the cursor
        // reads the statement itself, an EXPLAIN explains the prepared one.
        using Printed = toolkit::PostgresDBProcessor::QueryOptions::UseCheck::Printed;
        Printed& printed = use_check->printed.emplace();
        printed.print = std::string(print_analysis_statement());
        printed.stop = std::string(stop_printing_analysis_statement());
        printed.message = std::string(kPrintedTreeMessage);
        printed.read = [](std::string_view text) {
          PrintedTree tree = read_printed_tree(text);
          Printed::Reading reading;
          reading.refusal = std::move(tree.refusal);
          if (reading.refusal) return reading;
          for (const auto& [catalog, number] : tree.objects) reading.objects += catalog + ":" + number + " ";
          reading.uses = std::string(printed_uses_query());
          reading.uses_parameters = printed_uses_parameters(tree);
          return reading;
        };
        printed.run = explain.empty() ? std::string(*statement)
                                      : std::string(explain) + "EXECUTE " + toolkit::kPrintedStatementName;
      }
    }
    OrderedJson data;
    try {
      data = PostgresSourceManager().run_sql_query_json(task, &connector, read_only, std::move(use_check));
    } catch (const toolkit::sql::NeedsApproval& reason) {
      needs_approval = reason.what();
      return FamilyJson();
    }
    answer = OrderedJson(tool_success(nullptr, {{"query", *query}, {"database", *database}}));
    (*answer)["data"] = std::move(data);
    return FamilyJson();
  });
  if (answer) return std::move(*answer);
  if (needs_approval) {
    OrderedJson refused = tool_failure(
        "This statement needs the user's approval: " + *needs_approval +
            ", which is not a known read, so it was not run. To run it, call again with read_only=false: the "
            "user is asked first.",
        failure_echo);
    refused["needs_approval"] = true;
    return refused;
  }
  return failed;
}

FamilyToolRegistry postgresql_tool_registry() {
  return {
      {"postgresql.sql_query", execute_postgresql_sql_query},
  };
}

}  // namespace morvane::worker::tools
