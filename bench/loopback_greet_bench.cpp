// Round-trip latency of `greet` over the loopback host's WebSocket.
//
//   loopback_greet_bench <port> <token> [calls]
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <string>

#include "stats.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: loopback_greet_bench <port> <token> [calls]\n";
    return 2;
  }
  const std::string port = argv[1];
  const std::string token = argv[2];
  const int calls = argc > 3 ? std::stoi(argv[3]) : 5000;

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  const std::string host = "127.0.0.1:" + port;
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set(beast::http::field::cookie, "morvane_token=" + token);
    request.set(beast::http::field::origin, "http://" + host);
  }));
  ws.handshake(host, "/ipc");

  std::vector<double> micros;
  micros.reserve(calls);
  beast::flat_buffer buffer;
  const int warmup = 200;
  for (int i = 0; i < calls + warmup; ++i) {
    nlohmann::json request = {{"type", "invoke"}, {"id", i}, {"cmd", "greet"}, {"args", {{"name", "bench"}}}};
    auto start = std::chrono::steady_clock::now();
    ws.write(asio::buffer(request.dump()));
    buffer.clear();
    ws.read(buffer);
    auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (reply["id"] != i || reply["ok"] != true) {
      std::cerr << "unexpected reply: " << reply.dump() << "\n";
      return 1;
    }
    if (i >= warmup) micros.push_back(elapsed);
  }
  ws.close(websocket::close_code::normal);
  print_latency("greet over the loopback host", micros);
  return 0;
}
