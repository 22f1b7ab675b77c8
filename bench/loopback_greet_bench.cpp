// Round trips over the loopback host's WebSocket: `greet`, answered by the
// shell alone, then `ping` through `call_python_bridge` to the worker and
// back (the worker is started first), one at a time; then `ping` the same
// way with 64 in flight on the one connection (the next sent as soon as a
// result frees a slot), over several runs.
//
//   loopback_greet_bench <port> <token> [calls] [in-flight calls] [in-flight runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "loopback_client.h"
#include "stats.h"

namespace {

template <class Call>
std::vector<double> time_calls(int calls, Call call) {
  constexpr int kWarmup = 200;
  std::vector<double> micros;
  micros.reserve(calls);
  for (int call_idx = 0; call_idx < calls + kWarmup; ++call_idx) {
    auto start = std::chrono::steady_clock::now();
    call();
    auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (call_idx >= kWarmup) micros.push_back(elapsed);
  }
  return micros;
}

//! One run of `calls` pings with `in_flight` of them sent ahead: answers the
//! requests per second and fills `micros` with each round trip.
double run_in_flight(LoopbackClient& client, int calls, int in_flight, std::vector<double>& micros) {
  using Clock = std::chrono::steady_clock;
  const nlohmann::json ping_args = {{"method", "ping"}, {"params", nlohmann::json::object()}};
  std::unordered_map<int, Clock::time_point> sent;
  int started = 0;
  auto send_next = [&] {
    const int id = client.next_id();
    sent[id] = Clock::now();
    client.send_invoke(id, "call_python_bridge", ping_args);
    ++started;
  };
  const auto began = Clock::now();
  for (int slot = 0; slot < std::min(in_flight, calls); ++slot) send_next();
  for (int received = 0; received < calls; ++received) {
    const int id = client.read_any_result();
    const auto at = sent.find(id);
    if (at == sent.end()) throw std::runtime_error("a result for an id never sent, or twice");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - at->second).count());
    sent.erase(at);
    if (started < calls) send_next();
  }
  return calls / std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: loopback_greet_bench <port> <token> [calls]\n";
    return 2;
  }
  const int calls = argc > 3 ? std::stoi(argv[3]) : 5000;
  const int in_flight_calls = argc > 4 ? std::stoi(argv[4]) : 20000;
  const int in_flight_runs = argc > 5 ? std::max(1, std::stoi(argv[5])) : 5;
  constexpr int kInFlight = 64;
  try {
    LoopbackClient client(argv[1], argv[2]);
    print_latency("greet over the loopback host", time_calls(calls, [&] {
                    if (client.invoke("greet", {{"name", "bench"}}).is_null()) throw std::runtime_error("no greeting");
                  }));

    client.ensure_worker();
    const nlohmann::json ping_args = {{"method", "ping"}, {"params", nlohmann::json::object()}};
    print_latency("ping through call_python_bridge over the loopback host", time_calls(calls, [&] {
                    if (client.invoke("call_python_bridge", ping_args)["message"] != "pong") {
                      throw std::runtime_error("no pong");
                    }
                  }));

    std::vector<double> warm_up;
    run_in_flight(client, 2000, kInFlight, warm_up);
    std::vector<double> rates, p50s, p99s;
    for (int run = 0; run < in_flight_runs; ++run) {
      std::vector<double> micros;
      rates.push_back(run_in_flight(client, in_flight_calls, kInFlight, micros));
      p50s.push_back(percentile(micros, 50));
      p99s.push_back(percentile(micros, 99));
    }
    std::printf("ping through call_python_bridge over the loopback host, %d in flight, %d runs of %d calls, "
                "median (min–max): %s requests/s, p50 %s us, p99 %s us\n",
                kInFlight, in_flight_runs, in_flight_calls, spread(rates, 0).c_str(), spread(p50s, 1).c_str(),
                spread(p99s, 1).c_str());
    std::fflush(stdout);
    client.invoke("stop_python_bridge", nlohmann::json::object());
  } catch (const std::exception& error) {
    std::cerr << "loopback_greet_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
