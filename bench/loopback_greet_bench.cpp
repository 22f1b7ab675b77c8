// Round trips over the loopback host's WebSocket: `greet`, answered by the
// shell alone, then `ping` through `call_python_bridge` to the worker and
// back (the worker is started first).
//
//   loopback_greet_bench <port> <token> [calls]
#include <chrono>
#include <iostream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: loopback_greet_bench <port> <token> [calls]\n";
    return 2;
  }
  const int calls = argc > 3 ? std::stoi(argv[3]) : 5000;
  try {
    LoopbackClient client(argv[1], argv[2]);
    print_latency("greet over the loopback host", time_calls(calls, [&] {
                    if (client.invoke("greet", {{"name", "bench"}}).is_null()) throw std::runtime_error("no greeting");
                  }));

    client.invoke("start_python_bridge", nlohmann::json::object());
    const nlohmann::json ping_args = {{"method", "ping"}, {"params", nlohmann::json::object()}};
    print_latency("ping through call_python_bridge over the loopback host", time_calls(calls, [&] {
                    if (client.invoke("call_python_bridge", ping_args)["message"] != "pong") {
                      throw std::runtime_error("no pong");
                    }
                  }));
    client.invoke("stop_python_bridge", nlohmann::json::object());
  } catch (const std::exception& error) {
    std::cerr << "loopback_greet_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
