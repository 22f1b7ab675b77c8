// The worker's resident memory around one large answer. Debian's PostgreSQL,
// started for the run, answers a query of many rows (100,000 by default) to
// the agent's PostgreSQL tool, which the loopback fake provider of the tests
// asks for; then one page of history is read. The worker's VmRSS is taken
// idle (once started, and after a first short run, which loads what every
// run uses), right after the large run, exactly 5 s after it, and 5 s after
// the history page. The bench fails (status 1) when the worker holds more
// than 50 MB above its started idle 5 s after the run or after the page.
//
// With "loki" first, a Grafana data source answers the agent's Loki tool with
// a log answer of MB megabytes (45 by default) instead, CALLS times in one
// model answer (1 by default); with "kubectl", the tests' fake kubectl, first
// on the worker's PATH, prints MB megabytes to the agent's kubectl tool. The
// bench prints the worker's peak resident memory during that run (VmHWM,
// reset after the short run) above what it held before, against one
// answer's size, and whether one call's peak stays within three times the
// answer (the aim; it reports and does not fail). Then a next question in
// the same investigation: its peak, and how long after the question (and
// after the worker read the stored conversation) its first model request
// reaches the provider. With WORKER_MEMORY_BENCH_TRACE set, the worker's log
// lines of the next question follow, each with its time and the most
// memory held above the start since the line before.
//
// With "items", each family that lists items answers its agent tool with
// one page of COUNT items (10^6 by default) from a fake of its vendor; the
// bench prints each run's peak above what the worker held before it beside
// the answer's size, and fails (status 1) when one passes three times it.
// FAMILY words ("datadog", "elasticsearch") run only those. A family that no
// agent tool reaches runs its task instead: in the bench's own process
// (PostHog's HogQL, New Relic's NRQL), or in a child of the bench
// (Coralogix's alert definitions, Render's logs); one at a fixed host
// (Render) needs a development build for its test hooks.
//
//   worker_memory_bench [rows]
//   worker_memory_bench loki|kubectl [MB] [CALLS]
//   worker_memory_bench items [COUNT] [FAMILY...]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "core/utils/credential_utils.h"
#include "families/coralogix/coralogix_source_manager.h"
#include "families/render/render_source_manager.h"
#include "process_cost.h"
#include "tests/agent/fake_provider_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/bridge_process.h"
#include "worker/json_encoding.h"
#include "worker/tools/families/family_adapter.h"
#include "families/new_relic/new_relic_source_manager.h"
#include "families/posthog/posthog_source_manager.h"

namespace {

using morvane::worker::OrderedJson;

constexpr double kAllowedAboveIdleMb = 50;
// The aim for the peak of a run of one answer above its start, in answers' sizes.
constexpr double kAllowedPeakRatio = 3;

class Worker {
 public:
  Worker(const std::filesystem::path& dir, const std::map<std::string, std::optional<std::string>>& env)
      : process_(MORVANE_BRIDGE_PATH, dir, env) {}

  pid_t pid() const { return process_.pid(); }
  std::vector<std::string> log_lines() { return process_.stderr_lines(); }

  //! Sends a request and waits for its reply (at most 10 minutes).
  OrderedJson call(const std::string& method, const OrderedJson& params) {
    const int id = ++next_id_;
    OrderedJson request = {{"id", id}, {"method", method}, {"params", params}};
    process_.send(request.dump() + "\n");
    for (int attempt = 0; attempt < 600; ++attempt) {
      const auto lines = process_.stdout_lines();
      for (const auto& line : lines) {
        OrderedJson message = morvane::parse_json_or_discarded<OrderedJson>(line);
        if (message.is_object() && message.value("id", OrderedJson()) == id) return message;
      }
      process_.wait_for_lines(lines.size() + 1, std::chrono::seconds(1));
    }
    throw std::runtime_error("no reply to " + method);
  }

