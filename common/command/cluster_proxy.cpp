#include "common/command/cluster_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/storage/base64.h"
#include "common/text.h"

namespace morvane::command {

namespace {

using Clock = std::chrono::steady_clock;

// The most a request head (request line and headers) may hold.
constexpr std::size_t kMaxHeadBytes = 32 * 1024;
// How long a client may take to send its request head, and a connection
// to the cluster (or the upstream proxy) to open.
constexpr auto kHeadTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Size of the stack buffer each copy loop reads into, so one recv moves at most 64 KiB.
constexpr std::size_t kChunk = 64 * 1024;

// Adds O_NONBLOCK to the descriptor's existing flags rather than replacing them.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The remaining time is clamped to 0..60000 ms, so a passed deadline polls without waiting and the
// value always fits poll's int timeout.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events`; false at the deadline or when the
// proxy is closing.
bool wait_for(int fd, short events, int wake, Clock::time_point deadline) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int timeout = milliseconds_until(deadline);
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout (0), a poll error or any event on the wake pipe ends the wait as failed. The wake
    // byte is never read, so every waiter sees it.
    if (ready <= 0 || fds[1].revents != 0) return false;
    return true;
  }
}

bool write_all(int fd, std::string_view bytes, int wake, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as an error
    // instead.
    const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    // Only would-block waits for room; a zero return or any other error ends the write as failed.
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, wake, deadline)) continue;
    return false;
  }
  return true;
}

// Reads up to the end of a head ("\r\n\r\n"); `rest` gets what came after
// it. None when the head is too long, incomplete or late.
std::optional<std::string> read_head(int fd, int wake, std::string& rest) {
  const auto deadline = Clock::now() + kHeadTimeout;
  std::string data;
  char buffer[4096];
  while (true) {
    // The whole buffer is searched on each pass, so a terminator split between two recv calls is
    // still found.
    const auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = data.substr(end + 4);
      data.resize(end + 4);
      return data;
    }
    // Checked before each read, so the data may pass the cap by up to one 4096-byte buffer before
    // it is refused.
    if (data.size() > kMaxHeadBytes) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      data.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, wake, deadline)) continue;
    // A closed peer (0) or a hard error ends reading with no head.
    return std::nullopt;
  }
}

// Opens a TCP connection to host:port, each address in turn; `error` gets
// why none opened, in the words kubectl itself would use.
UniqueFd connect_to(const std::string& host, int port, int wake, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A host with a colon is an IPv6 literal, bracketed in the error text, e.g. ::1 with port 6443
  // gives [::1]:6443.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    error = "dial tcp: lookup " + host + ": no such host";
    return {};
  }
  const auto deadline = Clock::now() + kConnectTimeout;
  UniqueFd connected;
  // Starts as ETIMEDOUT, so an address list where no socket opens still reports a reason.
  int last = ETIMEDOUT;
  for (addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
    UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      last = errno;
      // A non-blocking connect normally returns EINPROGRESS; any other error moves on to the next
      // address.
      if (errno != EINPROGRESS) continue;
      if (!wait_for(fd.get(), POLLOUT, wake, deadline)) {
        last = ETIMEDOUT;
        continue;
      }
      int failure = 0;
      socklen_t size = sizeof failure;
      // Writability after a non-blocking connect only means it finished; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
        last = failure != 0 ? failure : errno;
        continue;
      }
    }
    // An immediate success skips the wait, and the loop condition stops at the first connected
    // address.
    connected = std::move(fd);
  }
  ::freeaddrinfo(found);
  // The strerror text is lowercased, e.g. "connection refused".
  if (!connected) error = "dial tcp " + authority + ": connect: " + ascii_lower(std::strerror(last));
  return connected;
}

// Copies bytes from `from` to `to` until `from` ends (then `to` is shut for
// writing), either fails, or the proxy closes.
void splice_one_way(int from, int to, int wake) {
  // Polls with no timeout, so only end of input, an error or the wake pipe stops the copy.
  char buffer[kChunk];
  while (true) {
    pollfd fds[2] = {{from, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return;
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    // End of input is passed on as a half close, so the destination sees EOF while the reverse
    // direction may still run.
    if (got == 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    // Each chunk gets its own fresh kHeadTimeout deadline for being written out.
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)), wake, Clock::now() + kHeadTimeout)) return;
  }
}

