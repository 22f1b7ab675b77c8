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
// one page of COUNT items (10^6 by default; fewer where the vendor's own
// bound on an answer holds fewer) from a fake of its vendor; the bench
// prints each run's peak above what the worker held before it beside the
// answer's size. A run whose tool or task failed, or answered that it found
// nothing, is told as failed, with its words. FAMILY words ("datadog",
// "elasticsearch", or a whole name such as "datadog monitors") run only
// those. Status 1 when a peak passes three times its answer, 2 when a run
// failed. A family that no agent tool reaches runs its task instead: in the
// bench's own process (New Relic's NRQL), or in a child of the bench, as the
// worker runs it (PostHog's HogQL, Coralogix's alert definitions, logs and
// metrics, Render's logs, OpenSearch's logs, Opsgenie's alerts, Azure's
// metrics and Log Analytics rows, among others). A vendor at a fixed host is
// reached through the HTTP client's test hooks, which the benchmarks' build
// keeps (as a development build does). With WORKER_MEMORY_BENCH_TRACE set,
// the worker's log lines of each agent tool's run follow its row, each with
// its time and the most memory held above the start since the line before.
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

#include <malloc.h>
#include <sys/wait.h>

#include "common/heap.h"
#include "core/protos/playbooks/playbook.pb.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "families/argocd/argocd_source_manager.h"
#include "families/azure/azure_source_manager.h"
#include "families/coralogix/coralogix_source_manager.h"
#include "families/elastic/open_search_source_manager.h"
#include "families/opsgenie/opsgenie_source_manager.h"
#include "families/render/render_source_manager.h"
#include "families/signoz/signoz_source_manager.h"
#include "families/github/github_api_processor.h"
#include "families/github/github_source_manager.h"
#include "process_cost.h"
#include "tests/agent/fake_provider_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/postgres_server.h"
#include "tests/support/rsa_test_key.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/bridge_process.h"
#include "worker/json_encoding.h"
#include "worker/tools/families/family_adapter.h"
#include "families/new_relic/new_relic_graphql_connector.h"
#include "families/new_relic/new_relic_source_manager.h"
#include "families/new_relic/nrql_text.h"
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

//! With WORKER_MEMORY_BENCH_TRACE set, the worker's resident memory sampled
//! through one request, shown afterwards beside each log line the worker
//! wrote meanwhile: each line with its time after the request and the most
//! memory held above `before` since the line before.
class MemoryTrace {
 public:
  MemoryTrace(Worker& worker, pid_t pid, double before)
      : worker_(worker), pid_(pid), before_(before), on_(std::getenv("WORKER_MEMORY_BENCH_TRACE") != nullptr),
        logged_(worker.log_lines().size()), wall_(std::chrono::system_clock::now()),
        start_(std::chrono::steady_clock::now()) {
    if (!on_) return;
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        samples_.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
                              resident_mb(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~MemoryTrace() { stop(); }
  MemoryTrace(const MemoryTrace&) = delete;
  MemoryTrace& operator=(const MemoryTrace&) = delete;

  //! Ends the sampling.
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }

  //! The time of a log line after the request (its timestamp is local time,
  //! to the millisecond); nothing for a line without one.
  std::optional<double> seconds_of(const std::string& line) const {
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
    return std::chrono::duration<double>(at - wall_).count();
  }

  //! The worker's log lines since the request began.
  std::vector<std::string> lines() const {
    auto all = worker_.log_lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(logged_, all.size())), all.end());
  }

  //! Prints the lines with the memory beside them (when tracing).
  void print() {
    stop();
    if (!on_) return;
    size_t sample = 0;
    double before_line = 0;
    for (const auto& line : lines()) {
      const auto at = seconds_of(line);
      if (!at) continue;
      double most = 0;
      for (; sample < samples_.size() && samples_[sample].first <= *at; ++sample) most = std::max(most, samples_[sample].second);
      std::printf("    %7.3f s  %7.1f MB  %s\n", *at, most > 0 ? most - before_ : before_line,
                  line.substr(line.find(']') + 2, 140).c_str());
      if (most > 0) before_line = most - before_;
    }
    double most = 0;
    for (; sample < samples_.size(); ++sample) most = std::max(most, samples_[sample].second);
    std::printf("    (to the end %+.1f MB)\n", most - before_);
  }

 private:
  Worker& worker_;
  pid_t pid_;
  double before_;
  bool on_;
  size_t logged_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> done_{false};
  std::vector<std::pair<double, double>> samples_;  // (seconds after the request, MB)
  std::thread sampler_;
};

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
  MemoryTrace trace(worker, pid, before);
  const bool next_ok = worker.call("investigation_agent_stream", next).value("ok", false) == true;
  asked = true;
  watch.join();
  trace.stop();
  if (!next_ok) throw std::runtime_error("the next question failed");
  const double next_peak = peak_resident_mb(pid);
  std::printf("  peak of a next question in the investigation %7.1f MB (%+.1f MB, %.1f times the answer)\n", next_peak,
              next_peak - before, (next_peak - before) / answer_mb);
  std::optional<double> stored_read_seconds;
  for (const auto& line : trace.lines()) {
    if (line.find("Inheriting") == std::string::npos) continue;
    stored_read_seconds = trace.seconds_of(line);
    if (stored_read_seconds) break;
  }
  trace.print();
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
  //! an address the credentials name. Several, comma-separated, when the
  //! family signs in at another fixed host: the one fake answers them all.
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
  //! The most items one answer holds, when the bound on an answer's size
  //! (the vendor's own, or the 64 MiB the product reads at most) holds
  //! fewer than the run asks for (0: no such bound).
  size_t most_items = 0;
};

//! The text of a task's result that is its failure, or that says it found
//! nothing (a run of many items that lists none did not read them): its
//! error, or its only text.
std::optional<std::string> told_failure(const morvane::toolkit::TaskOutcome& outcome) {
  if (outcome.results.empty()) return "the task answered no result";
  for (const auto& result : outcome.results) {
    if (result.has_error() && !result.error().value().empty()) return result.error().value();
  }
  if (outcome.results.size() == 1 && outcome.results[0].has_text() && outcome.bulk_texts.empty()) {
    return "the task answered a text: " + outcome.results[0].text().output().value();
  }
  return std::nullopt;
}