 private:
  morvane::worker::testing::BridgeProcess process_;
  int next_id_ = 0;
};

//! A model answer calling `tool` with `args` `calls` times (ids id_0, id_1,
//! ... when more than once).
OrderedJson tool_call(const std::string& id, const std::string& tool, const OrderedJson& args, int calls = 1) {
  OrderedJson list = OrderedJson::array();
  for (int call = 0; call < calls; ++call) {
    list.push_back({{"id", calls == 1 ? id : id + "_" + std::to_string(call)}, {"name", tool},
                    {"arguments", {args.dump()}}});
  }
  return {{"kind", "openai_stream"}, {"tool_calls", std::move(list)}};
}

//! The worker's environment: its data under `dir`, its credentials in
//! dir/credentials.yaml, `provider` as its model provider.
std::map<std::string, std::optional<std::string>> worker_env(
    const std::filesystem::path& dir, const morvane::worker::testing::FakeProviderProcess& provider) {
  std::filesystem::create_directories(dir / "xdg");
  return {{"XDG_DATA_HOME", (dir / "xdg").string()},
          {"MORVANE_CREDENTIALS", (dir / "credentials.yaml").string()},
          {"MORVANE_OPENAI_BASE_URL", provider.url("/v1")}};
}

OrderedJson text(const std::string& words) { return {{"kind", "openai_stream"}, {"text", {words}}}; }

OrderedJson run_params(const std::string& message) {
  return {{"message", message}, {"investigation_id", nullptr}, {"api_key", "bench-key"}, {"provider", "openai"},
          {"model", "gpt-4.1"}};
}

//! The size of the run's tool result the stream announced, in bytes.
size_t tool_result_bytes(const OrderedJson& reply) {
  size_t bytes = 0;
  for (const auto& chunk : reply["result"]["chunks"]) {
    const std::string& frame = chunk.get_ref<const std::string&>();
    if (frame.find("response.tool_output.chunk") != std::string::npos) {
      const OrderedJson event = morvane::parse_json_or_discarded<OrderedJson>(frame.substr(6));
      if (event.is_object()) bytes = event.value("size", event.value("chunk", std::string()).size());
    }
  }
  return bytes;
}

//! The investigation a run's stream named.
std::string investigation_of(const OrderedJson& reply) {
  for (const auto& chunk : reply["result"]["chunks"]) {
    const std::string& frame = chunk.get_ref<const std::string&>();
    const OrderedJson event = morvane::parse_json_or_discarded<OrderedJson>(frame.substr(6));
    if (event.is_object() && event.value("type", "") == "investigation.started") return event.value("investigation_id", "");
  }
  throw std::runtime_error("the run named no investigation");
}

//! A Grafana /api/ds/query answer of Loki log lines, of about `bytes` bytes.
std::string loki_answer(size_t bytes) {
  std::string labels, times, lines, nanos, ids;
  size_t count = 0;
  for (size_t made = 0; made < bytes; ++count) {
    const std::string n = std::to_string(count);
    const std::string time = std::to_string(1768471260000 + count);
    const std::string label = std::string(count ? "," : "") + R"({"app":"checkout","pod":"checkout-)" +
                              std::to_string(count % 7) + R"(","level":"error"})";
    const std::string line = std::string(count ? "," : "") + "\"request " + n +
                             " failed: upstream timeout talking to payments-gateway after 30000 ms "
                             "(trace_id=4bf92f3577b34da6a3ce929d0e0e" + n + ", attempt 3 of 3)\"";
    const std::string nano = std::string(count ? "," : "") + "\"" + time + "000000\"";
    const std::string id = std::string(count ? "," : "") + "\"" + time + "000000_" + n + "\"";
    made += label.size() + time.size() + 1 + line.size() + nano.size() + id.size();
    labels += label;
    times += (count ? "," : "") + time;
    lines += line;
    nanos += nano;
    ids += id;
  }
  return R"({"results":{"A":{"status":200,"frames":[{"schema":{"refId":"A","meta":{"type":"log-lines"},"fields":[)"
         R"({"name":"labels","type":"other"},{"name":"Time","type":"time"},{"name":"Line","type":"string"},)"
         R"({"name":"tsNs","type":"string"},{"name":"id","type":"string"}]},"data":{"values":[[)" +
         labels + "],[" + times + "],[" + lines + "],[" + nanos + "],[" + ids + "]]}}]}}}";
}

//! Where the large answers come from: a Grafana data source's Loki answer,
//! or the output of kubectl (the tests' fake kubectl, printing as many
//! letters as it is asked for).
enum class Source { loki, kubectl };

