#include "families/sql/clickhouse_db_processor.h"

#include <algorithm>
#include <utility>

#include "common/http/client.h"
#include "common/http/url.h"
#include "common/text.h"
#include "core/framework/store_text.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

const std::vector<std::string> kSystemDatabases = {"system", "INFORMATION_SCHEMA", "information_schema"};

}  // namespace

std::string clickhouse_identifier(std::string_view name) {
  std::string quoted = "`";
  for (const char c : name) {
    if (c == '`') {
      quoted += "``";
    } else if (c == '\\') {
      quoted += "\\\\";
    } else {
      quoted += c;
    }
  }
  return quoted + "`";
}

ClickhouseDBProcessor::ClickhouseDBProcessor(std::string interface, std::string host, std::string port,
                                             std::string user, std::string password,
                                             std::optional<std::string> database)
    : host_(std::move(host)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)) {
  const std::string chosen = interface.empty() ? "http" : interface;
  if (chosen != "http" && chosen != "https") {
    throw ToolkitError("Clickhouse interface '" + cut_for_log(chosen, 40) +
                       "' is not supported; the supported interfaces are http and https");
  }
  scheme_ = chosen;
  if (port_.empty() || port_.size() > 5 ||
      !std::all_of(port_.begin(), port_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ToolkitError("Clickhouse port must be a number");
  }
}

std::string ClickhouseDBProcessor::scrub(std::string text) const { return hide_secrets(std::move(text), {password_}); }

sql::QueryResult ClickhouseDBProcessor::get_query_result(const std::string& query, int64_t timeout_seconds) {
  const int64_t timeout = timeout_seconds > 0 ? timeout_seconds : sql::kDefaultTimeoutSeconds;
  auto base = http::Url::parse(scheme_ + "://" + host_ + ":" + port_ + "/");
  if (!base) throw ToolkitError("Clickhouse address: " + base.error());
  http::Url url = std::move(*base);
  if (database_ && !database_->empty()) url.query("database", *database_);
  url.query("max_execution_time", std::to_string(timeout));
  // One row a line, an object of the row's columns in their order: rows are
  // read as they come and the reading stops at the result's bound, so no
  // whole answer is held.
  http::Request request = http::Request::post(
      std::move(url), http::Body::raw("text/plain; charset=utf-8", query + "\nFORMAT JSONEachRow"));
  request.headers = {{"X-ClickHouse-User", user_}, {"X-ClickHouse-Key", password_}};
  request.total_timeout = std::chrono::seconds(timeout) + kTransferMargin;
  request.idle_timeout = std::chrono::seconds(timeout) + kTransferMargin;
  sql::QueryResult result;
  std::string line;
  bool named = false;
  std::optional<std::string> bad_answer;
  // One line of the answer, a row; the first also names the columns. False
  // stops the reading.
  auto take_line = [&](std::string_view text) -> bool {
    if (trim(text).empty()) return true;
    const OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      bad_answer = "Clickhouse answer is not JSONEachRow";
      return false;
    }
    if (!named) {
      for (const auto& [name, value] : parsed.items()) result.columns.push_back(name);
      named = true;
    }
    std::vector<std::optional<std::string>> values;
    values.reserve(parsed.size());
    for (const auto& [name, value] : parsed.items()) {
      values.push_back(value.is_null() ? std::nullopt : std::optional<std::string>(store_value_text(Json(value))));
    }
    return result.add_row(std::move(values));
  };
  const auto response = http::stream(request, [&](std::string_view chunk) {
    size_t from = 0;
    for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', from)) {
      line.append(chunk.substr(from, end - from));
      from = end + 1;
      const bool more = take_line(line);
      line.clear();
      if (!more) return false;
    }
    line.append(chunk.substr(from));
    // One line alone past the bound cannot fit in it.
    if (line.size() > result.byte_cap) {
      result.truncated = true;
      return false;
    }
    return true;
  });
  if (bad_answer) throw ToolkitError(*bad_answer);
  if (result.truncated) return result;
  if (!response) {
    if (response.error().kind == http::ErrorKind::timeout || response.error().kind == http::ErrorKind::idle) {
      throw sql::QueryTimeout("execute_sql_query", timeout);
    }
    throw ToolkitError(scrub(response.error().text));
  }
  if (!response->success()) {
    // The server's cause in its own words, without the password.
    http::Response told = *response;
    told.body = scrub(std::string(trim(response->body)));
    // Code 159: the server's own time limit.
    if (told.body.rfind("Code: 159,", 0) == 0) throw sql::QueryTimeout(cut_for_log(told.body, http::kMaxQuotedAnswer));
    throw ToolkitError(vendor_failure_text("Clickhouse", told));
  }
  if (!line.empty() && !take_line(line) && bad_answer) throw ToolkitError(*bad_answer);
  return result;
}

bool ClickhouseDBProcessor::test_connection() {
  get_query_result("SELECT 1");
  return true;
}

std::vector<std::string> ClickhouseDBProcessor::fetch_databases() {
  std::vector<std::string> names;
  for (const auto& row : get_query_result("SHOW DATABASES").rows) {
    if (row.empty()) continue;
    const std::string name = row[0].value_or("");
    if (std::find(kSystemDatabases.begin(), kSystemDatabases.end(), name) == kSystemDatabases.end()) {
      names.push_back(name);
    }
  }
  return names;
}

std::map<std::string, std::vector<std::string>> ClickhouseDBProcessor::fetch_tables(
    const std::vector<std::string>& databases) {
  std::map<std::string, std::vector<std::string>> tables;
  for (const auto& database : databases) {
    auto& names = tables[database];
    for (const auto& row : get_query_result("SHOW TABLES FROM " + clickhouse_identifier(database)).rows) {
      if (!row.empty()) names.push_back(row[0].value_or(""));
    }
  }
  return tables;
}

std::map<std::string, std::map<std::string, std::vector<Json>>> ClickhouseDBProcessor::fetch_table_details(
    const std::map<std::string, std::vector<std::string>>& tables) {
  std::map<std::string, std::map<std::string, std::vector<Json>>> details;
  for (const auto& [database, names] : tables) {
    for (const auto& table : names) {
      const auto answer = get_query_result("DESCRIBE TABLE " + clickhouse_identifier(database) + "." +
                                           clickhouse_identifier(table));
      auto& columns = details[database][table];
      for (const auto& row : answer.rows) {
        Json column = Json::object();
        for (size_t i = 0; i < row.size() && i < answer.columns.size(); ++i) {
          column[answer.columns[i]] = row[i].value_or("");
        }
        columns.push_back(std::move(column));
      }
    }
  }
  return details;
}

}  // namespace morvane::toolkit
