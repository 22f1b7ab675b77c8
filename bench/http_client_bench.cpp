// Requests per second and latency of the HTTP client on loopback, for 1 KB
// and 1 MB JSON answers. The bench serves the answers itself from a minimal
// keep-alive HTTP/1.1 server on 127.0.0.1 (a thread per connection), so the
// figures are the client's: libcurl, the shared connection cache, the size
// checks and, for fetch_json, the depth check and the JSON parse.
//
//   http_client_bench [calls per case] [threads for the concurrent case]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/http/client.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = morvane::http;

//! A JSON array of objects, about `bytes` long.
std::string json_of_size(size_t bytes) {
  std::string text = "[";
  // Each entry, with its comma, is under 40 bytes for these sizes, so the array ends a little
  // short of `bytes`, closing bracket included.
  for (int index = 0; text.size() + 40 < bytes; ++index) {
    if (index > 0) text += ",";
    text += "{\"id\":" + std::to_string(index) + ",\"name\":\"item-" + std::to_string(index) + "\"}";
  }
  text += "]";
  return text;
}

// Answers every request with one of two prebuilt responses over keep-alive connections. Its
// threads are detached and never stop, so it lives until the process exits.
class Server {
 public:
  Server() {
    // The address is zero-initialised, so the port is 0 and the kernel picks one; getsockname
    // reads it back.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Any failure to bind, listen or read the port exits the process.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("http_client_bench: listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    // Both responses are built once, so serving a request costs only writes.
    small_ = answer(json_of_size(1024));
    large_ = answer(json_of_size(1024 * 1024));
    std::thread([this] { accept_loop(); }).detach();
  }
  int port() const { return port_; }

 private:
  // With a Content-Length and no Connection: close, the HTTP/1.1 client may keep the connection
  // for its next request.
  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  void accept_loop() {
    while (true) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Accept errors are retried without a pause.
      if (connection < 0) continue;
      int one = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::thread([this, connection] { serve(connection); }).detach();
    }
  }
  void serve(int connection) {
    std::string pending;
    char buffer[16384];
    while (true) {
      // One reply goes out per complete request head, so several requests, even pipelined ones,
      // are served on one connection until the peer closes.
      const size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t count = ::read(connection, buffer, sizeof(buffer));
        if (count <= 0) break;
        pending.append(buffer, static_cast<size_t>(count));
        continue;
      }
      // find gives npos when "/large" is absent, and npos is never below `end`. Any other path
      // gets the small answer, and request bodies are never read.
      const std::string& reply = pending.find("/large") < end ? large_ : small_;
      // Bytes past the head stay in `pending` as the start of the next request.
      pending.erase(0, end + 4);
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t count = ::write(connection, reply.data() + sent, reply.size() - sent);
        // A failed write closes the connection and ends its thread.
        if (count <= 0) {
          ::close(connection);
          return;
        }
        sent += static_cast<size_t>(count);
      }
    }
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::string small_, large_;
};

// Each thread fills its own sample vector, so recording needs no lock. The samples are merged only
// after every join.
void run_case(const char* label, const http::Url& url, int calls, int threads, bool parse) {
  std::vector<std::vector<double>> per_thread(static_cast<size_t>(threads));
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // The integer division drops the remainder; for example, 2000 calls on 3 threads makes 666
      // each, 1998 in all.
      for (int i = 0; i < calls / threads; ++i) {
        const auto begin = Clock::now();
        const bool ok = parse ? http::fetch_json(http::Request::get(url)).ok()
                              : http::fetch_text(http::Request::get(url)).ok();
        // Failed calls are still timed and counted in the samples.
        if (!ok) ++failures;
        per_thread[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // The wall time includes thread start and join, and the rate divides the merged sample count by
  // it.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& samples : per_thread) all.insert(all.end(), samples.begin(), samples.end());
  std::printf("http client, %s: %.0f requests/s, p50 %.1f us, p99 %.1f us (%zu calls, %d threads, %d failed)\n",
              label, static_cast<double>(all.size()) / seconds, percentile(all, 50), percentile(all, 99),
              all.size(), threads, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  // Forwards the client's log lines to stderr, keeping them apart from the figures on stdout.
  http::set_log_sink([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  Server server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto small = *http::Url::parse(base + "/small");
  const auto large = *http::Url::parse(base + "/large");
  // Warm-up: the connection cache and the allocator.
  run_case("warm-up", small, 50, 1, false);
  run_case("1 KB JSON, text", small, calls, 1, false);
  run_case("1 KB JSON, parsed", small, calls, 1, true);
  run_case("1 KB JSON, parsed, concurrent", small, calls, threads, true);
  // The 1 MB cases make a tenth as many calls, so each case takes a similar order of time.
  run_case("1 MB JSON, text", large, calls / 10, 1, false);
  run_case("1 MB JSON, parsed", large, calls / 10, 1, true);
  run_case("1 MB JSON, parsed, concurrent", large, calls / 10, threads, true);
  return 0;
}