// Copies bytes both ways until both sides have finished, or the proxy closes.
void splice(int a, int b, int wake) {
  struct Direction {
    int from;
    int to;
    std::string pending;
    bool reading = true;
  };
  // Each direction holds at most one read chunk in pending and stops polling its source until that
  // chunk is fully written. This bounds memory and holds back a fast sender.
  Direction ways[2] = {{a, b, {}, true}, {b, a, {}, true}};
  char buffer[kChunk];
  while (ways[0].reading || !ways[0].pending.empty() || ways[1].reading || !ways[1].pending.empty()) {
    // Room for up to two entries per direction plus the wake pipe, which always goes last.
    pollfd fds[5];
    nfds_t count = 0;
    int index_of[2][2] = {{-1, -1}, {-1, -1}};  // [way][0 read, 1 write]
    for (int way = 0; way < 2; ++way) {
      auto& direction = ways[way];
      if (direction.reading && direction.pending.empty()) {
        index_of[way][0] = static_cast<int>(count);
        fds[count++] = {direction.from, POLLIN, 0};
      }
      if (!direction.pending.empty()) {
        index_of[way][1] = static_cast<int>(count);
        fds[count++] = {direction.to, POLLOUT, 0};
      }
    }
    fds[count++] = {wake, POLLIN, 0};
    const int ready = ::poll(fds, count, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[count - 1].revents != 0) return;
    for (int way = 0; way < 2; ++way) {
      auto& direction = ways[way];
      if (index_of[way][0] >= 0 && fds[index_of[way][0]].revents != 0) {
        const ssize_t got = ::recv(direction.from, buffer, sizeof buffer, 0);
        if (got > 0) {
          // Reading is polled only while pending is empty, so assign replaces nothing.
          direction.pending.assign(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          direction.reading = false;
          ::shutdown(direction.to, SHUT_WR);
          if (got < 0) return;
        }
      }
      if (index_of[way][1] >= 0 && fds[index_of[way][1]].revents != 0) {
        const ssize_t wrote = ::send(direction.to, direction.pending.data(), direction.pending.size(), MSG_NOSIGNAL);
        if (wrote > 0) {
          direction.pending.erase(0, static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return;
        }
      }
    }
  }
}

// A head's header lines (after its first line, up to the blank line) with
// the connection's own headers replaced by "Connection: close": one request
// per connection, so that every request is judged by its own first line.
std::string closing_headers(std::string_view headers) {
  // Names are compared trimmed and lowercased, e.g. "Host: x\r\nKeep-Alive: 5\r\n\r\n" becomes
  // "Host: x\r\nConnection: close\r\n\r\n".
  std::string kept;
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    // The blank line ends the headers; nothing after it is copied.
    if (line.empty()) break;
    const std::string name = ascii_lower(trim(line.substr(0, line.find(':'))));
    if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
    kept.append(line).append("\r\n");
  }
  return kept + "Connection: close\r\n\r\n";
}

int default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "host:port" of a CONNECT target or an address's authority; none when it is
// not one.
std::optional<std::pair<std::string, int>> host_and_port(std::string_view authority, int port_if_none) {
  std::string host;
  std::string_view port_text;
  // A bracketed IPv6 literal; a port, if any, must follow the closing bracket after a colon.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    // Otherwise the last colon splits off the port, e.g. example.com:8443; with no colon the whole
    // text is the host.
    const auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // A space, tab, slash, @, ? or # cannot be in a bare host, so such text is refused.
  if (host.empty() || host.find_first_of(" \t/@?#") != std::string::npos) return std::nullopt;
  int port = port_if_none;
  // A trailing colon with nothing after it is refused rather than taking the default port.
  if (!port_text.empty() || authority.ends_with(":")) {
    // The port must be one to five digits and then 1..65535, e.g. "0" and "70000" are refused.
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    port = std::atoi(std::string(port_text).c_str());
    if (port <= 0 || port > 65535) return std::nullopt;
  }
  // The host is lowercased, so comparisons with the allowed origin ignore case.
  return std::pair{ascii_lower(host), port};
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Whether NO_PROXY (or no_proxy) names `origin`: "*", the host itself, or a
// domain it is in ("example.com" or ".example.com"), each with or without a
// port.
bool excluded_by_no_proxy(const ServerOrigin& origin) {
  const char* value = std::getenv("NO_PROXY");
  // NO_PROXY is used when it is set and non-empty; otherwise no_proxy is read.
  if (value == nullptr || *value == '\0') value = std::getenv("no_proxy");
  if (value == nullptr) return false;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string entry = ascii_lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    int port = 0;
    // An entry with a port must match the origin's port. An entry that does not parse as host:port
    // is compared whole.
    if (auto parsed = host_and_port(entry, 0)) {
      entry = parsed->first;
      port = parsed->second;
    }
    if (port != 0 && port != origin.port) continue;
    // "*.example.com" and ".example.com" both reduce to example.com, which matches the domain
    // itself and any subdomain such as api.example.com.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (origin.host == entry || origin.host.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

std::optional<ServerOrigin> ServerOrigin::of(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(address.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = address.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) rest = rest.substr(rest.rfind('@') + 1);
  const auto parsed = host_and_port(rest, default_port(scheme));
  if (!parsed) return std::nullopt;
  return ServerOrigin{scheme, parsed->first, parsed->second};
}

std::string ServerOrigin::authority() const {
  // IPv6 hosts are bracketed again, so the result can serve as a request authority.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<UpstreamProxy> upstream_of(std::string_view address) {
  std::string text(trim(address));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, text.find("://")));
  if (scheme != "http") {
    return Failure{"the proxy " + scheme + "://… is not one the worker can take kubectl through (only http:// proxies)"};
  }
  std::string_view rest = std::string_view(text).substr(text.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  UpstreamProxy upstream;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    // Userinfo before the last @ becomes a Basic credential, encoded exactly as written, e.g.
    // u:p@proxy:3128 gives host proxy and port 3128.
    upstream.authorization = "Basic " + base64_encode(std::string(rest.substr(0, at)));
    rest = rest.substr(at + 1);
  }
  const auto parsed = host_and_port(rest, 80);
  if (!parsed) return Failure{std::string("the proxy address is not one the worker can read")};
  upstream.host = parsed->first;
  upstream.port = parsed->second;
  return upstream;
}

Result<std::optional<UpstreamProxy>> environment_proxy(const ServerOrigin& origin) {
  // Loopback servers and NO_PROXY matches go direct, with no upstream.
  if (is_loopback_host(origin.host) || excluded_by_no_proxy(origin)) return std::optional<UpstreamProxy>();
  // The upper-case name is tried first. An empty value is skipped, but the first non-empty one is
  // used even when it cannot be read, and its failure is returned.
  const char* names[2] = {origin.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY",
                          origin.scheme == "https" ? "https_proxy" : "http_proxy"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    auto upstream = upstream_of(value);
    if (!upstream) return Failure{upstream.error()};
    return std::optional<UpstreamProxy>(std::move(*upstream));
  }
  return std::optional<UpstreamProxy>();
}

ClusterProxy::ClusterProxy(std::optional<ServerOrigin> allowed, std::optional<UpstreamProxy> upstream)
    : allowed_(std::move(allowed)), upstream_(std::move(upstream)) {}

Result<std::unique_ptr<ClusterProxy>> ClusterProxy::start(std::optional<ServerOrigin> allowed,
                                                          std::optional<UpstreamProxy> upstream) {
  // The proxy lives on the heap, so the acceptor thread's raw pointer stays valid until the
  // destructor joins it.
  std::unique_ptr<ClusterProxy> proxy(new ClusterProxy(std::move(allowed), std::move(upstream)));
  proxy->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!proxy->listener_) return Failure{std::string("cannot open the cluster's proxy: ") + std::strerror(errno)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a loopback port; getsockname then reads the chosen port back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(proxy->listener_.get(), 64) != 0 ||
      ::getsockname(proxy->listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Failure{std::string("cannot open the cluster's proxy: ") + std::strerror(errno)};
  }
  proxy->port_ = ntohs(address.sin_port);
  int wake[2];
  // Every wait polls the read end, and only the destructor writes to the write end.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Failure{std::string("cannot open the cluster's proxy: ") + std::strerror(errno)};
  }
  proxy->wake_read_.reset(wake[0]);
  proxy->wake_write_.reset(wake[1]);
  // Started last, once the listener and wake pipe exist, since accept_loop uses both.
  proxy->acceptor_ = std::thread([raw = proxy.get()] { raw->accept_loop(); });
  return proxy;
}

