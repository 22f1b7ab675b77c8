// One SMTP session per call, spoken directly over a socket: EHLO, STARTTLS
// (or TLS from the first byte), AUTH PLAIN or LOGIN, then NOOP or MAIL FROM,
// RCPT TO and DATA, and QUIT. Every read and write waits at most until the
// session's deadline; every reply is bounded. A failure quotes the server's
// last reply (code and words), and whenever the server still listens after
// it (a refused login, a refused sender, recipient or message, no STARTTLS
// on offer) the session still ends with QUIT.
//
// The TLS library is opened on first use, as libcurl is (curl_on_demand.cpp):
// its functions are looked up in libssl.so.3 and kept in a table.
#include "common/http/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/http/detail.h"
#include "common/lazy_library.h"
#include "common/storage/base64.h"
#include "common/utf8.h"

namespace morvane::http {

// Named, not anonymous: the unity build puts these beside the client's own.
namespace smtp_session {

using Clock = std::chrono::steady_clock;

//! What the server may write in one reply, all lines together.
constexpr size_t kMaxReplyBytes = 64 * 1024;
//! How long the answer to QUIT is awaited.
constexpr std::chrono::seconds kQuitWait{5};
//! How much of a reply a failure quotes.
constexpr size_t kMaxQuotedReply = 512;

// The TLS library's functions a session calls.
#define MORVANE_SMTP_TLS_FUNCTIONS(X)                                                                            \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify)                       \
  X(SSL_CTX_set_default_verify_paths) X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_ctrl) X(SSL_get0_param)          \
  X(SSL_connect) X(SSL_read) X(SSL_write) X(SSL_get_error) X(SSL_shutdown) X(SSL_get_verify_result)               \
  X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_VERIFY_PARAM_set_hostflags)             \
  X(X509_verify_cert_error_string) X(ERR_get_error) X(ERR_error_string_n) X(ERR_clear_error)

struct Tls {
#define MORVANE_SMTP_TLS_MEMBER(name) decltype(&::name) name = nullptr;
  MORVANE_SMTP_TLS_FUNCTIONS(MORVANE_SMTP_TLS_MEMBER)
#undef MORVANE_SMTP_TLS_MEMBER
};

//! The table, or null when the library or one of its functions is missing.
const Tls* tls_library() {
  static const Tls* const found = []() -> const Tls* {
    static LazyLibrary library{"libssl.so.3"};
    static Tls table;
    bool complete = true;
#define MORVANE_SMTP_TLS_LOOKUP(name) \
  complete = ((table.name = library.function<decltype(&::name)>(#name)) != nullptr) && complete;
    MORVANE_SMTP_TLS_FUNCTIONS(MORVANE_SMTP_TLS_LOOKUP)
#undef MORVANE_SMTP_TLS_LOOKUP
    return complete ? &table : nullptr;
  }();
  return found;
}
#undef MORVANE_SMTP_TLS_FUNCTIONS

//! A write to a socket the server closed raises SIGPIPE in the writing
//! thread (the TLS library writes with write()): held back while a session
//! runs, and taken off the thread when one was raised.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

//! One reply: its code and its lines' text (without the code).
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
};

//! A step that failed: what the caller is told, and whether the server
//! still listens (so that QUIT may still be said).
struct Failed {
  ErrorKind kind;
  std::string cause;
  bool listening = false;
  long code = 0;
};

//! `text` as valid UTF-8 without control characters or runs of spaces, at most
//! kMaxQuotedReply bytes, cut before a character that would not fit whole.
std::string printable(std::string_view raw) {
  const std::string text = to_valid_utf8(raw);
  std::string kept;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) {  // a run of spaces and controls is one space
      if (!kept.empty() && kept.back() != ' ') kept += ' ';
      continue;
    }
    kept += c;
  }
  if (kept.size() <= kMaxQuotedReply) return kept;
  kept.resize(utf8_head_length(kept, kMaxQuotedReply));
  return kept + "…";
}

//! "550 5.1.1 no such mailbox", the lines of a longer reply joined by " / ".
std::string quote(const Reply& reply) {
  std::string text = std::to_string(reply.code);
  for (size_t i = 0; i < reply.lines.size(); ++i) {
    text += i == 0 ? " " : " / ";
    text += reply.lines[i];
  }
  return printable(text);
}

