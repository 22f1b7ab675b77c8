// The investigation agent's stream as the page sees it: the bench plays the
// OpenAI Chat Completions provider on 127.0.0.1, starts the real program
// serving the interface (which starts the worker), listens to
// "investigation-chunk" over the WebSocket as the interface does, and times
// every text fragment from the moment its chunk has been written to the
// provider's socket until the event carrying it has been read from the
// page's WebSocket. The figure includes libcurl and the worker, the pipe to
// the shell, the shell's handling and the WebSocket.
//
//   agent_stream_page_bench <morvane> [runs] [chunks per run] [chunks per write] [pause between writes in us]
//
// Modes: bursts, the chunks of one write read together all the way (the
// pause between writes); one chunk per write with the same pause; one chunk
// per write without any pause.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_chat_provider.h"
#include "loopback_client.h"
#include "served_shell.h"
#include "stats.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using nlohmann::json;

constexpr int kSlot = 0;

double micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

//! Notes the arrival of every text fragment that `chunk` (one event's
//! frames) carries.
void note_fragments(std::string_view chunk, Clock::time_point now, std::vector<Clock::time_point>& arrived) {
  size_t start = 0;
  while (start < chunk.size()) {
    size_t end = chunk.find('\n', start);
    if (end == std::string_view::npos) end = chunk.size();
    const std::string_view line = chunk.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("data: ")) continue;
    const json event = json::parse(line.substr(6), nullptr, false);
    if (event.is_discarded() || event.value("type", "") != "response.text.delta") continue;
    int slot = -1, index = -1;
    if (!bench::read_fragment(event.value("delta", ""), slot, index) || slot != kSlot) continue;
    if (index >= 0 && static_cast<size_t>(index) < arrived.size()) arrived[static_cast<size_t>(index)] = now;
  }
}

//! One run: the agent asked for a stream the provider writes as armed;
//! answers each fragment's latency in microseconds.
std::vector<double> run_once(bench::FakeChatProvider& provider, LoopbackClient& page, int chunks, int per_write,
                             std::chrono::microseconds pause) {
  provider.arm(kSlot, chunks, pause, per_write);
  const int id = page.next_id();
  page.send_invoke(id, "investigation_agent_stream",
                   {{"message", "Stream " + std::to_string(chunks) + " fragments."},
                    {"apiKey", "k"},
                    {"provider", "openai"},
                    {"model", "gpt-4.1"},
                    {"investigationId", nullptr},
                    {"history", json::array()}});
  std::vector<Clock::time_point> arrived(static_cast<size_t>(chunks));
  for (;;) {
    json message = page.read_message();
    const auto now = Clock::now();
    if (message.value("type", "") == "event" && message.value("event", "") == "investigation-chunk") {
      const json& chunk = message["payload"]["chunk"];
      if (chunk.is_string()) note_fragments(chunk.get_ref<const std::string&>(), now, arrived);
      continue;
    }
    if (message.value("type", "") == "result" && message.value("id", -1) == id) {
      if (message["ok"] != true) throw std::runtime_error("the agent failed: " + message.dump().substr(0, 300));
      break;
    }
  }
  const bench::StreamPlan plan = provider.finished(kSlot);
  if (!plan.error.empty()) throw std::runtime_error(plan.error);
  std::vector<double> micros;
  micros.reserve(arrived.size());
  for (size_t index = 0; index < arrived.size(); ++index) {
    if (arrived[index] == Clock::time_point{}) {
      throw std::runtime_error("fragment " + std::to_string(index) + " never reached the page");
    }
    micros.push_back(micros_between(plan.written[index], arrived[index]));
  }
  return micros;
}

void measure(const char* label, bench::FakeChatProvider& provider, LoopbackClient& page, int runs, int chunks,
             int per_write, std::chrono::microseconds pause) {
  std::vector<double> p50s, p99s, maxima;
  for (int run = 0; run < runs; ++run) {
    const std::vector<double> micros = run_once(provider, page, chunks, per_write, pause);
    p50s.push_back(percentile(micros, 50));
    p99s.push_back(percentile(micros, 99));
    maxima.push_back(percentile(micros, 100));
  }
  std::printf("%s: %d runs of %d chunks, %d per write, %lld us apart, median (min–max): p50 %s us, p99 %s us, "
              "max %s us\n",
              label, runs, chunks, per_write, static_cast<long long>(pause.count()), spread(p50s).c_str(),
              spread(p99s).c_str(), spread(maxima).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: agent_stream_page_bench <morvane> [runs] [chunks per run] [chunks per write] "
                 "[pause between writes in us]\n";
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int chunks = argc > 3 ? std::max(1, std::atoi(argv[3])) : 500;
  const int per_write = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  const std::chrono::microseconds pause(argc > 5 ? std::max(0, std::atoi(argv[5])) : 5000);
  std::signal(SIGPIPE, SIG_IGN);

  std::string pattern = (fs::temp_directory_path() / "morvane-agent-stream-page-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  int status = 0;
  try {
    bench::FakeChatProvider provider;
    ServedShell shell(program, root,
                      {{"MORVANE_OPENAI_BASE_URL",
                        "http://127.0.0.1:" + std::to_string(provider.port()) + "/s" + std::to_string(kSlot)}});
    LoopbackClient page(shell.port(), shell.token());
    page.invoke("plugin:event|listen", {{"event", "investigation-chunk"}});
    page.ensure_worker();
    run_once(provider, page, 50, 1, std::chrono::microseconds(0));  // warm-up: the worker opens its store

    measure("page stream, bursts", provider, page, runs, chunks, per_write, pause);
    measure("page stream, one chunk per write", provider, page, runs, chunks, 1, pause / per_write);
    measure("page stream, no pause", provider, page, runs, chunks, 1, std::chrono::microseconds(0));
  } catch (const std::exception& error) {
    std::cerr << "agent_stream_page_bench: " << error.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