ClusterProxy::~ClusterProxy() {
  // One byte wakes every wait at once: the wake pipe stays readable.
  [[maybe_unused]] auto ignored = ::write(wake_write_.get(), "x", 1);
  // The acceptor is joined first, so no connection thread is added after the list is taken; each
  // connection thread sees the wake byte and returns.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
}

std::string ClusterProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ClusterProxy::refused() const {
  std::lock_guard lock(mutex_);
  // Returns a copy under the lock, since connection threads may add origins at the same time.
  return refused_;
}

void ClusterProxy::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A poll error or the wake ends accepting; a failed accept is skipped.
    if (ready < 0 || fds[1].revents != 0) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) continue;
    std::lock_guard lock(mutex_);
    // The descriptor is released into the thread, which wraps it again and so owns and closes it.
    // Threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd = client.release()] { serve(UniqueFd(fd)); });
  }
}

void ClusterProxy::refuse(int client, const std::string& origin) {
  {
    std::lock_guard lock(mutex_);
    // Each refused origin is recorded once, in the order first seen.
    if (std::find(refused_.begin(), refused_.end(), origin) == refused_.end()) refused_.push_back(origin);
  }
  const std::string body = "The worker lets kubectl reach only its cluster's API server (" +
                           (allowed_ ? allowed_->text() : std::string("none is configured")) + "), not " + origin +
                           ".\n";
  const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The answer is best effort: a failed write is ignored, and serve returns right after.
  write_all(client, answer, wake_read_.get(), Clock::now() + kHeadTimeout);
}

