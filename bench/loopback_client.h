// A page's side of the loopback host, for the benches: one WebSocket to
// /ipc, invoke messages sent and their results read one at a time, or many
// sent ahead and their results read as they come.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

class LoopbackClient {
 public:
  LoopbackClient(const std::string& port, const std::string& token) : resolver_(io_), ws_(io_) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::asio::connect(ws_.next_layer(), resolver_.resolve("127.0.0.1", port));
    const std::string host = "127.0.0.1:" + port;
    ws_.set_option(websocket::stream_base::decorator([token, host](websocket::request_type& request) {
      request.set(beast::http::field::cookie, "morvane_token=" + token);
      request.set(beast::http::field::origin, "http://" + host);
    }));
    ws_.read_message_max(1ull << 31);
    ws_.handshake(host, "/ipc");
  }

  ~LoopbackClient() {
    boost::beast::error_code ignored;
    ws_.close(boost::beast::websocket::close_code::normal, ignored);
  }

  //! Sends an invoke of `command` and answers its result message; event
  //! messages read meanwhile are skipped. Throws when the result is an error.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    const int id = ++last_id_;
    send_invoke(id, command, args);
    return read_result(id);
  }

  //! Starts the worker unless it runs already (the shell starts it at launch).
  void ensure_worker() {
    try {
      invoke("start_python_bridge", nlohmann::json::object());
    } catch (const std::runtime_error& error) {
      if (std::string_view(error.what()).find("Worker bridge already running") == std::string_view::npos) throw;
    }
  }

  //! The next message, whatever it is.
  nlohmann::json read_message() {
    buffer_.clear();
    ws_.read(buffer_);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data()));
  }

  //! A fresh invoke id, for sending ahead with send_invoke.
  int next_id() { return ++last_id_; }

  void send_invoke(int id, const std::string& command, const nlohmann::json& args) {
    nlohmann::json request = {{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}};
    ws_.write(boost::asio::buffer(request.dump()));
  }

  //! Reads messages until a result arrives and answers its id; event
  //! messages are skipped. Throws when the result is an error.
  int read_any_result() {
    auto message = read_next_result();
    if (message["ok"] != true) throw std::runtime_error("command failed: " + message.dump().substr(0, 200));
    return message["id"].get<int>();
  }

  nlohmann::json read_result(int id) {
    auto message = read_next_result();
    if (message["id"] != id) throw std::runtime_error("unexpected result: " + message.dump().substr(0, 200));
    if (message["ok"] != true) throw std::runtime_error("command failed: " + message.dump().substr(0, 200));
    return std::move(message["value"]);
  }

 private:
  //! The next result message; event messages are skipped.
  nlohmann::json read_next_result() {
    for (;;) {
      buffer_.clear();
      ws_.read(buffer_);
      auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer_.data()));
      if (message.value("type", "") == "result") return message;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  int last_id_ = 0;
};