//! `calls` answers of `megabytes` in one model answer through the agent's
//! Loki or kubectl tool.
int answer_run(Source source, double megabytes, int calls) {
  morvane::testing::TempDir dir("morvane-worker-memory-bench");
  size_t answer_bytes = static_cast<size_t>(megabytes * 1024 * 1024);
  std::optional<morvane::testing::FakeVendor> grafana;
  OrderedJson small_call;
  OrderedJson large_call;
  if (source == Source::loki) {
    const auto small = dir.path() / "small.json";
    const auto large = dir.path() / "large.json";
    std::ofstream(small) << loki_answer(2000);
    {
      const std::string answer = loki_answer(answer_bytes);
      answer_bytes = answer.size();
      std::ofstream(large) << answer;
    }
    const OrderedJson vendor_script = {
        {"idle_timeout_ms", 600000},
        {"routes", {{"POST /api/ds/query", OrderedJson::array({{{"fixture", small.string()}},
                                                               {{"fixture", large.string()}}})}}}};
    grafana.emplace(dir.path(), vendor_script, /*record=*/false);
    std::ofstream(dir.path() / "credentials.yaml")
        << "grafana:\n  grafana_host: " << grafana->url() << "\n  grafana_api_key: glsa_benchKey\n";
    const OrderedJson args = {{"datasource_uid", "loki-main"}, {"limit", "10000000"}};
    OrderedJson small_args = args;
    small_args["query"] = "{app=\"checkout\"}";
    OrderedJson large_args = args;
    large_args["query"] = "{app=\"checkout\"} |= \"timeout\"";
    small_call = tool_call("call_small", "grafana_loki_query", small_args);
    large_call = tool_call("call_big", "grafana_loki_query", large_args, calls);
  } else {
    std::ofstream(dir.path() / "credentials.yaml") << "{}\n";
    small_call = tool_call("call_small", "kubectl_execute_local", {{"command", "get pods"}});
    large_call = tool_call("call_big", "kubectl_execute_local",
                           {{"command", "get pods __flood=" + std::to_string(answer_bytes)}}, calls);
  }
  OrderedJson script = OrderedJson::object();
  // The model answers after the calls, however long 128 of them take.
  script["idle_timeout_ms"] = 600000;
  script["responses"] =
      OrderedJson::array({small_call, text("Few."), large_call, text("Many."), text("The same ones.")});
  morvane::worker::testing::FakeProviderProcess provider(dir.path(), script);
  auto env = worker_env(dir.path(), provider);
  if (source == Source::kubectl) {
    const char* path = std::getenv("PATH");
    env["PATH"] = std::string(MORVANE_FAKE_CLI_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    env["MORVANE_TEST_PROGRAM_FOLDERS"] = "PATH";
  }
  Worker worker(dir.path(), env);
  const pid_t pid = worker.pid();
  if (worker.call("investigation_agent_stream", run_params("Any checkout errors?")).value("ok", false) != true) {
    throw std::runtime_error("the short run failed");
  }
  const double before = resident_mb(pid);
  // Writing 5 to clear_refs resets the peak to what is resident now.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const auto run_start = std::chrono::steady_clock::now();
  const OrderedJson reply = worker.call("investigation_agent_stream", run_params("Which checkout requests timed out?"));
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
  if (reply.value("ok", false) != true) throw std::runtime_error("the large run failed: " + reply.dump().substr(0, 300));
  const double peak = peak_resident_mb(pid);
  const double after = resident_mb(pid);
  const double answer_mb = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  const double ratio = (peak - before) / answer_mb;
  std::printf("worker memory around %d %s answer(s) of %.1f MB in one model answer (%.1f MB of tool result, "
              "run %.2f s)\n",
              calls, source == Source::loki ? "Loki" : "kubectl", answer_mb, static_cast<double>(tool_result_bytes(reply)) / (1024.0 * 1024.0), run_seconds);
  std::printf("  before the run    %7.1f MB\n", before);
  std::printf("  peak during run   %7.1f MB (%+.1f MB, %.1f times the answer)\n", peak, peak - before, ratio);
  std::printf("  right after run   %7.1f MB\n", after);
  if (calls == 1) {
    std::printf("  %s %.0f times the answer\n", ratio > kAllowedPeakRatio ? "more than" : "within", kAllowedPeakRatio);
  }

  // A next question in the same investigation starts from the stored
  // conversation, the large results in it.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  OrderedJson next = run_params("And an hour earlier?");
  next["investigation_id"] = investigation_of(reply);
  // The provider's record of requests grows when the next question's first
  // model request arrives.
  const std::filesystem::path record = dir.path() / "requests.jsonl";
  const auto recorded = std::filesystem::file_size(record);
  std::atomic<bool> asked{false};
  std::optional<double> first_request_seconds;
  const auto next_start = std::chrono::steady_clock::now();
  std::thread watch([&] {
    while (!asked.load()) {
      std::error_code ignored;
      if (std::filesystem::file_size(record, ignored) > recorded) {
        first_request_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - next_start).count();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // With WORKER_MEMORY_BENCH_TRACE set, the worker's resident memory is
  // sampled through the next question and shown beside each log line.
  const bool trace = std::getenv("WORKER_MEMORY_BENCH_TRACE") != nullptr;
  const size_t logged = worker.log_lines().size();
  const auto next_wall = std::chrono::system_clock::now();
  std::vector<std::pair<double, double>> samples;  // (seconds after the question, MB)
  std::thread sampler([&] {
    while (trace && !asked.load()) {
      samples.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - next_start).count(),
                           resident_mb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool next_ok = worker.call("investigation_agent_stream", next).value("ok", false) == true;
  asked = true;
  watch.join();
  sampler.join();
  if (!next_ok) throw std::runtime_error("the next question failed");
  const double next_peak = peak_resident_mb(pid);
  std::printf("  peak of a next question in the investigation %7.1f MB (%+.1f MB, %.1f times the answer)\n", next_peak,
              next_peak - before, (next_peak - before) / answer_mb);
  // The worker's log lines of the next question, each at its time after the
  // question (its timestamp is local time, to the millisecond).
  const auto lines = worker.log_lines();
  const auto log_seconds = [&](const std::string& line) -> std::optional<double> {
    std::tm when{};
    int millis = 0;
    if (line.size() < 25 || std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d,%d]", &when.tm_year, &when.tm_mon,
                                        &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec, &millis) != 7) {
      return std::nullopt;
    }
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&when)) + std::chrono::milliseconds(millis);
    return std::chrono::duration<double>(at - next_wall).count();
  };
  std::optional<double> stored_read_seconds;
  size_t sample = 0;
  double before_line = 0;
  for (size_t index = logged; index < lines.size(); ++index) {
    const auto at = log_seconds(lines[index]);
    if (!at) continue;
    if (!stored_read_seconds && lines[index].find("Inheriting") != std::string::npos) stored_read_seconds = at;
    if (!trace) continue;
    double most = 0;
    for (; sample < samples.size() && samples[sample].first <= *at; ++sample) most = std::max(most, samples[sample].second);
    std::printf("    %7.3f s  %7.1f MB  %s\n", *at, most > 0 ? most - before : before_line,
                lines[index].substr(lines[index].find(']') + 2, 140).c_str());
    if (most > 0) before_line = most - before;
  }
  if (trace) {
    double most = 0;
    for (; sample < samples.size(); ++sample) most = std::max(most, samples[sample].second);
    std::printf("    (to the end %+.1f MB)\n", most - before);
  }
  if (stored_read_seconds) std::printf("  the stored conversation read %.2f s after the question\n", *stored_read_seconds);
  if (first_request_seconds) {
    std::printf("  its first model request %.2f s after the question", *first_request_seconds);
    if (stored_read_seconds) std::printf(", %.2f s after the stored conversation was read", *first_request_seconds - *stored_read_seconds);
    std::printf("\n");
  }
  return 0;
}

//! One family that lists items, as the agent's tool reaches it: the route
//! its vendor answers, the answer's text for `count` items, the tool and
//! its arguments, and the credentials entry (`port` is the fake's).
struct ItemsFamily {
  std::string name;
  std::string route;
  std::function<std::string(size_t count)> answer;
  std::string tool;
  OrderedJson args;
  std::function<std::string(int port)> credentials;
  //! The vendor's fixed host, reached over HTTPS with a test CA; empty for
  //! an address the credentials name.
  std::string fixed_host;
  //! For a family that no agent tool reaches: its task run in the bench's
  //! own process against the fake at `port`, its outcome shaped as a tool
  //! hands it on (tool, args and credentials unused).
  std::function<OrderedJson(int port)> task = nullptr;
  //! Routes the vendor answers besides the listing (an owner looked up
  //! first), each answer given as it is.
  OrderedJson other_routes = OrderedJson::object();
  //! For a family whose listing is a task the agent has no tool for: runs
  //! the task against the fake (`url`, its address), keeping its outcome
  //! until it returns how many bytes of result it holds. Measured in a
  //! child process of the bench.
  std::function<size_t(const std::string& url)> child_task = nullptr;
};

//! The bytes of what a task's outcome holds: its results and the texts
//! handed on beside them.
size_t outcome_bytes(const morvane::toolkit::TaskOutcome& outcome) {
  size_t bytes = 0;
  for (const auto& result : outcome.results) bytes += result.ByteSizeLong();
  for (const auto& text : outcome.bulk_texts) bytes += text.size();
  return bytes;
}

//! The text of `count` items, each made by `item` (its index), joined by
//! commas.
std::string joined(size_t count, const std::function<void(std::string&, size_t)>& item) {
  std::string text;
  for (size_t index = 0; index < count; ++index) {
    if (index > 0) text += ',';
    item(text, index);
  }
  return text;
}

std::vector<ItemsFamily> items_families() {
  std::vector<ItemsFamily> families;
  families.push_back(
      {"datadog logs", "POST /api/v2/logs/events/search",
       [](size_t count) {
         return R"({"data":[)" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":"A)" + n + R"(","attributes":{"message":"timeout )" + n + R"("}})";
                }) + R"(],"meta":{"page":{"after":"eyJhZnRlciI6IkFRQUFBWlBmIn0"},"status":"done"}})";
       },
       "datadog_log_query", OrderedJson{{"query", "service:checkout status:error"}, {"limit", 1000000}},
       [](int) {
         return std::string("datadog:\n  dd_api_key: dd-api-bench\n  dd_app_key: dd-app-bench\n"
                            "  dd_api_domain: vendor.test\n");
       },
       "api.vendor.test"});
  families.push_back(
      {"elasticsearch logs", "POST /logs-app/_search",
       [](size_t count) {
         return R"({"took":12,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
                R"("hits":{"total":{"value":)" + std::to_string(count) + R"(,"relation":"eq"},"max_score":null,"hits":[)" +
                joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"_id":"d)" + n + R"(","_source":{"message":"timeout )" + n + R"("}})";
                }) + "]}}";
       },
       "elasticsearch_query_logs", OrderedJson{{"query", "level:error"}, {"index_pattern", "logs-app"}, {"limit", 10000}},
       [](int port) {
         return "elasticsearch:\n  protocol: http\n  host: 127.0.0.1\n  port: \"" + std::to_string(port) +
                "\"\n  api_key_id: bench\n  api_key: bench-key\n";
       },
       ""});
  // Monitors, alert rules and issues: listings an organisation grows large
  // (items kept short, so that 10^6 of them stay under the 64 MiB bound).
  families.push_back(
      {"datadog monitors", "GET /api/v1/monitor",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":)" + n + R"(,"name":"cpu on web-)" + n + R"(","overall_state":"OK"})";
                }) + "]";
       },
       "datadog_list_monitors", OrderedJson::object(),
       [](int) {
         return std::string("datadog:\n  dd_api_key: dd-api-bench\n  dd_app_key: dd-app-bench\n"
                            "  dd_api_domain: vendor.test\n");
       },
       "api.vendor.test"});
  families.push_back(
      {"grafana alert-rules", "GET /api/ruler/grafana/api/v1/rules",
       [](size_t count) {
         return R"({"Payments":[{"name":"checkout","interval":"1m","rules":[)" +
                joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"for":"5m","grafana_alert":{"uid":"r)" + n + R"(","title":"errors"}})";
                }) + "]}]}";
       },
       "grafana_fetch_alert_rules", OrderedJson::object(),
       [](int port) {
         return "grafana:\n  grafana_host: http://127.0.0.1:" + std::to_string(port) +
                "\n  grafana_api_key: glsa_bench\n";
       },
       ""});
  families.push_back(
      {"sentry issues", "GET /api/0/projects/acme/backend/issues/",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":")" + n + R"(","title":"Timeout )" + n + R"(","level":"error"})";
                }) + "]";
       },
       "sentry_query_issues", OrderedJson{{"project_slug", "backend"}, {"limit", 1000}},
       [](int) { return std::string("sentry:\n  api_key: sntrys_bench\n  org_slug: acme\n"); }, "sentry.io"});
  // A HogQL answer lists its rows as lists of values beside `columns`.
  families.push_back(
      {"posthog hogql", "POST /api/projects/42/query/",
       [](size_t count) {
         return R"j({"cache_key":"bench","columns":["event","count()"],"error":null,"hasMore":false,)j"
                R"j("hogql":"SELECT event, count() FROM events GROUP BY event","limit":)j" + std::to_string(count) +
                R"(,"offset":0,"results":[)" + joined(count, [](std::string& out, size_t index) {
                  out += R"(["e)" + std::to_string(index) + R"(",)" + std::to_string(index % 97) + "]";
                }) + R"j(],"types":[["event","String"],["count()","UInt64"]]})j";
       },
       "", OrderedJson(), nullptr, "",
       [](int port) {
         morvane::toolkit::Connector connector;
         connector.set_type(::core::protos::POSTHOG);
         connector.mutable_name()->set_value("posthog");
         const std::vector<std::pair<::core::protos::SourceKeyType, std::string>> keys = {
             {::core::protos::POSTHOG_API_KEY, "phx_bench"},
             {::core::protos::POSTHOG_APP_HOST, "http://127.0.0.1:" + std::to_string(port)},
             {::core::protos::POSTHOG_PROJECT_ID, "42"}};
         for (const auto& [type, value] : keys) {
           auto* key = connector.add_keys();
           key->set_key_type(type);
           key->mutable_key()->set_value(value);
         }
         morvane::toolkit::PosthogTask task;
         task.set_type(morvane::toolkit::PosthogTask::HOGQL_QUERY);
         task.mutable_hogql_query()->mutable_query()->set_value("SELECT event, count() FROM events GROUP BY event");
         return morvane::worker::tools::to_ordered_json(morvane::worker::tools::shape_outcome(
             morvane::toolkit::PosthogSourceManager().execute_hogql_query({}, task, &connector)));
       }});
  // The commits of a branch: a list of commit objects, as GitHub lists them.
  families.push_back(
      {"github commits", "GET /repos/acme/payments-gateway/commits",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"sha":"c)" + n + R"(","commit":{"message":"fix )" + n + R"("}})";
                }) + "]";
       },
       "github_fetch_recent_commits", OrderedJson{{"repo", "payments-gateway"}, {"duration", "7d"}},
       [](int) { return std::string("github:\n  token: ghp_bench\n  org: acme\n"); }, "api.github.com"});
  // NRQL through NerdGraph: the rows under data.actor.account.nrql.results,
  // and NRDB's own answer beside them in rawResponse, as the query asks.
  families.push_back(
      {"newrelic nrql", "POST /graphql",
       [](size_t count) {
         const auto minute = [](size_t index) { return std::to_string(1768471200 + 60 * index); };
         return R"({"data":{"actor":{"account":{"nrql":{"metadata":{"eventTypes":["Transaction"],"facets":null,)"
                R"("messages":[],"timeWindow":{"begin":1768471200000,"compareWith":null,"end":1768474800000,)"
                R"("since":"60 MINUTES AGO","until":"NOW"}},"nrql":"SELECT count(*) FROM Transaction TIMESERIES",)"
                R"("otherResult":null,"previousResults":null,"rawResponse":{"timeSeries":[)" +
                joined(count, [&](std::string& out, size_t index) {
                  out += R"({"results":[{"count":)" + std::to_string(index % 97) + R"(}],"beginTimeSeconds":)" +
                         minute(index) + R"(,"endTimeSeconds":)" + minute(index + 1) + R"(,"inspectedCount":0})";
                }) + R"(]},"results":[)" + joined(count, [&](std::string& out, size_t index) {
                  out += R"({"beginTimeSeconds":)" + minute(index) + R"(,"endTimeSeconds":)" + minute(index + 1) +
                         R"(,"count":)" + std::to_string(index % 97) + "}";
                }) + R"(],"totalResult":null}}}}})";
       },
       "", OrderedJson(), nullptr, "api.newrelic.com",
       [](int) {
         morvane::toolkit::Connector connector;
         connector.set_type(::core::protos::NEW_RELIC);
         connector.mutable_name()->set_value("newrelic");
         const std::vector<std::pair<::core::protos::SourceKeyType, std::string>> keys = {
             {::core::protos::NEWRELIC_API_KEY, "NRAK-BENCH"},
             {::core::protos::NEWRELIC_APP_ID, "1234567"},
             {::core::protos::NEWRELIC_API_DOMAIN, "api.newrelic.com"}};
         for (const auto& [type, value] : keys) {
           auto* key = connector.add_keys();
           key->set_key_type(type);
           key->mutable_key()->set_value(value);
         }
         morvane::toolkit::NewRelicTask task;
         task.set_type(morvane::toolkit::NewRelicTask::NRQL_METRIC_EXECUTION);
         auto* nrql = task.mutable_nrql_metric_execution();
         nrql->mutable_metric_name()->set_value("requests");
         nrql->mutable_nrql_expression()->set_value("SELECT count(*) FROM Transaction TIMESERIES");
         morvane::toolkit::TimeRange range;
         range.set_time_geq(1768471200);
         range.set_time_lt(1768474800);
         return morvane::worker::tools::to_ordered_json(morvane::worker::tools::shape_outcome(
             morvane::toolkit::NewRelicSourceManager().execute_nrql_metric(range, task, &connector)));
       }});
  // Coralogix's alert definitions, Render's log page and SigNoz's services.
  families.push_back(
      {"coralogix alert-defs", "GET /mgmt/openapi/v3/alert-defs",
       [](size_t count) {
         return R"({"alertDefs":[)" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":"a)" + n + R"(","alertDefProperties":{"name":"e)" + n + R"("}})";
                }) + "]}";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
       [](const std::string& url) {
         const auto connector = morvane::toolkit::credential_yaml_to_connector_proto(
             "coralogix", OrderedJson{{"type", "CORALOGIX"}, {"api_key", "cxtp_bench_key_0001"}, {"endpoint", url},
                          {"domain", "eu2.coralogix.com"}});
         if (!connector) throw std::runtime_error(connector.error());
         morvane::toolkit::CoralogixTask task;
         task.set_type(morvane::toolkit::CoralogixTask::FETCH_ALERT_DEFS);
         const auto outcome = morvane::toolkit::CoralogixSourceManager().execute_fetch_alert_defs({}, task, &*connector);
         return outcome_bytes(outcome);
       }});
  families.push_back(
      {"render logs", "GET /v1/logs",
       [](size_t count) {
         return R"({"hasMore":true,"nextStartTime":"2024-05-01T10:00:00Z","nextEndTime":"2024-05-01T11:00:00Z","logs":[)" +
                joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":"l)" + n + R"(","timestamp":"2024-05-01T10:00:00Z","message":"timeout )" + n +
                         R"(","labels":[{"name":"level","value":"error"},{"name":"instance","value":"srv-1-x"}]})";
                }) + "]}";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.render.com",
       nullptr, OrderedJson{{"GET /v1/services/srv-1", {{"json", {{"id", "srv-1"}, {"ownerId", "tea-1"}}}}}},
       [](const std::string&) {
         const auto connector = morvane::toolkit::credential_yaml_to_connector_proto(
             "render", OrderedJson{{"type", "RENDER"}, {"api_key", "rnd_bench_key_0001"}});
         if (!connector) throw std::runtime_error(connector.error());
         morvane::toolkit::RenderTask task;
         task.set_type(morvane::toolkit::RenderTask::FETCH_LOGS);
         task.mutable_fetch_logs()->mutable_service_id()->set_value("srv-1");
         const auto outcome = morvane::toolkit::RenderSourceManager().execute_fetch_logs({}, task, &*connector);
         return outcome_bytes(outcome);
       }});
  families.push_back(
      {"signoz services", "POST /api/v1/services",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"serviceName":"svc-)" + n + R"(","numCalls":)" + n + R"(,"errorRate":0.1})";
                }) + "]";
       },
       "signoz_fetch_services", OrderedJson::object(),
       [](int port) {
         return "signoz:\n  signoz_api_url: http://127.0.0.1:" + std::to_string(port) +
                "\n  signoz_api_token: bench-token\n";
       },
       ""});
  return families;
}

