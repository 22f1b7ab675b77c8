// Cost of keeping a request small when one tool output is 5 MB of log
// lines: compaction of the conversation within the question (the output is
// sampled; as plain text, and wrapped in a JSON result whose one long text
// line is cut, both for a new output and for one compacted before) and at
// the next question (it becomes a placeholder), a
// search and a range read of the stored output, and the reconstruction for
// the save.
//
//   compaction_bench [rounds, default 5] [megabytes, default 5]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "stats.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/json_encoding.h"
#include "worker/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::worker::OrderedJson;
namespace compaction = morvane::worker::context_compaction;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Log lines of a busy service, about `bytes` long, every 13th an error.
std::string log_output(std::size_t bytes) {
  static const char* const services[] = {"checkout-api", "payments", "inventory", "gateway"};
  std::string text;
  text.reserve(bytes + 200);
  for (std::size_t number = 1; text.size() < bytes; ++number) {
    const bool error = number % 13 == 0;
    text += fmt::format(
        "2026-12-13T{:02}:{:02}:{:02}.{:03}Z {} {} pod={}-7f9c{} trace={:016x} method=GET path=/api/v1/orders/{} "
        "status={} latency_ms={}{}\n",
        number / 3600 % 24, number / 60 % 60, number % 60, number % 1000, error ? "ERROR" : "INFO",
        services[number % 4], services[number % 4], number % 7, number * 2654435761u, number % 50000,
        error ? 503 : 200, number * 7 % 1500, error ? " error=\"upstream connect timeout\"" : "");
  }
  return text;
}

OrderedJson call(const std::string& id, const std::string& name, const std::string& arguments) {
  return OrderedJson{{"id", id}, {"type", "function"}, {"function", OrderedJson{{"name", name}, {"arguments", arguments}}}};
}