//! The failure a task's result shaped as a tool hands it on tells: its
//! error, or its only text (as told_failure).
std::optional<std::string> shaped_failure(const OrderedJson& shaped) {
  const OrderedJson& first = shaped.is_array() && !shaped.empty() ? shaped[0] : shaped;
  if (!first.is_object()) return "the task answered no result";
  if (const auto error = first.find("error"); error != first.end() && error->is_string() && !error->get<std::string>().empty()) {
    return error->get<std::string>();
  }
  const bool lists = first.contains("table") || first.contains("logs") || first.contains("timeseries") ||
                     first.contains("api_response");
  if (const auto text = first.find("text"); text != first.end() && !lists) {
    return "the task answered a text: " + text->dump().substr(0, 400);
  }
  return std::nullopt;
}

//! The bytes of what a task's outcome holds: its results and the texts
//! handed on beside them. Throws the outcome's failure (told_failure).
size_t outcome_bytes(const morvane::toolkit::TaskOutcome& outcome) {
  if (const auto failure = told_failure(outcome)) throw std::runtime_error(*failure);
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

//! A search's answer of `count` hits, as Elasticsearch and OpenSearch write it.
std::string search_hits_answer(size_t count) {
  return R"({"took":12,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
         R"("hits":{"total":{"value":)" + std::to_string(count) + R"(,"relation":"eq"},"max_score":null,"hits":[)" +
         joined(count, [](std::string& out, size_t index) {
           const std::string n = std::to_string(index);
           out += R"({"_id":"d)" + n + R"(","_source":{"message":"timeout )" + n + R"("}})";
         }) + "]}}";
}

//! A Grafana /api/ds/query answer of `count` Loki log lines, short ones
//! (without the lines' ids), so that 10^6 of them stay under the 64 MiB
//! bound.
std::string loki_lines_answer(size_t count) {
  std::string labels, times, lines, nanos;
  for (size_t index = 0; index < count; ++index) {
    const std::string comma = index > 0 ? "," : "";
    const std::string time = std::to_string(1768471260000 + index);
    labels += comma + R"({"pod":"c)" + std::to_string(index % 7) + R"("})";
    times += comma + time;
    lines += comma + "\"timeout " + std::to_string(index) + "\"";
    nanos += comma + "\"" + time + "000000\"";
  }
  return R"({"results":{"A":{"status":200,"frames":[{"schema":{"refId":"A","meta":{"type":"log-lines"},"fields":[)"
         R"({"name":"labels","type":"other"},{"name":"Time","type":"time"},{"name":"Line","type":"string"},)"
         R"({"name":"tsNs","type":"string"}]},"data":{"values":[[)" +
         labels + "],[" + times + "],[" + lines + "],[" + nanos + "]]}}]}}}";
}

//! A time of the day of the bench's answers, made of `index` (valid, not
//! in order).
std::string bench_time(size_t index) {
  return "2026-12-14T" + std::to_string(10 + index / 3600 % 14) + ":" + std::to_string(10 + index / 60 % 50) + ":" +
         std::to_string(10 + index % 50) + "Z";
}

//! The hour the bench's tasks ask about.
morvane::toolkit::TimeRange bench_hour() {
  morvane::toolkit::TimeRange range;
  range.set_time_geq(1797228000);  // 2026-12-14T06:00:00Z
  range.set_time_lt(1797231600);
  return range;
}

//! A service-account key of `project` whose private half is `key`'s, as its
//! JSON text; it signs in at Google's token host.
std::string google_account_json(const morvane::testing::RsaTestKey& key, const std::string& project) {
  return morvane::Json{{"type", "service_account"},
                       {"project_id", project},
                       {"client_email", "reader@" + project + ".iam.gserviceaccount.com"},
                       {"private_key", key.private_pem()},
                       {"token_uri", "https://oauth2.googleapis.com/token"}}
      .dump();
}

//! How one family's run ended: its peak within the aim or above it, or the
//! tool or task failed (no peak is told then: it measured no listing).
enum class RunEnd { within = 0, above = 1, failed = 2 };

//! Prints a family's row: its answer, its result, its peak above the start
//! and that against the answer, and whether it is within the aim.
RunEnd print_run(const ItemsFamily& family, size_t count, size_t answer_bytes, size_t result_bytes,
                 double peak_above, double run_seconds, const char* how) {
  const double answer_mb = static_cast<double>(answer_bytes) / (1024.0 * 1024.0);
  const double ratio = peak_above / answer_mb;
  const bool above = ratio > kAllowedPeakRatio;
  std::printf("  %-20s %8zu items %7.1f MB answer %7.1f MB result  peak %+8.1f MB  %5.1f times  %s (%s %.1f s)\n",
              family.name.c_str(), count, answer_mb, static_cast<double>(result_bytes) / (1024.0 * 1024.0),
              peak_above, ratio, above ? "ABOVE 3" : "within 3", how, run_seconds);
  std::fflush(stdout);
  return above ? RunEnd::above : RunEnd::within;
}

//! Prints that `family`'s run failed, and why.
RunEnd print_failure(const std::string& name, const std::string& why) {
  std::printf("  %-20s FAILED: %s\n", name.c_str(), why.substr(0, 600).c_str());
  std::fflush(stdout);
  return RunEnd::failed;
}

//! The connector a task entry runs with, made from its credentials as a
//! user's file holds them.
auto bench_connector(const std::string& name, const OrderedJson& credentials) {
  auto connector = morvane::toolkit::credential_yaml_to_connector_proto(name, credentials);
  if (!connector) throw std::runtime_error(connector.error());
  return connector;
}

//! The Coralogix connector of the bench's entries, its endpoint the fake's.
auto coralogix_connector(const std::string& url) {
  return bench_connector("coralogix", OrderedJson{{"type", "CORALOGIX"}, {"api_key", "cxtp_bench_key_0001"},
                                                  {"endpoint", url}, {"domain", "eu2.coralogix.com"}});
}

//! The Azure connector of the bench's entries and the sign-in its tenant
//! answers on the fake.
constexpr const char* kAzureTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
auto azure_connector() {
  return bench_connector("azure", OrderedJson{{"type", "AZURE"}, {"subscription_id", "sub-1"},
                                              {"tenant_id", kAzureTenant}, {"client_id", "app-1"},
                                              {"client_secret", "bench-secret"}});
}
OrderedJson azure_sign_in_route() {
  return OrderedJson{{std::string("POST /") + kAzureTenant + "/oauth2/v2.0/token",
                      {{"json", {{"access_token", "bench-token"}, {"expires_in", 3599}, {"token_type", "Bearer"}}}}}};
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
       search_hits_answer, "elasticsearch_query_logs", OrderedJson{{"query", "level:error"}, {"index_pattern", "logs-app"}, {"limit", 10000}},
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
       "", OrderedJson(), nullptr, "", nullptr, OrderedJson::object(),
       // Run in a child, as the worker runs it: the figure is the task's,
       // not the bench's tree of its shaped result.
       [](const std::string& url) {
         morvane::toolkit::Connector connector;
         connector.set_type(::core::protos::POSTHOG);
         connector.mutable_name()->set_value("posthog");
         const std::vector<std::pair<::core::protos::SourceKeyType, std::string>> keys = {
             {::core::protos::POSTHOG_API_KEY, "phx_bench"},
             {::core::protos::POSTHOG_APP_HOST, url},
             {::core::protos::POSTHOG_PROJECT_ID, "42"}};
         for (const auto& [type, value] : keys) {
           auto* key = connector.add_keys();
           key->set_key_type(type);
           key->mutable_key()->set_value(value);
         }
         morvane::toolkit::PosthogTask task;
         task.set_type(morvane::toolkit::PosthogTask::HOGQL_QUERY);
         task.mutable_hogql_query()->mutable_query()->set_value("SELECT event, count() FROM events GROUP BY event");
         return outcome_bytes(morvane::toolkit::PosthogSourceManager().execute_hogql_query({}, task, &connector));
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
         const auto connector = coralogix_connector(url);
         morvane::toolkit::CoralogixTask task;
         task.set_type(morvane::toolkit::CoralogixTask::FETCH_ALERT_DEFS);
         const auto outcome = morvane::toolkit::CoralogixSourceManager().execute_fetch_alert_defs({}, task, &*connector);
         return outcome_bytes(outcome);
       }});
  // NRQL's rows are in its answer twice (NRDB's own answer beside them): the
  // 64 MiB an answer may be holds 380,000.
  for (auto& family : families) {
    if (family.name == "newrelic nrql") family.most_items = 380'000;
  }
  // OpenSearch's log search, Opsgenie's alerts and Azure Monitor's metrics:
  // tasks the agent has no tool for, each run in a child of the bench.
  families.push_back(
      {"opensearch logs", "POST /logs-app/_search", search_hits_answer, "", OrderedJson::object(),
       [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
       [](const std::string& url) {
         const auto connector = bench_connector(
             "opensearch", OrderedJson{{"type", "OPEN_SEARCH"}, {"protocol", "http"}, {"host", "127.0.0.1"},
                                       {"port", url.substr(url.rfind(':') + 1)}, {"username", "admin"},
                                       {"password", "bench-password"}});
         morvane::toolkit::OpenSearchTask task;
         task.set_type(morvane::toolkit::OpenSearchTask::QUERY_LOGS);
         auto* query = task.mutable_query_logs();
         query->mutable_index()->set_value("logs-app");
         query->mutable_query_dsl()->set_value(R"({"query": {"match": {"level": "error"}}})");
         query->mutable_limit()->set_value(10000);
         return outcome_bytes(
             morvane::toolkit::OpenSearchSourceManager().execute_query_logs(bench_hour(), task, &*connector));
       }});
  families.push_back(
      {"opsgenie alerts", "GET /v2/alerts",
       [](size_t count) {
         return R"({"data":[)" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":"a)" + n + R"(","message":"cpu )" + n + R"(","status":"open"})";
                }) + R"(],"took":0.1,"requestId":"b4c1c2f0-0000-4000-8000-000000000001"})";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.opsgenie.com", nullptr,
       OrderedJson::object(),
       [](const std::string&) {
         const OrderedJson loaded = {{"c", {{"type", "OPS_GENIE"}, {"api_key", "bench-genie-key"}}}};
         const auto task = morvane::toolkit::dict_to_proto_as<morvane::toolkit::PlaybookTask>(
             morvane::Json{{"source", "OPS_GENIE"},
                           {"task_connector_sources", {{{"name", "c"}}}},
                           {"ops_genie", {{"type", "LIST_ALERTS"}, {"list_alerts", {{"query", "status:open"}}}}}});
         return outcome_bytes(
             morvane::toolkit::OpsGenieSourceManager().execute_task(bench_hour(), morvane::Json::object(), task, &loaded));
       }});
  // Azure Monitor's metrics of one resource: a metric whose one series holds
  // COUNT points. The family's own endpoints point at the fake.
  families.push_back(
      {"azure metrics",
       "GET /subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Compute/virtualMachines/vm-1"
       "/providers/microsoft.insights/metrics",
       [](size_t count) {
         return R"({"cost":0,"timespan":"2026-12-14T06:00:00Z/2026-12-14T07:00:00Z","interval":"PT1M","value":[)"
                R"({"id":"/subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Compute/virtualMachines/vm-1)"
                R"(/providers/Microsoft.Insights/metrics/Percentage CPU","type":"Microsoft.Insights/metrics",)"
                R"("name":{"value":"Percentage CPU","localizedValue":"Percentage CPU"},"unit":"Percent",)"
                R"("timeseries":[{"metadatavalues":[],"data":[)" +
                joined(count, [](std::string& out, size_t index) {
                  out += R"({"timeStamp":")" + bench_time(index) + R"(","average":)" + std::to_string(index % 100) +
                         "." + std::to_string(index % 7) + "}";
                }) +
                R"(]}],"errorCode":"Success"}],"namespace":"Microsoft.Compute/virtualMachines","resourceregion":"westeurope"})";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr,
       azure_sign_in_route(),
       [](const std::string& url) {
         const auto connector = azure_connector();
         morvane::toolkit::AzureTask task;
         task.set_type(morvane::toolkit::AzureTask::FETCH_METRICS);
         auto* fields = task.mutable_fetch_metrics();
         fields->mutable_resource_id()->set_value(
             "/subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Compute/virtualMachines/vm-1");
         fields->mutable_metric_names()->set_value("Percentage CPU");
         fields->mutable_granularity()->set_value("1 minute");
         return outcome_bytes(morvane::toolkit::AzureSourceManager(morvane::toolkit::AzureEndpoints{url, url, url})
                                  .execute_fetch_metrics(bench_hour(), task, &*connector));
       }});
  // Cloud Monitoring's answer to an MQL query, a thousand points to a
  // series; Google bounds an answer at 32 MiB, which holds 390,000 of them.
  // The service-account key signs in at Google's token host, which the fake
  // answers too.
  families.push_back(
      {"gcm mql", "POST /v3/projects/acme-ops/timeSeries:query",
       [](size_t count) {
         std::string text = R"({"timeSeriesDescriptor":{"labelDescriptors":[{"key":"resource.instance_id"}],)"
                            R"("pointDescriptors":[{"key":"value.utilization","valueType":"DOUBLE","metricKind":"GAUGE"}]},)"
                            R"("timeSeriesData":[)";
         for (size_t first = 0; first < count; first += 1000) {
           if (first > 0) text += ',';
           text += R"({"labelValues":[{"stringValue":"i-)" + std::to_string(first / 1000) + R"("}],"pointData":[)";
           text += joined(std::min<size_t>(1000, count - first), [](std::string& out, size_t index) {
             out += R"({"values":[{"doubleValue":0.)" + std::to_string(index % 97) +
                    R"(}],"timeInterval":{"endTime":")" + bench_time(index) + R"("}})";
           });
           text += "]}";
         }
         return text + "]}";
       },
       "gcp_mql_query", OrderedJson{{"query", "fetch gce_instance::compute.googleapis.com/instance/cpu/utilization"}},
       [](int) {
         static const morvane::testing::RsaTestKey key;
         return "gcp:\n  project_id: acme-ops\n  service_account_json: '" +
                google_account_json(key, "acme-ops") + "'\n";
       },
       "monitoring.googleapis.com,oauth2.googleapis.com", nullptr,
       OrderedJson{{"POST /token", {{"json", {{"access_token", "ya29.bench"}, {"expires_in", 3600}, {"token_type", "Bearer"}}}}}},
       nullptr, 390'000});
  // Loki's log lines through a Grafana data source, as /api/ds/query frames
  // them: one column per field, COUNT lines.
  families.push_back(
      {"grafana loki", "POST /api/ds/query", loki_lines_answer, "grafana_loki_query",
       OrderedJson{{"datasource_uid", "loki-main"}, {"query", "{app=\"checkout\"} |= \"timeout\""}, {"limit", "10000000"}},
       [](int port) {
         return "grafana:\n  grafana_host: http://127.0.0.1:" + std::to_string(port) +
                "\n  grafana_api_key: glsa_bench\n";
       },
       ""});
  families.push_back(
      {"render logs", "GET /v1/logs",
       [](size_t count) {
         return R"({"hasMore":true,"nextStartTime":"2024-05-01T10:00:00Z","nextEndTime":"2024-05-01T11:00:00Z","logs":[)" +
                joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  // Short (no labels), so that 10^6 of them stay under the 64 MiB bound.
                  out += R"({"id":")" + n + R"(","timestamp":"2024-05-01T10:00:00Z","message":"e"})";
                }) + "]}";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.render.com",
       nullptr, OrderedJson{{"GET /v1/services/srv-1", {{"json", {{"id", "srv-1"}, {"ownerId", "tea-1"}}}}}},
       [](const std::string&) {
         const auto connector = bench_connector(
             "render", OrderedJson{{"type", "RENDER"}, {"api_key", "rnd_bench_key_0001"}});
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
  // Sentry's events of an issue and its hashes, Render's deploys and
  // services (their vendors' fixed hosts: a development build's bench).
  const auto iso_now = [](long offset_seconds) {
    const std::time_t at = std::time(nullptr) + offset_seconds;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    return std::string(text);
  };
  families.push_back(
      {"sentry events", "GET /api/0/organizations/acme/issues/1/events/",
       [iso_now](size_t count) {
         const std::string created = iso_now(-600);
         return "[" + joined(count, [&](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"eventID":"e)" + n + R"(","dateCreated":")" + created + R"("})";
                }) + "]";
       },
       "sentry_fetch_recent_events", OrderedJson{{"project_slug", "backend"}},
       [](int) { return std::string("sentry:\n  api_key: sntrys_bench\n  org_slug: acme\n"); }, "sentry.io", nullptr,
       OrderedJson{{"GET /api/0/organizations/acme/projects/", {{"json", OrderedJson::array({{{"id", "7"}, {"slug", "backend"}}})}}},
                   {"GET /api/0/projects/acme/backend/issues/",
                    {{"json", OrderedJson::array({{{"id", "1"}, {"title", "Timeout"}, {"lastSeen", iso_now(-60)}}})}}}}});
  families.push_back(
      {"sentry hashes", "GET /api/0/organizations/acme/issues/1/hashes/",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"id":"h)" + n + R"(","latestEvent":{"eventID":"e)" + n + R"("}})";
                }) + "]";
       },
       "sentry_fetch_issue_info", OrderedJson{{"issue_id", "1"}},
       [](int) { return std::string("sentry:\n  api_key: sntrys_bench\n  org_slug: acme\n"); }, "sentry.io", nullptr,
       OrderedJson{{"GET /api/0/issues/1/", {{"json", {{"id", "1"}, {"title", "Timeout"}, {"count", "3"}}}}}}});
  const auto render_task = [](morvane::toolkit::RenderTask::TaskType type) {
    return [type](const std::string&) {
      const auto connector = bench_connector(
          "render", OrderedJson{{"type", "RENDER"}, {"api_key", "rnd_bench_key_0001"}});
      morvane::toolkit::RenderTask task;
      task.set_type(type);
      task.mutable_list_deploys()->mutable_service_id()->set_value("srv-1");
      morvane::toolkit::RenderSourceManager manager;
      const auto outcome = type == morvane::toolkit::RenderTask::LIST_DEPLOYS
                               ? manager.execute_list_deploys({}, task, &*connector)
                               : manager.execute_list_services({}, task, &*connector);
      return outcome_bytes(outcome);
    };
  };
  families.push_back(
      {"render deploys", "GET /v1/services/srv-1/deploys",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"deploy":{"id":"d)" + n + R"(","status":"live"},"cursor":"k)" + n + R"("})";
                }) + "]";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.render.com", nullptr, OrderedJson::object(),
       render_task(morvane::toolkit::RenderTask::LIST_DEPLOYS)});
  families.push_back(
      {"render services", "GET /v1/services",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"service":{"id":"s)" + n + R"(","name":"w)" + n + R"("},"cursor":"k)" + n + R"("})";
                }) + "]";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.render.com", nullptr, OrderedJson::object(),
       render_task(morvane::toolkit::RenderTask::LIST_SERVICES)});
  // Coralogix's logs (JSON Lines: the query id, then its results), SigNoz's
  // logs, traces, alert rules and dashboards, New Relic's NRQL rows.
  families.push_back(
      {"coralogix logs", "POST /api/v1/dataprime/query",
       [](size_t count) {
         return std::string(R"({"queryId":{"queryId":"6f1c2a"}})") + "\n" + R"({"result":{"results":[)" +
                joined(count, [](std::string& out, size_t index) {
                  out += R"({"labels":[],"userData":"{\"m\":\"timeout )" + std::to_string(index) + R"(\"}"})";
                }) + "]}}\n";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
       [](const std::string& url) {
         const auto connector = coralogix_connector(url);
         morvane::toolkit::CoralogixTask task;
         task.set_type(morvane::toolkit::CoralogixTask::FETCH_LOGS);
         task.mutable_fetch_logs()->mutable_query()->set_value("level:error");
         task.mutable_fetch_logs()->mutable_limit()->set_value(1'000'000);
         const auto outcome = morvane::toolkit::CoralogixSourceManager().execute_fetch_logs({}, task, &*connector);
         return outcome_bytes(outcome);
       }});
  const auto signoz_credentials = [](int port) {
    return "signoz:\n  signoz_api_url: http://127.0.0.1:" + std::to_string(port) + "\n  signoz_api_token: bench-token\n";
  };
  const auto signoz_rows = [](size_t count, const char* row) {
    return std::string(R"({"status":"success","data":{"type":"raw","meta":{"rowsScanned":1,"bytesScanned":1,)"
                       R"("durationMs":1},"data":{"results":[{"queryName":"A","nextCursor":"","rows":[)") +
           joined(count, [row](std::string& out, size_t index) {
             out += R"({"timestamp":"2025-12-14T00:05Z","data":{)";
             out += row;
             out += std::to_string(index) + R"("}})";
           }) +
           "]}]}}}";
  };
  families.push_back({"signoz logs", "POST /api/v5/query_range",
                      [signoz_rows](size_t count) { return signoz_rows(count, R"("body":"e )"); },
                      "signoz_fetch_logs", OrderedJson{{"query", "severity_text = 'ERROR'"}, {"limit", 10000}},
                      signoz_credentials, ""});
  families.push_back({"signoz traces", "POST /api/v5/query_range",
                      [signoz_rows](size_t count) { return signoz_rows(count, R"("spanID":"s)"); },
                      "signoz_fetch_traces", OrderedJson{{"service_name", "checkout"}, {"limit", 10000}},
                      signoz_credentials, ""});
  families.push_back({"signoz alert-rules", "GET /api/v1/rules",
                      [](size_t count) {
                        return R"({"status":"success","data":{"rules":[)" +
                               joined(count, [](std::string& out, size_t index) {
                                 const std::string n = std::to_string(index);
                                 out += R"({"id":")" + n + R"(","alert":"errors )" + n + R"(","state":"firing"})";
                               }) + "]}}";
                      },
                      "signoz_fetch_alert_rules", OrderedJson::object(), signoz_credentials, ""});
  families.push_back({"signoz dashboards", "GET /api/v1/dashboards",
                      [](size_t count) {
                        return R"({"status":"success","data":[)" +
                               joined(count, [](std::string& out, size_t index) {
                                 const std::string n = std::to_string(index);
                                 out += R"({"id":)" + n + R"(,"uuid":"d)" + n + R"(","data":{"title":"t)" + n + R"("}})";
                               }) + "]}";
                      },
                      "signoz_fetch_dashboards", OrderedJson::object(), signoz_credentials, ""});
  // GitHub's commits of a file (the hundred asked for looked up one by one)
  // and a paged listing of repositories.
  OrderedJson commit_details = OrderedJson::object();
  for (int index = 0; index < 100; ++index) {
    const std::string sha = "c" + std::to_string(index);
    commit_details["GET /repos/acme/payments-gateway/commits/" + sha] = {
        {"json", {{"sha", sha}, {"files", OrderedJson::array({{{"filename", "pay.py"}, {"patch", "+def charge():"}}})}}}};
  }
  families.push_back(
      {"github file-commits", "GET /repos/acme/payments-gateway/commits",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"sha":"c)" + n + R"(","commit":{"message":"fix )" + n + R"("}})";
                }) + "]";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.github.com", nullptr, commit_details,
       [](const std::string&) {
         const auto connector = bench_connector(
             "github", OrderedJson{{"type", "GITHUB"}, {"token", "ghp_bench"}, {"org", "acme"}});
         morvane::toolkit::GithubTask task;
         task.set_type(morvane::toolkit::GithubTask::FETCH_RELATED_COMMITS);
         task.mutable_fetch_related_commits()->mutable_repo()->set_value("payments-gateway");
         task.mutable_fetch_related_commits()->mutable_file_path()->set_value("pay.py");
         task.mutable_fetch_related_commits()->mutable_function_name()->set_value("charge");
         return outcome_bytes(morvane::toolkit::GithubSourceManager().execute_fetch_related_commits({}, task, &*connector));
       }});
  families.push_back(
      {"github repo-walk", "GET /orgs/acme/repos",
       [](size_t count) {
         return "[" + joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"name":"repo-)" + n + R"(","full_name":"acme/repo-)" + n + R"("})";
                }) + "]";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.github.com", nullptr,
       OrderedJson{{"GET /orgs/acme/repos?page=2", {{"json", OrderedJson::array()}}}},
       [](const std::string&) {
         const auto repos = morvane::toolkit::GithubApiProcessor("ghp_bench", "acme").list_all_repos();
         return repos.dump().size();
       }});
  // SigNoz's logs of one trace (a v4 list panel's rows), a ClickHouse query's
  // rows, a builder query's series (a table panel, the tool's own) and one
  // APM metric's series, as SigNoz's query-range answers have them.
  {
    const auto signoz_connector = [](const std::string& url) {
      return bench_connector(
          "signoz", OrderedJson{{"type", "SIGNOZ"}, {"signoz_api_url", url}, {"signoz_api_token", "bench-token"}});
    };
    const auto signoz_points = [](size_t count) {
      return std::string(R"({"status":"success","data":{"resultType":"","result":[{"queryName":"A","series":[)"
                         R"({"labels":{"operation":"POST /pay"},"labelsArray":[{"operation":"POST /pay"}],"values":[)") +
             joined(count, [](std::string& out, size_t index) {
               out += R"({"timestamp":)" + std::to_string(1765670400000 + index * 1000) + R"(,"value":")" +
                      std::to_string(index % 97) + R"("})";
             }) +
             R"(]}],"list":null}]}})";
    };
    families.push_back(
        {"signoz trace-logs", "POST /api/v4/query_range",
         [](size_t count) {
           return R"({"status":"success","data":{"resultType":"","result":[{"queryName":"A","series":null,"list":[)" +
                  joined(count, [](std::string& out, size_t index) {
                    // Short, so that 10^6 of them stay under the 64 MiB bound.
                    out += R"({"timestamp":"2025-12-14T00:05Z","data":{"body":"e)" + std::to_string(index) + R"("}})";
                  }) +
                  "]}]}}";
         },
         "signoz_fetch_logs_for_trace", OrderedJson{{"trace_id", "4bf92f35"}}, signoz_credentials, ""});
    families.push_back(
        {"signoz clickhouse", "POST /api/v5/query_range",
         [](size_t count) {
           return std::string(R"({"status":"success","data":{"type":"raw","meta":{"rowsScanned":1,"bytesScanned":1,)"
                              R"("durationMs":1},"data":{"results":[{"queryName":"A","nextCursor":"","rows":[)") +
                  joined(count, [](std::string& out, size_t index) {
                    out += R"({"timestamp":"2025-12-14T00:05Z","data":{"serviceName":"s)" + std::to_string(index) +
                           R"("}})";
                  }) +
                  "]}]}}}";
         },
         "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
         [signoz_connector](const std::string& url) {
           const auto connector = signoz_connector(url);
           morvane::toolkit::SignozTask task;
           task.set_type(morvane::toolkit::SignozTask::CLICKHOUSE_QUERY);
           task.mutable_clickhouse_query()->mutable_query()->set_value(
               "SELECT serviceName FROM signoz_traces.distributed_signoz_index_v3");
           task.mutable_clickhouse_query()->mutable_request_type()->set_value("logs");
           return outcome_bytes(
               morvane::toolkit::SignozSourceManager().execute_clickhouse_query(bench_hour(), task, &*connector));
         }});
    families.push_back({"signoz builder", "POST /api/v4/query_range", signoz_points, "signoz_builder_query",
                        OrderedJson{{"query_data", {{"A", {{"queryName", "A"}, {"dataSource", "metrics"}}}}},
                                    {"duration", "1h"}},
                        signoz_credentials, ""});
    families.push_back(
        {"signoz apm", "POST /api/v4/query_range", signoz_points, "", OrderedJson::object(),
         [](int) { return std::string(); }, "", nullptr,
         OrderedJson{{"POST /api/v1/services", {{"json", OrderedJson::array({{{"serviceName", "checkout"}}})}}}},
         [signoz_connector](const std::string& url) {
           const auto connector = signoz_connector(url);
           morvane::toolkit::SignozTask task;
           task.set_type(morvane::toolkit::SignozTask::FETCH_APM_METRICS);
           auto* fields = task.mutable_fetch_apm_metrics();
           fields->mutable_service_name()->set_value("checkout");
           fields->mutable_metrics()->set_value(R"(["request_rate"])");
           return outcome_bytes(
               morvane::toolkit::SignozSourceManager().execute_fetch_apm_metrics(bench_hour(), task, &*connector));
         }});
  }
  // An APM view of New Relic (a FACET ... TIMESERIES query: NRDB's facets of
  // 366 time slices each, the same points again as rows), Coralogix's
  // PromQL range query (series of a thousand points) and its connection
  // test (one line of results), and Cloud Logging's entries (the tool asks
  // 2000 at most: entries of 500 structured fields).
  families.push_back(
      {"newrelic apm-view", "POST /graphql",
       [](size_t count) {
         const auto minute = [](size_t slice) { return std::to_string(1768471200 + 60 * slice); };
         std::string facets, rows;
         for (size_t first = 0; first < count; first += 366) {
           const std::string name = "WebTransaction/checkout-" + std::to_string(first / 366);
           if (first > 0) facets += ',';
           facets += R"({"name":")" + name + R"(","timeSeries":[)";
           const size_t slices = std::min<size_t>(366, count - first);
           facets += joined(slices, [&](std::string& out, size_t slice) {
             out += R"({"results":[{"sum":)" + std::to_string((first + slice) % 97) + R"(}],"beginTimeSeconds":)" +
                    minute(slice) + R"(,"endTimeSeconds":)" + minute(slice + 1) + R"(,"inspectedCount":3})";
           });
           facets += "]}";
           if (first > 0) rows += ',';
           rows += joined(slices, [&](std::string& out, size_t slice) {
             out += R"({"facet":")" + name + R"(","beginTimeSeconds":)" + minute(slice) + R"(,"endTimeSeconds":)" +
                    minute(slice + 1) + R"(,"sum.apm.service.overview.web":)" + std::to_string((first + slice) % 97) +
                    "}";
           });
         }
         return R"({"data":{"actor":{"account":{"nrql":{"metadata":{"eventTypes":["Metric"],"facets":["segmentName"],)"
                R"("messages":[],"timeWindow":{"begin":1768471200000,"compareWith":null,"end":1768493160000}},)"
                R"("nrql":"SELECT sum(apm.service.overview.web * 1000) FROM Metric FACET segmentName TIMESERIES",)"
                R"("otherResult":null,"previousResults":null,"rawResponse":{"facets":[)" +
                facets + R"(]},"results":[)" + rows + R"(],"totalResult":null}}}}})";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "api.newrelic.com", nullptr,
       OrderedJson::object(),
       [](const std::string&) {
         morvane::toolkit::NewRelicGraphQlConnector connector("NRAK-BENCH", "1234567", "api.newrelic.com");
         morvane::toolkit::NrqlAnswer reply = connector.read_nrql_query(
             "SELECT sum(apm.service.overview.web * 1000) FROM Metric FACET segmentName TIMESERIES", true);
         const auto series = morvane::toolkit::newrelic::apm_series(reply.items, reply.facets, "Web transactions time");
         morvane::toolkit::TimeseriesText text;
         for (const auto& one : series) text.add(one);
         return text.take().size();
       },
       250'000});
  families.push_back(
      {"coralogix metrics", "GET /metrics/api/v1/query_range",
       [](size_t count) {
         std::string text = R"({"status":"success","data":{"resultType":"matrix","result":[)";
         for (size_t first = 0; first < count; first += 1000) {
           if (first > 0) text += ',';
           text += R"({"metric":{"__name__":"http_requests_total","pod":"web-)" + std::to_string(first / 1000) +
                   R"("},"values":[)";
           text += joined(std::min<size_t>(1000, count - first), [](std::string& out, size_t index) {
             out += "[" + std::to_string(1768471200 + 60 * index) + R"(,")" + std::to_string(index % 97) + R"("])";
           });
           text += "]}";
         }
         return text + "]}}";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
       [](const std::string& url) {
         const auto connector = coralogix_connector(url);
         morvane::toolkit::CoralogixTask task;
         task.set_type(morvane::toolkit::CoralogixTask::FETCH_METRICS);
         task.mutable_fetch_metrics()->mutable_query()->set_value("sum(rate(http_requests_total[5m])) by (pod)");
         return outcome_bytes(morvane::toolkit::CoralogixSourceManager().execute_fetch_metrics({}, task, &*connector));
       }});
  families.push_back(
      {"coralogix conn-test", "POST /api/v1/dataprime/query",
       [](size_t count) {
         return std::string(R"({"queryId":{"queryId":"6f1c2a"}})") + "\n" + R"({"warning":{},"results":[)" +
                joined(count, [](std::string& out, size_t index) {
                  out += R"({"labels":[],"userData":"{\"m\":\"timeout )" + std::to_string(index) + R"(\"}"})";
                }) + "]}\n";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
       [](const std::string& url) {
         const auto connector = coralogix_connector(url);
         const auto outcome = morvane::toolkit::CoralogixSourceManager().test_connector(*connector);
         if (!outcome.ok) throw std::runtime_error(outcome.message.value_or("the connection test failed"));
         return size_t{0};
       }});
  families.push_back(
      {"gcm logs", "POST /v2/entries:list",
       [](size_t count) {
         return R"({"entries":[)" + joined((count + 499) / 500, [count](std::string& out, size_t entry) {
                  out += R"({"insertId":"e)" + std::to_string(entry) + R"(","logName":"projects/acme-ops/logs/app",)"
                         R"("severity":"ERROR","timestamp":")" + bench_time(entry) + R"(","jsonPayload":{)";
                  out += joined(std::min<size_t>(500, count - entry * 500), [](std::string& field, size_t index) {
                    field += R"("f)" + std::to_string(index) + R"(":)" + std::to_string(index % 97);
                  });
                  out += "}}";
                }) + R"(],"nextPageToken":"bench-next"})";
       },
       "gcp_log_query", OrderedJson{{"filter_query", "severity>=ERROR"}, {"limit", 2000}},
       [](int) {
         static const morvane::testing::RsaTestKey key;
         return "gcp:\n  project_id: acme-ops\n  service_account_json: '" +
                google_account_json(key, "acme-ops") + "'\n";
       },
       "logging.googleapis.com,oauth2.googleapis.com", nullptr,
       OrderedJson{{"POST /token", {{"json", {{"access_token", "ya29.bench"}, {"expires_in", 3600}, {"token_type", "Bearer"}}}}}}});
  // A Log Analytics query's first table: its columns, then its rows as lists
  // of values.
  families.push_back(
      {"azure logs", "POST /v1/workspaces/4b2c1a9e-0d3f-4c55-9a61-2f7b8e0c1d23/query",
       [](size_t count) {
         return R"({"tables":[{"name":"PrimaryResult","columns":[{"name":"TimeGenerated","type":"datetime"},)"
                R"({"name":"Level","type":"string"},{"name":"Message","type":"string"}],"rows":[)" +
                joined(count, [](std::string& out, size_t index) {
                  out += R"([")" + bench_time(index) + R"(","Error","timeout )" + std::to_string(index) + R"("])";
                }) + "]}]}";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr,
       azure_sign_in_route(),
       [](const std::string& url) {
         const auto connector = azure_connector();
         morvane::toolkit::AzureTask task;
         task.set_type(morvane::toolkit::AzureTask::FILTER_LOG_EVENTS);
         task.mutable_filter_log_events()->mutable_workspace_id()->set_value("4b2c1a9e-0d3f-4c55-9a61-2f7b8e0c1d23");
         task.mutable_filter_log_events()->mutable_filter_query()->set_value("AppExceptions");
         return outcome_bytes(morvane::toolkit::AzureSourceManager(morvane::toolkit::AzureEndpoints{url, url, url})
                                  .execute_filter_log_events(bench_hour(), task, &*connector));
       }});
  // Argo CD's applications, every one in one list (items kept short; the
  // 64 MiB an answer may be holds 750,000 of them).
  families.push_back(
      {"argocd apps", "GET /api/v1/applications",
       [](size_t count) {
         return R"({"metadata":{"resourceVersion":"9"},"items":[)" +
                joined(count, [](std::string& out, size_t index) {
                  const std::string n = std::to_string(index);
                  out += R"({"metadata":{"name":"app-)" + n + R"("},"status":{"health":{"status":"Healthy"}}})";
                }) + "]}";
       },
       "", OrderedJson::object(), [](int) { return std::string(); }, "", nullptr, OrderedJson::object(),
       [](const std::string& url) {
         const auto connector = bench_connector(
             "argocd", OrderedJson{{"type", "ARGOCD"}, {"argocd_server", url}, {"argocd_token", "bench-token"}});
         morvane::toolkit::ArgoCDTask task;
         task.set_type(morvane::toolkit::ArgoCDTask::FETCH_APPS);
         return outcome_bytes(morvane::toolkit::ArgoCDSourceManager().execute_fetch_apps({}, task, &*connector));
       },
       750'000});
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
//! The child prints its row and exits with its RunEnd.
RunEnd task_run(const ItemsFamily& family, size_t count, size_t answer_bytes, const std::string& url,
                const std::map<std::string, std::optional<std::string>>& hooks) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    RunEnd end = RunEnd::failed;
    // What the bench freed before (an answer it wrote, an earlier run in
    // its own process) goes back to the system first: reused, it would
    // hide the task's peak. The heap is then set up as the worker's own.
    malloc_trim(0);
    morvane::return_freed_memory_to_the_system();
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
      end = print_run(family, count, answer_bytes, result_bytes, peak - before, run_seconds, "task in a child,");
    } catch (const std::exception& error) {
      end = print_failure(family.name, error.what());
    }
    std::fflush(stdout);
    _exit(static_cast<int>(end));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return print_failure(family.name, "the task's process ended abnormally");
  }
  const int code = WEXITSTATUS(status);
  return code == 0 ? RunEnd::within : code == 1 ? RunEnd::above : RunEnd::failed;
}

//! The failure a run's tool call `call_id` answered, from its output in the
//! stream: a failed call's output is its error alone, {"error": ...}; a
//! call whose result lists nothing (its data an error or a text) did not
//! read the answer either. Nothing when the call succeeded.
std::optional<std::string> tool_failure(const OrderedJson& reply, const std::string& call_id) {
  std::optional<OrderedJson> output;
  for (const auto& chunk : reply["result"]["chunks"]) {
    const std::string& frame = chunk.get_ref<const std::string&>();
    if (frame.find("response.tool_output.chunk") == std::string::npos || frame.find(call_id) == std::string::npos) {
      continue;
    }
    const OrderedJson event = morvane::parse_json_or_discarded<OrderedJson>(frame.substr(6));
    if (event.is_object() && event.value("tool_call_id", "") == call_id) output = event;
  }
  if (!output) return "the stream holds no output of the call";
  const std::string head = output->value("chunk", std::string());
  // A long output is a succeeded one (a failure's is its error alone); its
  // head is not whole JSON.
  if (output->value("truncated", false)) {
    if (head.starts_with("{\"error\"")) return head.substr(0, 400);
    return std::nullopt;
  }
  const OrderedJson result = morvane::parse_json_or_discarded<OrderedJson>(head);
  if (!result.is_object()) return "the call's output is not JSON: " + head.substr(0, 200);
  if (result.value("success", false) != true) {
    const auto error = result.find("error");
    return error != result.end() ? (error->is_string() ? error->get<std::string>() : error->dump()) : head.substr(0, 400);
  }
  const OrderedJson data = result.value("data", OrderedJson());
  // A shaped result, or a list of one (a vendor's own list of items is no
  // result to look into).
  const OrderedJson& first = data.is_array() && data.size() == 1 ? data[0] : data;
  if (first.is_object()) {
    if (const auto error = first.find("error"); error != first.end() && error->is_string() && !error->get<std::string>().empty()) {
      return error->get<std::string>();
    }
    const bool lists = first.contains("table") || first.contains("logs") || first.contains("timeseries") ||
                       first.contains("api_response");
    if (const auto text = first.find("text"); text != first.end() && !lists) {
      return "the tool answered a text: " + text->dump().substr(0, 400);
    }
  }
  return std::nullopt;
}

//! The peak of one run of `family`'s tool over an answer of `count` items
//! (fewer when the vendor's answers hold fewer: most_items).
RunEnd items_run(const ItemsFamily& family, size_t count) {
  if (family.most_items > 0 && count > family.most_items) {
    std::printf("  %-20s (%zu items: the most one answer holds)\n", family.name.c_str(), family.most_items);
    count = family.most_items;
  }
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
  std::vector<std::string> hosts;
  for (size_t start = 0; start < family.fixed_host.size();) {
    const size_t comma = std::min(family.fixed_host.find(',', start), family.fixed_host.size());
    hosts.push_back(family.fixed_host.substr(start, comma - start));
    start = comma + 1;
  }
  if (!hosts.empty()) {
    ca.emplace(hosts);
    vendor_script["tls"] = ca->tls();
  }
  morvane::testing::FakeVendor vendor(dir.path(), vendor_script, /*record=*/false);
  if (ca) {
    hooks["MORVANE_TEST_CA_FILE"] = ca->ca_file().string();
    std::string connect_to;
    for (const auto& host : hosts) {
      connect_to += (connect_to.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(vendor.port());
    }
    hooks["MORVANE_TEST_CONNECT_TO"] = connect_to;
  }
  if (family.task) {
    // Set for this run alone: the next family's fake is another.
    struct Hooks {
      const std::map<std::string, std::optional<std::string>>& set;
      ~Hooks() {
        for (const auto& [name, value] : set) ::unsetenv(name.c_str());
      }
    } scope{hooks};
    for (const auto& [name, value] : hooks) ::setenv(name.c_str(), value->c_str(), 1);
    // What the bench freed before goes back to the system first (as in
    // task_run). A failed task is told as failed, not measured.
    malloc_trim(0);
    ItemsFamily checked = family;
    checked.task = [&family](int port) {
      OrderedJson shaped = family.task(port);
      if (const auto failure = shaped_failure(shaped)) throw std::runtime_error(*failure);
      return shaped;
    };
    return items_task_run(checked, count, answer_bytes, vendor.port()) == 0 ? RunEnd::within : RunEnd::above;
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
  if (first.value("ok", false) != true) return print_failure(family.name, "the short run failed");
  if (const auto failure = tool_failure(first, "call_small")) {
    return print_failure(family.name, "the short run's tool failed: " + *failure);
  }
  const double before = resident_mb(pid);
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const auto run_start = std::chrono::steady_clock::now();
  MemoryTrace trace(worker, pid, before);
  const OrderedJson reply = worker.call("investigation_agent_stream", run_params("Which requests failed?"));
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
  const double peak = peak_resident_mb(pid);
  trace.print();
  if (reply.value("ok", false) != true) {
    return print_failure(family.name, "the large run failed: " + reply.dump().substr(0, 300));
  }
  if (const auto failure = tool_failure(reply, "call_big")) return print_failure(family.name, "the tool failed: " + *failure);
  return print_run(family, count, answer_bytes, tool_result_bytes(reply), peak - before, run_seconds, "run");
}

//! Every family that lists items (or those named), each over `count` items.
//! Status 0 when every peak is within the aim, 1 when one is above it, 2
//! when a family's run failed.
int items_runs(size_t count, const std::vector<std::string>& names) {
  std::printf("worker peak above its baseline for one answer of %zu items, per family (the aim: within %.0f times "
              "the answer)\n",
              count, kAllowedPeakRatio);
  std::vector<std::string> above;
  std::vector<std::string> failed;
  size_t runs = 0;
  for (const auto& family : items_families()) {
    if (!names.empty() && std::find(names.begin(), names.end(), family.name.substr(0, family.name.find(' '))) == names.end() &&
        std::find(names.begin(), names.end(), family.name) == names.end()) {
      continue;
    }
    ++runs;
    RunEnd end = RunEnd::failed;
    try {
      end = items_run(family, count);
    } catch (const std::exception& error) {
      end = print_failure(family.name, error.what());
    }
    if (end == RunEnd::above) above.push_back(family.name);
    if (end == RunEnd::failed) failed.push_back(family.name);
  }
  const auto listed = [](const std::vector<std::string>& list) {
    std::string text;
    for (const auto& name : list) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::printf("%zu families: %zu within %.0f times, %zu above (%s), %zu failed (%s)\n", runs,
              runs - above.size() - failed.size(), kAllowedPeakRatio, above.size(), listed(above).c_str(),
              failed.size(), listed(failed).c_str());
  if (runs == 0) {
    std::printf("no family is named so\n");
    return 2;
  }
  return !failed.empty() ? 2 : !above.empty() ? 1 : 0;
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
