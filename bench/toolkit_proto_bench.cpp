// Time of proto_to_dict and proto_to_json on a task result holding a table of
// many rows (the largest result a SQL or log query returns), and of parsing
// the JSON form back.
//
//   toolkit_proto_bench [rows, default 10000] [rounds, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/protos/playbooks/playbook_commons.pb.h"
#include "core/utils/proto_utils.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace playbooks = core::protos::playbooks;

// Returns fractional milliseconds on the steady clock, so sub-millisecond conversions still
// register.
double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Builds a table whose cells vary by row. Row 26, for example, gives id "26", name "checkout-26"
// (26 % 97), status "error" (26 % 13 == 0) and latency "26.5". Every row has the same five text
// columns.
playbooks::PlaybookTaskResult table_result(int rows) {
  playbooks::PlaybookTaskResult result;
  result.set_type(playbooks::TABLE);
  result.set_source(core::protos::POSTGRES);
  auto* table = result.mutable_table();
  table->mutable_raw_query()->set_value("select id, name, status, created_at, latency_ms from requests");
  table->mutable_total_count()->set_value(static_cast<uint64_t>(rows));
  const char* names[] = {"id", "name", "status", "created_at", "latency_ms"};
  for (int row = 0; row < rows; ++row) {
    auto* columns = table->add_rows();
    const std::string values[] = {std::to_string(row), "checkout-" + std::to_string(row % 97),
                                  row % 13 == 0 ? "error" : "ok", "2026-12-13T10:00:00Z",
                                  std::to_string(row % 1000) + ".5"};
    for (int column = 0; column < 5; ++column) {
      auto* cell = columns->add_columns();
      cell->mutable_name()->set_value(names[column]);
      cell->mutable_type()->set_value("text");
      cell->mutable_value()->set_value(values[column]);
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for non-numeric arguments; the clamps below raise rows and rounds to at least 1.
  int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (rows < 1) rows = 1;
  if (rounds < 1) rounds = 1;
  // The message is built once, outside the timed loop, so only the three conversions are measured.
  const auto result = table_result(rows);

  std::vector<double> to_dict, to_json, parse;
  size_t json_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    morvane::Json dict = morvane::toolkit::proto_to_dict(&result);
    to_dict.push_back(millis_since(start));

    start = Clock::now();
    std::string text = morvane::toolkit::proto_to_json(&result);
    to_json.push_back(millis_since(start));
    // The size reported is the last round's JSON text.
    json_bytes = text.size();

    start = Clock::now();
    auto parsed = morvane::toolkit::json_to_proto_as<playbooks::PlaybookTaskResult>(text);
    parse.push_back(millis_since(start));
    // A parse that loses rows ends the run with status 1 before any timing is printed.
    if (parsed.table().rows_size() != rows) return 1;
  }
  std::printf("table of %d rows x 5 columns, JSON form %.1f MB, median of %d rounds:\n", rows,
              static_cast<double>(json_bytes) / 1e6, rounds);
  // With 5 rounds, percentile 50 picks index 0.5 × 4 + 0.5 = 2.5, truncated to 2, the true median.
  // With 4 rounds it picks index 2, the upper of the two middle values.
  std::printf("  proto_to_dict %.1f ms, proto_to_json %.1f ms, json_to_proto %.1f ms\n", percentile(to_dict, 50),
              percentile(to_json, 50), percentile(parse, 50));
  return 0;
}