//! The peak of `family`'s task run in this process over the fake at `port`
//! (the short answer first, which loads what every run uses).
int items_task_run(const ItemsFamily& family, size_t count, size_t answer_bytes, int port) {
  const pid_t pid = ::getpid();
  family.task(port);
  const double before = resident_mb(pid);
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto run_start = std::chrono::steady_clock::now();
  const OrderedJson result = family.task(port);
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
  const double peak = peak_resident_mb(pid);
  const double answer_mb = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  const double ratio = (peak - before) / answer_mb;
  std::printf("  %-20s %8zu items %7.1f MB answer %7.1f MB result  peak %+8.1f MB  %5.1f times  %s (task %.1f s)\n",
              family.name.c_str(), count, answer_mb,
              static_cast<double>(morvane::worker::encode_line(result).size()) / (1024.0 * 1024.0), peak - before,
              ratio, ratio > kAllowedPeakRatio ? "ABOVE 3" : "within 3", run_seconds);
  std::fflush(stdout);
  return ratio > kAllowedPeakRatio ? 1 : 0;
}

//! The peak of one run of `family`'s task in a child of the bench, as
//! items_run measures the worker: a short run first, then the large one.
int task_run(const ItemsFamily& family, size_t count, size_t answer_bytes, const std::string& url,
             const std::map<std::string, std::optional<std::string>>& hooks) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int status = 2;
    try {
      for (const auto& [name, value] : hooks) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
      }
      (void)family.child_task(url);
      const pid_t self = getpid();
      const double before = resident_mb(self);
      std::ofstream("/proc/" + std::to_string(self) + "/clear_refs") << "5";
      const auto run_start = std::chrono::steady_clock::now();
      const size_t result_bytes = family.child_task(url);
      const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
      const double peak = peak_resident_mb(self);
      const double answer_mb = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
      const double ratio = (peak - before) / answer_mb;
      std::printf("  %-20s %8zu items %7.1f MB answer %7.1f MB result  peak %+8.1f MB  %5.1f times  %s (task, run %.1f s)\n",
                  family.name.c_str(), count, answer_mb, static_cast<double>(result_bytes) / (1024.0 * 1024.0),
                  peak - before, ratio, ratio > kAllowedPeakRatio ? "ABOVE 3" : "within 3", run_seconds);
      status = ratio > kAllowedPeakRatio ? 1 : 0;
    } catch (const std::exception& error) {
      std::printf("  %-20s failed: %s\n", family.name.c_str(), error.what());
    }
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    throw std::runtime_error(family.name + ": the task's process ended abnormally");
  }
  return WEXITSTATUS(status) == 0 ? 0 : 1;
}

