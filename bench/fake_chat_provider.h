// The OpenAI Chat Completions provider as the stream benches play it: a
// minimal HTTP/1.1 server on 127.0.0.1, port 0, that answers a request to
// /s<slot>/chat/completions with the stream armed for that slot and notes
// when it wrote each text fragment.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

using Clock = std::chrono::steady_clock;

//! The text fragment `index` of stream `slot`; distinct across all streams.
inline std::string fragment_text(int slot, int index) {
  return "s" + std::to_string(slot) + "f" + std::to_string(index) + " ";
}

//! Reads back what fragment_text wrote: false when `text` is no fragment.
inline bool read_fragment(std::string_view text, int& slot, int& index) {
  return std::sscanf(std::string(text).c_str(), "s%df%d", &slot, &index) == 2;
}

//! What the provider answers on one stream, and when it wrote each chunk.
struct StreamPlan {
  int chunks = 0;
  //! Chunks written together, in one write; the pause comes between writes.
  int chunks_per_write = 1;
  std::chrono::microseconds pause{0};
  std::vector<Clock::time_point> written;
  Clock::time_point request_read;
  bool done = false;
  std::string error;
};

//! Answers a request on /s<slot>/chat/completions with the plan armed for
//! that slot: a Chat Completions event stream, one event per HTTP chunk, the
//! content chunks `chunks_per_write` to a write. It lives as long as the
//! bench and stops when destroyed.
class FakeChatProvider {
 public:
  //! How long finished() waits for a stream to end.
  static constexpr auto kStreamBound = std::chrono::seconds(120);

  FakeChatProvider() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("provider socket: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeChatProvider() {
    // Wakes the blocked accept(); the connections end with their streams.
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& connection : connections_) connection.join();
  }

  FakeChatProvider(const FakeChatProvider&) = delete;
  FakeChatProvider& operator=(const FakeChatProvider&) = delete;

  int port() const { return port_; }

  //! Sets what the next request on `slot` is answered with.
  void arm(int slot, int chunks, std::chrono::microseconds pause, int chunks_per_write = 1) {
    std::lock_guard lock(mutex_);
    StreamPlan& plan = plans_[slot];
    plan = StreamPlan{};
    plan.chunks = chunks;
    plan.chunks_per_write = std::max(1, chunks_per_write);
    plan.pause = pause;
    plan.written.resize(static_cast<size_t>(chunks));
  }

  //! Waits until the stream of `slot` has been written out and answers its plan.
  StreamPlan finished(int slot) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kStreamBound, [&] { return plans_[slot].done; })) {
      throw std::runtime_error("the provider's stream " + std::to_string(slot) + " never ended");
    }
    return plans_[slot];
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t count = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      data.remove_prefix(static_cast<size_t>(count));
    }
    return true;
  }

  //! One server-sent event as one HTTP chunk.
  static std::string http_chunk(const std::string& data) {
    const std::string event = "data: " + data + "\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    return size + event + "\r\n";
  }

  static std::string completion_chunk(const nlohmann::json& delta, const nlohmann::json& finish_reason) {
    nlohmann::json chunk = {
        {"id", "chatcmpl-bench"},
        {"object", "chat.completion.chunk"},
        {"created", 1760000000},
        {"model", "gpt-4.1"},
        {"choices",
         nlohmann::json::array({nlohmann::json{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    return http_chunk(chunk.dump());
  }

  //! Reads the request head and body; answers the request path, or nothing
  //! when the connection broke.
  static std::optional<std::string> read_request(int fd) {
    std::string text;
    char buffer[16384];
    size_t head_end;
    while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      text.append(buffer, static_cast<size_t>(count));
    }
    std::string head = text.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t body_length = 0;
    if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      body_length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    if (head.find("\r\nexpect: 100-continue") != std::string::npos &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
    size_t body_read = text.size() - head_end - 4;
    while (body_read < body_length) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      body_read += static_cast<size_t>(count);
    }
    const size_t path_start = text.find(' ');
    const size_t path_end = text.find(' ', path_start + 1);
    if (path_start == std::string::npos || path_end == std::string::npos) return std::string();
    return text.substr(path_start + 1, path_end - path_start - 1);
  }

  void serve(int fd) {
    const auto path = read_request(fd);
    const auto request_read = Clock::now();
    if (!path) return;
    int slot = -1;
    char tail[64] = {};
    if (std::sscanf(path->c_str(), "/s%d/%63s", &slot, tail) != 2 || std::string(tail) != "chat/completions") {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int chunks;
    int per_write;
    std::chrono::microseconds pause;
    std::vector<Clock::time_point> written;
    {
      std::lock_guard lock(mutex_);
      if (!plans_.contains(slot)) return;
      chunks = plans_[slot].chunks;
      per_write = plans_[slot].chunks_per_write;
      pause = plans_[slot].pause;
      written.resize(static_cast<size_t>(chunks));
    }
    // Each write leaves at once, as a provider's server does it; without
    // this Nagle's algorithm would hold small writes back behind unacknowledged ones.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::string error;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head + completion_chunk(nlohmann::json{{"role", "assistant"}, {"content", ""}}, nullptr))) {
      error = "the worker closed the connection before the stream";
    }
    const auto start = Clock::now();
    for (int first = 0, write_idx = 0; first < chunks && error.empty(); first += per_write, ++write_idx) {
      if (pause.count() > 0) std::this_thread::sleep_until(start + pause * write_idx);
      const int last = std::min(chunks, first + per_write);
      std::string together;
      for (int index = first; index < last; ++index) {
        together += completion_chunk(nlohmann::json{{"content", fragment_text(slot, index)}}, nullptr);
      }
      if (!send_all(fd, together)) error = "the worker closed the connection during the stream";
      const auto now = Clock::now();
      for (int index = first; index < last; ++index) written[static_cast<size_t>(index)] = now;
    }
    if (error.empty() &&
        !send_all(fd, completion_chunk(nlohmann::json::object(), "stop") + http_chunk("[DONE]") + "0\r\n\r\n")) {
      error = "the worker closed the connection before the end of the stream";
    }
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    StreamPlan& plan = plans_[slot];
    plan.written = std::move(written);
    plan.request_read = request_read;
    plan.error = std::move(error);
    plan.done = true;
    changed_.notify_all();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then the destructor
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, StreamPlan> plans_;
};

}  // namespace bench