template <class Work>
double time_rounds(int rounds, const char* label, Work&& work) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    work();
    times.push_back(millis_since(start));
  }
  std::printf("%s: median %.1f ms, best %.1f ms over %d rounds\n", label, percentile(times, 50), percentile(times, 0),
              rounds);
  return percentile(times, 50);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 5.0;
  const std::string log = log_output(static_cast<std::size_t>(megabytes * 1e6));
  const std::string& content = log;
  const std::string wrapped = morvane::worker::encode_line(OrderedJson{{"success", true}, {"data", log}});
  morvane::worker::count_tokens("warm up");  // loads the ranks

  const auto tokens_start = Clock::now();
  const std::size_t tokens = morvane::worker::count_tokens(content);
  std::printf("tool output: %.2f MB, %zu tokens (counted in %.1f ms)\n", static_cast<double>(content.size()) / 1e6,
              tokens, millis_since(tokens_start));

  const std::string investigation = "bench-compaction";
  compaction::ToolDataRun run(investigation);
  OrderedJson conversation = OrderedJson::array({
      OrderedJson{{"role", "system"}, {"content", "You investigate production incidents."}},
      OrderedJson{{"role", "user"}, {"content", "Why did checkout fail at 10:00?"}},
      OrderedJson{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls", OrderedJson::array({call("call_logs", "fetch_logs", R"({"service": "checkout-api"})")})}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "call_logs"}, {"content", content}},
  });

  OrderedJson request;
  time_rounds(rounds, "compaction within the question (output sampled)",
              [&] { request = compaction::compact_messages_for_context(conversation, investigation); });
  std::string wire = morvane::worker::encode_line(request);
  std::printf("  request: %zu messages, %zu bytes, %zu tokens\n", request.size(), wire.size(),
              morvane::worker::count_tokens(wire));

  // A new output, first time: each round's output differs in its first
  // line and goes to an investigation of its own, so no count, sample or
  // stored record of an earlier round is reused. Beside it, in the same
  // rounds, what counting its tokens and nlohmann's plain parse take alone.
  auto first_time = [&](const char* label, const std::function<std::string(int)>& output) {
    std::vector<OrderedJson> fresh;
    for (int round = 0; round < rounds; ++round) {
      OrderedJson copy = conversation;
      copy[3]["content"] = output(round);
      fresh.push_back(std::move(copy));
    }
    std::vector<double> counting, parsing;
    for (const OrderedJson& copy : fresh) {
      const std::string& text = copy[3]["content"].get_ref<const std::string&>();
      auto start = Clock::now();
      morvane::worker::count_tokens(text);
      counting.push_back(millis_since(start));
      start = Clock::now();
      try {
        OrderedJson parsed = OrderedJson::parse(text);
      } catch (const OrderedJson::exception&) {
      }
      parsing.push_back(millis_since(start));
    }
    int round = 0;
    std::vector<double> times;
    for (const OrderedJson& copy : fresh) {
      const std::string id = fmt::format("bench-first-{}", round++);
      const auto start = Clock::now();
      request = compaction::compact_messages_for_context(copy, id);
      times.push_back(millis_since(start));
      compaction::cleanup_tool_data_store(id);
    }
    std::printf("compaction within the question, %s, first time (no memo): median %.1f ms (best %.1f, worst %.1f)\n",
                label, percentile(times, 50), percentile(times, 0), percentile(times, 100));
    std::printf("  alone: counting its tokens median %.1f ms (best %.1f), nlohmann's plain parse median %.1f ms (best %.1f)\n",
                percentile(counting, 50), percentile(counting, 0), percentile(parsing, 50), percentile(parsing, 0));
  };
  first_time("plain text", [&](int round) { return fmt::format("round {} of the first-time figure\n", round) + log; });
  first_time("JSON result", [&](int round) {
    return morvane::worker::encode_line(
        OrderedJson{{"success", true}, {"data", fmt::format("round {} of the first-time figure\n", round) + log}});
  });
  // The same lines as one line: a command's output without line feeds.
  std::string one_line = log;
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  first_time("one 5 MB line", [&](int round) { return fmt::format("round {} ", round) + one_line; });
  // Rows of a table as a JSON array of objects, about the same size.
  std::string rows = "[";
  for (std::size_t number = 1; rows.size() < log.size(); ++number) {
    rows += fmt::format(R"({}{{"id":{},"service":"checkout-api","status":{},"latency_ms":{},"path":"/api/v1/orders/{}"}})",
                        number > 1 ? "," : "", number, number % 13 == 0 ? 503 : 200, number * 7 % 1500, number % 50000);
  }
  rows += "]";
  first_time("JSON array of objects", [&](int round) { return rows.substr(0, 1) + fmt::format(R"({{"round":{}}},)", round) + rows.substr(1); });

  OrderedJson wrapped_conversation = conversation;
  wrapped_conversation[3]["content"] = wrapped;
  request = compaction::compact_messages_for_context(wrapped_conversation, "bench-wrapped");  // fills the memo
  time_rounds(rounds, "compaction within the question, JSON result, memoised (same output again)",
              [&] { request = compaction::compact_messages_for_context(wrapped_conversation, "bench-wrapped"); });
  wire = morvane::worker::encode_line(request);
  std::printf("  request: %zu messages, %zu bytes, %zu tokens\n", request.size(), wire.size(),
              morvane::worker::count_tokens(wire));
  compaction::cleanup_tool_data_store("bench-wrapped");

  conversation.push_back(OrderedJson{{"role", "assistant"}, {"content", "The gateway timed out."}});
  conversation.push_back(OrderedJson{{"role", "user"}, {"content", "And at 11:00?"}});
  time_rounds(rounds, "compaction at the next question (placeholder)",
              [&] { request = compaction::compact_messages_for_context(conversation, investigation); });
  wire = morvane::worker::encode_line(request);
  std::printf("  request: %zu messages, %zu bytes, %zu tokens\n", request.size(), wire.size(),
              morvane::worker::count_tokens(wire));

  OrderedJson answer;
  compaction::ToolDataQuery search;
  search.pattern = "upstream connect timeout";
  time_rounds(rounds, "get_tool_data_with_grep search (limit 100)",
              [&] { answer = compaction::get_tool_data_with_grep(investigation, "call_logs", search); });
  std::printf("  %s matches, %s shown, answer %zu tokens\n", answer.at("match_count").dump().c_str(),
              answer.at("matches_shown").dump().c_str(),
              morvane::worker::count_tokens(morvane::worker::encode_line(answer)));

  compaction::ToolDataQuery range;
  range.start_line = 20000;
  range.end_line = 40000;
  time_rounds(rounds, "get_tool_data_with_grep range 20000-40000 (trimmed)",
              [&] { answer = compaction::get_tool_data_with_grep(investigation, "call_logs", range); });
  std::printf("  showing %s, answer %zu tokens\n", answer.at("showing_lines").get<std::string>().c_str(),
              morvane::worker::count_tokens(morvane::worker::encode_line(answer)));

  time_rounds(rounds, "reconstruction for the save",
              [&] { answer = compaction::reconstruct_messages_for_db(request, investigation); });
  run.cleanup();
  return 0;
}