//! The peak of one run of `family`'s tool over an answer of `count` items.
int items_run(const ItemsFamily& family, size_t count) {
  morvane::testing::TempDir dir("morvane-worker-memory-bench");
  const auto small = dir.path() / "small.json";
  const auto large = dir.path() / "large.json";
  std::ofstream(small) << family.answer(10);
  size_t answer_bytes = 0;
  {
    const std::string answer = family.answer(count);
    answer_bytes = answer.size();
    std::ofstream(large) << answer;
  }
  OrderedJson vendor_script = {
      {"idle_timeout_ms", 600000},
      {"routes", {{family.route, OrderedJson::array({{{"fixture", small.string()}}, {{"fixture", large.string()}}})}}}};
  for (const auto& [route, answer] : family.other_routes.items()) vendor_script["routes"][route] = answer;
  std::optional<morvane::testing::TestCa> ca;
  std::map<std::string, std::optional<std::string>> hooks;
  if (!family.fixed_host.empty()) {
    ca.emplace(std::vector<std::string>{family.fixed_host});
    vendor_script["tls"] = ca->tls();
  }
  morvane::testing::FakeVendor vendor(dir.path(), vendor_script, /*record=*/false);
  if (ca) {
    hooks["MORVANE_TEST_CA_FILE"] = ca->ca_file().string();
    hooks["MORVANE_TEST_CONNECT_TO"] = family.fixed_host + ":443:127.0.0.1:" + std::to_string(vendor.port());
  }
  if (family.task) {
    for (const auto& [name, value] : hooks) ::setenv(name.c_str(), value->c_str(), 1);
    return items_task_run(family, count, answer_bytes, vendor.port());
  }
  if (family.child_task) return task_run(family, count, answer_bytes, vendor.url(), hooks);
  std::ofstream(dir.path() / "credentials.yaml") << family.credentials(vendor.port());
  OrderedJson script = OrderedJson::object();
  script["idle_timeout_ms"] = 600000;
  script["responses"] = OrderedJson::array({tool_call("call_small", family.tool, family.args), text("Few."),
                                            tool_call("call_big", family.tool, family.args), text("Many.")});
  morvane::worker::testing::FakeProviderProcess provider(dir.path(), script);
  auto env = worker_env(dir.path(), provider);
  env.insert(hooks.begin(), hooks.end());
  Worker worker(dir.path(), env);
  const pid_t pid = worker.pid();
  const OrderedJson first = worker.call("investigation_agent_stream", run_params("Any errors?"));
  if (first.value("ok", false) != true) throw std::runtime_error(family.name + ": the short run failed");
  const double before = resident_mb(pid);
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const auto run_start = std::chrono::steady_clock::now();
  const OrderedJson reply = worker.call("investigation_agent_stream", run_params("Which requests failed?"));
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
  if (reply.value("ok", false) != true) {
    throw std::runtime_error(family.name + ": the large run failed: " + reply.dump().substr(0, 300));
  }
  const double peak = peak_resident_mb(pid);
  const double answer_mb = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  const double ratio = (peak - before) / answer_mb;
  std::printf("  %-20s %8zu items %7.1f MB answer %7.1f MB result  peak %+8.1f MB  %5.1f times  %s (run %.1f s)\n",
              family.name.c_str(), count, answer_mb, static_cast<double>(tool_result_bytes(reply)) / (1024.0 * 1024.0),
              peak - before, ratio, ratio > kAllowedPeakRatio ? "ABOVE 3" : "within 3", run_seconds);
  std::fflush(stdout);
  return ratio > kAllowedPeakRatio ? 1 : 0;
}