bool safe_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>';
  });
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

//! A name looked up in a thread of its own (the system's resolver has no
//! time-out), awaited until a deadline; a look-up still running then is
//! left to end alone and frees what it finds.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  int code = 0;
  addrinfo* found = nullptr;
};

//! getaddrinfo()'s code (EAI_AGAIN when out of time) and, on success, the
//! addresses, which the caller frees.
int look_up(const std::string& host, const std::string& service, Clock::time_point until, addrinfo** out) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      if (code == 0) ::freeaddrinfo(found);
      return;
    }
    lookup->code = code;
    lookup->found = code == 0 ? found : nullptr;
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->finished.wait_until(lock, until, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return EAI_AGAIN;
  }
  *out = lookup->found;
  return lookup->code;
}

class Session {
 public:
  Session(const SmtpServer& server, std::chrono::milliseconds total)
      : server_(server),
        label_(fmt::format("SMTP {}:{}", server.host, server.port)),
        total_(total),
        deadline_(Clock::now() + total) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (ssl_ != nullptr) {
      tls_->SSL_free(ssl_);
      tls_->ERR_clear_error();
    }
    if (context_ != nullptr) tls_->SSL_CTX_free(context_);
    if (socket_ >= 0) ::close(socket_);
  }

  //! The error a caller receives, the password never in it: a server could
  //! repeat it.
  Error error(ErrorKind kind, std::string cause, long code = 0) const {
    if (!server_.password.empty()) {
      for (size_t at = cause.find(server_.password); at != std::string::npos;
           at = cause.find(server_.password, at)) {
        cause.replace(at, server_.password.size(), "[hidden]");
      }
    }
    return Error{kind, code, label_ + ": " + cause, cause};
  }

  std::optional<Error> run(const MailEnvelope* envelope, bool check_addresses) {
    std::optional<Failed> failed = connect(check_addresses);
    if (!failed) failed = converse(envelope);
    if (!failed) {
      // Done: the server's answer to QUIT no longer matters.
      say_quit();
      return std::nullopt;
    }
    if (failed->listening) say_quit();
    return error(failed->kind, failed->cause, failed->code);
  }

 private:
  // ------------------------------------------------------------ connection

  std::optional<Failed> connect(bool check_addresses) {
    std::string host = server_.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string connect_host = host;
    int connect_port = server_.port;
#ifdef MORVANE_DEVELOPMENT
    // HOST:PORT:127.0.0.1:PORT, as libcurl reads it for the HTTP client.
    for (const auto& entry : detail::test_connect_to()) {
      const std::string prefix = fmt::format("{}:{}:", server_.host, server_.port);
      if (entry.starts_with(prefix)) {
        const std::string target = entry.substr(prefix.size());  // 127.0.0.1:PORT
        connect_host = "127.0.0.1";
        connect_port = std::atoi(target.c_str() + std::strlen("127.0.0.1:"));
        break;
      }
    }
#endif
    const auto connect_deadline =
        std::min(deadline_, Clock::now() + std::max(std::chrono::milliseconds(1), server_.connect_timeout));
    addrinfo* found = nullptr;
    if (const int code = look_up(connect_host, std::to_string(connect_port), connect_deadline, &found); code != 0) {
      const bool late = Clock::now() >= connect_deadline;
      return Failed{ErrorKind::connect,
                    late ? fmt::format("could not connect: {} was not resolved within the connect time-out of {} ms",
                                       host, std::min(server_.connect_timeout, total_).count())
                         : fmt::format("could not connect: could not resolve {}: {}", host, ::gai_strerror(code))};
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    std::string last_cause = "no address";
    for (const addrinfo* at = addresses.get(); at != nullptr; at = at->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = at->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr);
      ::inet_ntop(at->ai_family, raw, text, sizeof text);
      if (check_addresses) {
        if (auto reason = refused_host_reason(text)) return Failed{ErrorKind::connect, *reason};
      }
      const int fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_cause = std::strerror(errno);
        continue;
      }
      if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
        socket_ = fd;
        break;
      }
      if (errno != EINPROGRESS) {
        last_cause = fmt::format("{} ({} port {})", std::strerror(errno), text, connect_port);
        ::close(fd);
        continue;
      }
      pollfd wait{fd, POLLOUT, 0};
      const int ready = poll_until(wait, connect_deadline);
      int problem = 0;
      socklen_t length = sizeof problem;
      if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length) == 0 && problem == 0) {
        socket_ = fd;
        break;
      }
      last_cause = ready == 0 ? fmt::format("no connection within the connect time-out of {} ms ({} port {})",
                                            std::min(server_.connect_timeout, total_).count(), text, connect_port)
                              : fmt::format("{} ({} port {})", std::strerror(problem != 0 ? problem : errno), text,
                                            connect_port);
      ::close(fd);
      if (ready == 0) break;  // the time is spent
    }
    if (socket_ < 0) return Failed{ErrorKind::connect, "could not connect: " + last_cause};
    return std::nullopt;
  }

  //! poll() on one descriptor until `until`: >0 ready, 0 out of time, <0 error.
  static int poll_until(pollfd& wait, Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return 0;
      const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && Clock::now() < until) continue;
      return ready;
    }
  }

  Failed timed_out(std::string_view waiting_for) const {
    return Failed{ErrorKind::timeout, fmt::format("no complete session within the time-out of {} ms: {}",
                                                  total_.count(), waiting_for)};
  }

  // ------------------------------------------------------------ TLS

  std::optional<Failed> start_tls() {
    tls_ = tls_library();
    if (tls_ == nullptr) return Failed{ErrorKind::tls, "the secure connection failed: the TLS library libssl.so.3 is not available"};
    context_ = tls_->SSL_CTX_new(tls_->TLS_client_method());
    if (context_ == nullptr) throw std::bad_alloc();
    tls_->SSL_CTX_ctrl(context_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    tls_->SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    tls_->SSL_CTX_set_default_verify_paths(context_);
#ifdef MORVANE_DEVELOPMENT
    detail::TestHooks hooks;
    hooks.own_ca = true;  // the system's CAs are already trusted here
    if (detail::prepare_test_ca(hooks) && detail::add_test_ca(nullptr, context_, &hooks) != CURLE_OK) {
      return Failed{ErrorKind::tls, "the secure connection failed: the test CA file cannot be read"};
    }
#endif
    ssl_ = tls_->SSL_new(context_);
    if (ssl_ == nullptr) throw std::bad_alloc();
    tls_->SSL_set_fd(ssl_, socket_);
    std::string host = server_.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char bytes[16];
    const bool literal = ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
    X509_VERIFY_PARAM* param = tls_->SSL_get0_param(ssl_);
    if (literal) {
      tls_->X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      tls_->SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data());
      tls_->X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      tls_->X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    for (;;) {
      tls_->ERR_clear_error();
      const int result = tls_->SSL_connect(ssl_);
      if (result == 1) break;
      const int reason = tls_->SSL_get_error(ssl_, result);
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        pollfd wait{socket_, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        const int ready = poll_until(wait, deadline_);
        if (ready == 0) return timed_out("waiting for the TLS handshake");
        if (ready < 0) break;
        continue;
      }
      const long verified = tls_->SSL_get_verify_result(ssl_);
      std::string cause;
      if (verified != X509_V_OK) {
        cause = std::string("the server's certificate was not verified: ") + tls_->X509_verify_cert_error_string(verified);
      } else if (const unsigned long code = tls_->ERR_get_error(); code != 0) {
        char text[256] = {};
        tls_->ERR_error_string_n(code, text, sizeof text);
        cause = text;
      } else {
        cause = "the handshake ended without an answer";
      }
      tls_->SSL_free(ssl_);
      ssl_ = nullptr;
      return Failed{ErrorKind::tls, "the secure connection failed: " + cause};
    }
    return std::nullopt;
  }

  // ------------------------------------------------------------ bytes

  //! Writes all of `bytes`; a failure says what was being written.
  std::optional<Failed> write(std::string_view bytes, std::string_view what) {
    while (!bytes.empty()) {
      short wanted = POLLOUT;
      if (ssl_ != nullptr) {
        tls_->ERR_clear_error();
        const int written = tls_->SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
        if (written > 0) {
          bytes.remove_prefix(static_cast<size_t>(written));
          continue;
        }
        const int reason = tls_->SSL_get_error(ssl_, written);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
          return Failed{ErrorKind::transfer, fmt::format("the connection failed while sending {}", what)};
        }
        wanted = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      } else {
        const ssize_t written = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written > 0) {
          bytes.remove_prefix(static_cast<size_t>(written));
          continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          return Failed{ErrorKind::transfer,
                        fmt::format("the connection failed while sending {}: {}", what, std::strerror(errno))};
        }
      }
      pollfd wait{socket_, wanted, 0};
      const int ready = poll_until(wait, deadline_);
      if (ready == 0) return timed_out(fmt::format("sending {}", what));
      if (ready < 0) return Failed{ErrorKind::transfer, fmt::format("the connection failed while sending {}", what)};
    }
    return std::nullopt;
  }

  //! Reads more bytes into the buffer: nothing on success.
  std::optional<Failed> fill(std::string_view waiting_for) {
    char chunk[4096];
    for (;;) {
      short wanted = POLLIN;
      if (ssl_ != nullptr) {
        tls_->ERR_clear_error();
        const int got = tls_->SSL_read(ssl_, chunk, sizeof chunk);
        if (got > 0) {
          buffer_.append(chunk, static_cast<size_t>(got));
          return std::nullopt;
        }
        const int reason = tls_->SSL_get_error(ssl_, got);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
          return Failed{ErrorKind::transfer, fmt::format("the server closed the connection while {}", waiting_for)};
        }
        wanted = reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      } else {
        const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
        if (got > 0) {
          buffer_.append(chunk, static_cast<size_t>(got));
          return std::nullopt;
        }
        if (got == 0) {
          return Failed{ErrorKind::transfer, fmt::format("the server closed the connection while {}", waiting_for)};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return Failed{ErrorKind::transfer,
                        fmt::format("the connection failed while {}: {}", waiting_for, std::strerror(errno))};
        }
      }
      pollfd wait{socket_, wanted, 0};
      const int ready = poll_until(wait, deadline_);
      if (ready == 0) return timed_out(waiting_for);
      if (ready < 0) return Failed{ErrorKind::transfer, fmt::format("the connection failed while {}", waiting_for)};
    }
  }

  //! One whole reply, its lines "CODE-text" up to "CODE text"; `what`
  //! names it in failures ("the answer to EHLO").
  std::optional<Failed> read_reply(Reply& reply, std::string_view what) {
    reply = Reply{};
    const std::string waiting_for = fmt::format("waiting for {}", what);
    size_t used = 0;
    for (;;) {
      size_t end = buffer_.find('\n');
      while (end == std::string::npos) {
        if (used + buffer_.size() > kMaxReplyBytes) {
          return Failed{ErrorKind::transfer,
                        fmt::format("{} is longer than {} KiB", what, kMaxReplyBytes / 1024)};
        }
        if (auto failed = fill(waiting_for)) return failed;
        end = buffer_.find('\n');
      }
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      used += end + 1;
      if (used > kMaxReplyBytes) {
        return Failed{ErrorKind::transfer,
                      fmt::format("{} is longer than {} KiB", what, kMaxReplyBytes / 1024)};
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const bool shaped = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
        return c >= '0' && c <= '9';
      }) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
      const int code = shaped ? std::stoi(line.substr(0, 3)) : 0;
      if (!shaped || (reply.code != 0 && code != reply.code)) {
        return Failed{ErrorKind::transfer,
                      fmt::format("{} is not SMTP: {}", what, printable(line))};
      }
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') return std::nullopt;
    }
  }

  //! Sends `command` (its name alone is what texts name) and reads the reply.
  std::optional<Failed> command(std::string_view line, std::string_view name, Reply& reply) {
    if (auto failed = write(std::string(line) + "\r\n", name)) return failed;
    return read_reply(reply, fmt::format("the answer to {}", name));
  }

  //! The server refused a step: its reply quoted, QUIT still to be said.
  Failed refused(std::string_view what, const Reply& reply) const {
    return Failed{ErrorKind::status, fmt::format("{}: {}", what, quote(reply)), true, reply.code};
  }

  // ------------------------------------------------------------ dialogue

  std::optional<Failed> converse(const MailEnvelope* envelope) {
    const bool implicit_tls = smtp_implicit_tls(server_.port);
    if (implicit_tls) {
      if (auto failed = start_tls()) return failed;
    }
    Reply reply;
    if (auto failed = read_reply(reply, "the server's greeting")) return failed;
    if (reply.code != 220) return refused("the server refused the session", reply);
    if (auto failed = command("EHLO localhost", "EHLO", reply)) return failed;
    if (reply.code != 250) return refused("the server refused EHLO", reply);
    if (!implicit_tls) {
      if (!offers(reply, "STARTTLS")) {
        return Failed{ErrorKind::tls,
                      "the server does not offer STARTTLS, which is required; it answered EHLO with: " + quote(reply),
                      true, reply.code};
      }
      if (auto failed = command("STARTTLS", "STARTTLS", reply)) return failed;
      if (reply.code != 220) {
        Failed failed = refused("the server refused STARTTLS, which is required", reply);
        failed.kind = ErrorKind::tls;
        return failed;
      }
      // Bytes sent before the handshake must not pass for the secure session's.
      if (!buffer_.empty()) {
        return Failed{ErrorKind::tls, "the secure connection failed: the server wrote past its STARTTLS answer"};
      }
      if (auto failed = start_tls()) return failed;
      if (auto failed = command("EHLO localhost", "EHLO", reply)) return failed;
      if (reply.code != 250) return refused("the server refused EHLO", reply);
    }
    if (!server_.username.empty()) {
      if (auto failed = log_in(reply)) return failed;
    }
    if (envelope == nullptr) {
      if (auto failed = command("NOOP", "NOOP", reply)) return failed;
      if (reply.code != 250) return refused("the server refused NOOP", reply);
      return std::nullopt;
    }
    if (auto failed = command("MAIL FROM:<" + envelope->from + ">", "MAIL FROM", reply)) return failed;
    if (reply.code != 250) return refused(fmt::format("the server refused the sender <{}>", envelope->from), reply);
    for (const auto& to : envelope->recipients) {
      if (auto failed = command("RCPT TO:<" + to + ">", "RCPT TO", reply)) return failed;
      if (reply.code != 250 && reply.code != 251) {
        return refused(fmt::format("the server refused the recipient <{}>", to), reply);
      }
    }
    if (auto failed = command("DATA", "DATA", reply)) return failed;
    if (reply.code != 354) return refused("the server refused DATA", reply);
    if (auto failed = write(stuffed(envelope->message), "the message")) return failed;
    if (auto failed = read_reply(reply, "the answer to the message")) return failed;
    if (reply.code != 250) return refused("the server refused the message", reply);
    return std::nullopt;
  }

  //! Whether an EHLO reply names `keyword` (its first word on a line).
  static bool offers(const Reply& reply, std::string_view keyword) {
    for (size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string line = upper(reply.lines[i]);
      if (line == keyword || line.starts_with(std::string(keyword) + " ")) return true;
    }
    return false;
  }

  //! The words after `keyword` on the EHLO reply's line that starts with it.
  static std::vector<std::string> mechanisms(const Reply& reply, std::string_view keyword) {
    std::vector<std::string> words;
    for (size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string line = upper(reply.lines[i]);
      if (!line.starts_with(std::string(keyword) + " ")) continue;
      size_t at = keyword.size();
      while (at < line.size()) {
        const size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end - start));
        at = end;
      }
    }
    return words;
  }

  //! AUTH PLAIN, else AUTH LOGIN. No credential ever reaches a failure text:
  //! only the server's replies are quoted.
  std::optional<Failed> log_in(Reply& reply) {
    const auto offered = mechanisms(reply, "AUTH");
    const auto has = [&](std::string_view name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
    if (offered.empty()) return std::nullopt;  // a server that asks for no login
    if (has("PLAIN")) {
      std::string credentials;
      credentials += '\0';
      credentials += server_.username;
      credentials += '\0';
      credentials += server_.password;
      if (auto failed = command("AUTH PLAIN " + base64_encode(credentials), "AUTH", reply)) return failed;
      if (reply.code == 334) {  // a server that asks again for what it was given
        if (auto failed = command("*", "AUTH", reply)) return failed;
      }
    } else if (has("LOGIN")) {
      if (auto failed = command("AUTH LOGIN", "AUTH", reply)) return failed;
      if (reply.code == 334) {
        if (auto failed = command(base64_encode(server_.username), "AUTH", reply)) return failed;
      }
      if (reply.code == 334) {
        if (auto failed = command(base64_encode(server_.password), "AUTH", reply)) return failed;
      }
    } else {
      return Failed{ErrorKind::status,
                    fmt::format("the server offers no login method this client speaks (PLAIN or LOGIN), only {}",
                                printable(joined(offered))),
                    true};
    }
    if (reply.code != 235) return refused("the server refused the login", reply);
    return std::nullopt;
  }

  //! The message with a dot doubled at the start of every line, ended with
  //! CRLF "." CRLF.
  static std::string stuffed(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool line_start = true;
    for (const char c : message) {
      if (line_start && c == '.') out += '.';
      out += c;
      line_start = c == '\n';
    }
    if (!out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
  }

  //! QUIT, and its answer awaited (a few seconds at most, within the
  //! session's time), so that the server has taken it before the connection
  //! goes.
  void say_quit() {
    deadline_ = std::min(deadline_, Clock::now() + kQuitWait);
    Reply reply;
    if (write("QUIT\r\n", "QUIT")) return;
    (void)read_reply(reply, "the answer to QUIT");
    if (ssl_ != nullptr) {
      tls_->ERR_clear_error();
      (void)tls_->SSL_shutdown(ssl_);
    }
  }

  const SmtpServer& server_;
  std::string label_;
  std::chrono::milliseconds total_;
  Clock::time_point deadline_;
  int socket_ = -1;
  const Tls* tls_ = nullptr;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

std::optional<Error> run(const SmtpServer& server, const MailEnvelope* envelope) {
  std::chrono::milliseconds total = server.total_timeout;
#ifdef MORVANE_DEVELOPMENT
  if (const auto cap = detail::test_timeout_cap(); cap && *cap < total) total = *cap;
#endif
  Session session(server, total);
  if (!valid_host(server.host)) return session.error(ErrorKind::invalid_request, "the host is not a host name");
  if (server.port < 1 || server.port > 65535) {
    return session.error(ErrorKind::invalid_request, "the port is not between 1 and 65535");
  }
  if (!safe_text(server.username) || server.password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return session.error(ErrorKind::invalid_request, "the username or password holds a line break");
  }
  if (envelope != nullptr) {
    if (envelope->recipients.empty()) return session.error(ErrorKind::invalid_request, "no recipient");
    if (!safe_text(envelope->from) || envelope->from.empty() ||
        !std::all_of(envelope->recipients.begin(), envelope->recipients.end(),
                     [](const std::string& to) { return !to.empty() && safe_text(to); })) {
      return session.error(ErrorKind::invalid_request, "an address holds a line break or an angle bracket");
    }
  }
  const bool check_addresses = [] {
    const char* value = std::getenv(kAllowLinkLocalVariable);
    return value == nullptr || std::string_view(value) != "1";
  }();
  if (check_addresses) {
    if (auto reason = refused_host_reason(server.host)) return session.error(ErrorKind::connect, *reason);
  }
  if (total.count() <= 0 || server.connect_timeout.count() <= 0) {
    return session.error(ErrorKind::invalid_request, "time-outs must be positive");
  }
  const SigpipeHeld held;
  return session.run(envelope, check_addresses);
}

}  // namespace smtp_session

bool smtp_implicit_tls(int port) { return port == 465; }

std::optional<Error> smtp_send(const SmtpServer& server, const MailEnvelope& envelope) {
  return smtp_session::run(server, &envelope);
}

std::optional<Error> smtp_noop(const SmtpServer& server) { return smtp_session::run(server, nullptr); }

}  // namespace morvane::http