void ClusterProxy::serve(UniqueFd client) {
  const int wake = wake_read_.get();
  std::string rest;
  const auto head = read_head(client.get(), wake, rest);
  if (!head) return;
  // The request line is split at its first two spaces into method, target and version, e.g.
  // "CONNECT h:443 HTTP/1.1". A line with fewer than two spaces is dropped with no answer.
  const std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = line.substr(second_space + 1);

  std::optional<ServerOrigin> asked;
  const bool tunnel = method == "CONNECT";
  if (tunnel) {
    // A CONNECT target is host:port, defaulting to 443, and is treated as https.
    if (const auto parsed = host_and_port(target, 443)) asked = ServerOrigin{"https", parsed->first, parsed->second};
  } else {
    asked = ServerOrigin::of(target);
    // A plain request must be absolute-form http. An origin-form "/api" has no scheme, so
    // ServerOrigin::of refuses it. The refused text is cut to 200 characters.
    if (asked && asked->scheme != "http") asked.reset();
  }
  if (!asked) {
    refuse(client.get(), std::string(target.substr(0, 200)));
    return;
  }
  // A tunnel carries TLS to a server of either scheme's port; a plain request
  // only goes to a plain-http cluster.
  const bool allowed = allowed_ && asked->host == allowed_->host && asked->port == allowed_->port &&
                       (tunnel ? allowed_->scheme == "https" : allowed_->scheme == "http");
  if (!allowed) {
    refuse(client.get(), asked->text());
    return;
  }

  // One deadline covers connecting, the upstream CONNECT exchange and sending the request head.
  const auto deadline = Clock::now() + kConnectTimeout;
  // A failure is told as kubectl would tell its own: for a tunnel in the
  // status line (kubectl's error is its reason phrase), for a plain request
  // in the body.
  const auto bad_gateway = [&](const std::string& why) {
    const std::string body = why + "\n";
    const std::string reason = tunnel ? why : std::string("Bad Gateway");
    write_all(client.get(),
              "HTTP/1.1 502 " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
              wake, deadline);
  };
  std::string failure;
  UniqueFd server = upstream_ ? connect_to(upstream_->host, upstream_->port, wake, failure)
                              : connect_to(asked->host, asked->port, wake, failure);
  if (!server) {
    // When going through an upstream, a failed connection is prefixed with "proxyconnect tcp: ".
    bad_gateway(upstream_ ? "proxyconnect tcp: " + failure : failure);
    return;
  }
  const std::string proxy_authorization =
      upstream_ && !upstream_->authorization.empty() ? "Proxy-Authorization: " + upstream_->authorization + "\r\n" : "";
  std::string to_server;
  if (tunnel) {
    if (upstream_) {
      // The upstream is asked to tunnel to the allowed origin; the text after the first space of
      // its status line must start with 200.
      const std::string ask = "CONNECT " + asked->authority() + " HTTP/1.1\r\nHost: " + asked->authority() + "\r\n" +
                              proxy_authorization + "\r\n";
      std::string after;
      if (!write_all(server.get(), ask, wake, deadline)) return;
      const auto answer = read_head(server.get(), wake, after);
      const std::string_view status_line =
          answer ? std::string_view(*answer).substr(0, answer->find("\r\n")) : std::string_view();
      const auto space = status_line.find(' ');
      if (!answer || space == std::string_view::npos || !status_line.substr(space + 1).starts_with("200")) {
        bad_gateway("the proxy " + upstream_->host + ":" + std::to_string(upstream_->port) + " answered: " +
                    std::string(status_line.substr(0, 200)));
        return;
      }
      // Bytes the upstream sent after its answer head already belong to the tunnel, so they go on
      // to the client.
      if (!after.empty() && !write_all(client.get(), after, wake, deadline)) return;
    }
    // The client gets its 200 only once the path to the server is open.
    if (!write_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n", wake, deadline)) return;
  } else {
    // A plain request: to the cluster in origin form, or to the upstream
    // proxy as it came.
    const std::string headers = closing_headers(std::string_view(*head).substr(line.size() + 2));
    if (upstream_) {
      // Through an upstream, the original absolute-form line is kept, and the proxy credentials
      // are inserted before the headers.
      to_server = std::string(line) + "\r\n" + proxy_authorization + headers;
    } else {
      const std::string_view after_scheme = target.substr(target.find("://") + 3);
      const auto path_start = after_scheme.find_first_of("/?");
      std::string path = path_start == std::string_view::npos ? "/" : std::string(after_scheme.substr(path_start));
      if (path.front() == '?') path.insert(0, "/");
      to_server = std::string(method) + " " + path + " " + std::string(version) + "\r\n" + headers;
    }
  }
  // Body bytes that arrived with the head follow it; for a tunnel these are the only bytes.
  to_server += rest;
  if (!to_server.empty() && !write_all(server.get(), to_server, wake, deadline)) return;
  // The copy loops below treat would-block as a retry, so both sockets must be non-blocking.
  set_nonblocking(client.get());
  set_nonblocking(server.get());
  if (!tunnel) {
    // kubectl may send its next request (a redirect's, to anywhere) on a
    // connection it keeps: the answer tells it not to keep this one. The
    // request's body goes on meanwhile.
    std::string body_start;
    std::string answer;
    // A second thread copies the request body while this one reads the response head, so a server
    // that answers before the body ends does not stall.
    std::thread body([&] { splice_one_way(client.get(), server.get(), wake); });
    auto answered = read_head(server.get(), wake, body_start);
    if (answered) {
      const std::string_view status_line = std::string_view(*answered).substr(0, answered->find("\r\n"));
      // The response head also gets Connection: close, and any body bytes read with it follow.
      answer = std::string(status_line) + "\r\n" + closing_headers(std::string_view(*answered).substr(status_line.size() + 2)) +
               body_start;
    }
    const bool sent = answered && write_all(client.get(), answer, wake, Clock::now() + kHeadTimeout);
    if (sent) splice_one_way(server.get(), client.get(), wake);
    ::shutdown(client.get(), SHUT_RDWR);
    ::shutdown(server.get(), SHUT_RDWR);
    body.join();
    return;
  }
  // A tunnel's bytes are opaque, so both directions are copied until each side ends.
  splice(client.get(), server.get(), wake);
}

}  // namespace morvane::command