//! Every family that lists items (or those named), each over `count` items.
int items_runs(size_t count, const std::vector<std::string>& names) {
  std::printf("worker peak above its baseline for one answer of %zu items, per family (the aim: within %.0f times "
              "the answer)\n",
              count, kAllowedPeakRatio);
  int above = 0;
  for (const auto& family : items_families()) {
    if (!names.empty() && std::find(names.begin(), names.end(), family.name.substr(0, family.name.find(' '))) == names.end()) {
      continue;
    }
    try {
      above += items_run(family, count);
    } catch (const std::exception& error) {
      std::printf("  %-20s failed: %s\n", family.name.c_str(), error.what());
      ++above;
    }
  }
  return above == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "items") {
    const size_t count = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 1'000'000;
    return items_runs(count, std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
  }
  if (argc > 1 && (std::string(argv[1]) == "loki" || std::string(argv[1]) == "kubectl")) {
    try {
      return answer_run(std::string(argv[1]) == "loki" ? Source::loki : Source::kubectl,
                        argc > 2 ? std::atof(argv[2]) : 45, argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "worker_memory_bench: %s\n", error.what());
      return 2;
    }
  }
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  try {
    morvane::testing::PostgresServer server;
    morvane::testing::TempDir dir("morvane-worker-memory-bench");
    std::ofstream(dir.path() / "credentials.yaml")
        << "postgres:\n  host: 127.0.0.1\n  port: \"" << server.port_text() << "\"\n  user: "
        << morvane::testing::PostgresServer::kUser << "\n  password: " << morvane::testing::PostgresServer::kPassword
        << "\n  database: postgres\n";
    const std::string query = "SELECT g AS id, md5(g::text) AS digest, 'order ' || g || ' of the day' AS label, "
                              "now() AS seen FROM generate_series(1, " + std::to_string(rows) + ") AS g";
    OrderedJson script = OrderedJson::object();
    script["responses"] = OrderedJson::array(
        {tool_call("call_small", "postgresql_sql_query", {{"query", "SELECT 1 AS one"}}), text("One."),
         tool_call("call_big", "postgresql_sql_query", {{"query", query}}), text("Many rows.")});
    morvane::worker::testing::FakeProviderProcess provider(dir.path(), script);
    Worker worker(dir.path(), worker_env(dir.path(), provider));
    const pid_t pid = worker.pid();

    if (worker.call("ping", OrderedJson::object()).value("ok", false) != true) throw std::runtime_error("no ping");
    const double started = resident_mb(pid);
    if (worker.call("investigation_agent_stream", run_params("Is the database up?")).value("ok", false) != true) {
      throw std::runtime_error("the short run failed");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after_short_run = resident_mb(pid);

    const auto run_start = std::chrono::steady_clock::now();
    const OrderedJson reply = worker.call("investigation_agent_stream", run_params("Which orders came in today?"));
    const double run_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    if (reply.value("ok", false) != true) throw std::runtime_error("the large run failed: " + reply.dump().substr(0, 300));
    const size_t answer_bytes = tool_result_bytes(reply);
    const double after_run = resident_mb(pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double run_settled = resident_mb(pid);

    const OrderedJson page = worker.call("get_investigation_history", OrderedJson{{"limit", 50}, {"offset", 0}});
    const size_t page_bytes = page.dump().size();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double page_settled = resident_mb(pid);

    std::printf("worker memory around a %d-row PostgreSQL answer (%.1f MB of tool result, run %.2f s)\n", rows,
                static_cast<double>(answer_bytes) / (1024.0 * 1024.0), run_seconds);
    std::printf("  idle, started     %7.1f MB\n", started);
    std::printf("  after a short run %7.1f MB\n", after_short_run);
    std::printf("  right after run   %7.1f MB\n", after_run);
    std::printf("  5 s after run     %7.1f MB (%+.1f MB over started, %+.1f MB over the short run)\n", run_settled,
                run_settled - started, run_settled - after_short_run);
    std::printf("  5 s after history %7.1f MB (%+.1f MB over started; the page was %zu bytes)\n", page_settled,
                page_settled - started, page_bytes);
    if (run_settled - started > kAllowedAboveIdleMb || page_settled - started > kAllowedAboveIdleMb) {
      std::printf("  more than %.0f MB above idle\n", kAllowedAboveIdleMb);
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "worker_memory_bench: %s\n", error.what());
    return 2;
  }
}
