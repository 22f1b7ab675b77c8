#include "shell/platform/loopback_host.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "shell/platform/asset_encodings.h"
#include "shell/platform/detail/loopback_access.h"
#include "shell/platform/detail/page_socket.h"
#include "shell/platform/detail/private_files.h"

// The whole project builds against one Boost, Debian's default; the asset
// index's Lucene++ is built against it and breaks with any other.
static_assert(BOOST_VERSION / 100 == 1074, "Morvane builds against Boost 1.74 (Debian's libboost-dev)");
#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#error "the loopback host expects Beast to use std::string_view"
#endif

namespace shell::platform {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kPortFileName = "loopback-port";
constexpr std::string_view kIpcPath = "/ipc";
// Browsers send every cookie of 127.0.0.1 (whatever the port) with each
// request, so other local services' cookies count against this limit too.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Only GET and HEAD are served; a body is read only to be refused.
constexpr uint64_t kBodyLimit = 64 * 1024;
// Idle keep-alive connections are closed after this long.
constexpr auto kHttpIdleTimeout = std::chrono::seconds(120);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

void log_error(std::string_view what) {
  std::cerr << "loopback host: " << what << std::endl;
}

//! Runs one handler body; nothing it throws leaves it.
template <class Fn>
void guarded(std::string_view what, Fn&& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    try {
      log_error(fmt::format("{} failed: {}", what, error.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      log_error(fmt::format("{} failed", what));
    } catch (...) {
    }
  }
}

std::string_view to_std(beast::string_view text) { return {text.data(), text.size()}; }

//! Whether a `morvane_token` cookie of the request carries the token; every
//! Cookie header is looked at.
bool has_token_cookie(const Request& request, std::string_view token) {
  bool found = false;
  auto [first, last] = request.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    if (detail::cookie_header_has_token(to_std(field->value()), token)) found = true;
  }
  return found;
}

//! The value of a header that must appear at most once; nullopt when absent,
//! and `duplicate` set when it appears more than once.
std::optional<std::string_view> single_header(const Request& request, http::field name, bool& duplicate) {
  duplicate = request.count(name) > 1;
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return to_std(it->value());
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

//! The ordinary ways a connection ends: the page closed, went away or idled out.
bool is_peer_gone(const beast::error_code& error) {
  return error == websocket::error::closed || error == net::error::eof || error == net::error::operation_aborted ||
         error == net::error::connection_reset || error == net::error::not_connected ||
         error == net::error::broken_pipe || error == beast::error::timeout;
}

// --- Shared state -------------------------------------------------------------

using detail::Gate;

//! What every session of one host reads. Lives as long as the host's
//! io_context (and so as long as every session).
struct Context {
  Context(App& app, std::span<const AssetEntry> assets) : app(app), assets(assets) {}

  App& app;
  std::span<const AssetEntry> assets;
  AssetEncodings encodings;
  std::string token;
  uint16_t port = 0;
  std::string host_by_address;  // "127.0.0.1:PORT"
  std::string host_by_name;     // "localhost:PORT"
  std::string sign_in_hint;     // the 403 text for a browser without the cookie
  std::string link_used_hint;   // the 403 text for the sign-in link opened again
  std::atomic<bool> link_used{false};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// --- WebSocket ----------------------------------------------------------------

//! One page's IPC connection. Reads on its own strand; other threads reach
//! it only through its writer, which every message to the page goes through.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(tcp::socket socket, Context& context)
      : writer_(std::make_shared<detail::PageWriter>(context.gate)), ws_(std::move(socket), writer_),
        context_(context) {
    detail::remember_writer(*context.gate, writer_);
  }

  ~WebSocketSession() { finish(); }

  void accept(Request request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A larger message fails the read: the page gets a close frame with code
    // 1009 (message too big) and its connection ends; other pages go on.
    ws_.read_message_max(kMaxPageMessageBytes);
    ws_.async_accept(request, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code error) {
    guarded("accepting a WebSocket", [&] {
      if (error) return;  // the page went away during the handshake
      writer_->take_messages();
      connection_ = context_.app.events().connect(writer_);
      read();
    });
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code error, size_t) {
    guarded("reading a WebSocket message", [&] {
      if (error) {
        if (!is_peer_gone(error)) log_error(fmt::format("WebSocket connection ended: {}", error.message()));
        finish();
        return;
      }
      // Binary frames carry nothing of ours and are dropped.
      if (ws_.got_text() && connection_) {
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        guarded("dispatching a page message", [&] {
          // Commands that never block start here, on the I/O thread; each
          // answer is written by the thread that makes it.
          dispatch_page_message(
              context_.app, *connection_, text,
              [writer = writer_](std::string reply) { writer->deliver(std::move(reply)); },
              DeferredStart::Here);
        });
      }
      buffer_.consume(buffer_.size());
      if (!closed_) read();
    });
  }

  //! Leaves the event bus and stops taking messages; those already waiting
  //! still go out.
  void finish() {
    if (closed_) return;
    closed_ = true;
    writer_->stop_messages();
    if (connection_) context_.app.events().disconnect(*connection_);
  }

  // The writer outlives the socket: other threads may still hold it.
  std::shared_ptr<detail::PageWriter> writer_;
  websocket::stream<detail::PageSocket> ws_;
  Context& context_;
  beast::flat_buffer buffer_;
  std::optional<ConnectionId> connection_;
  bool closed_ = false;
};

// --- HTTP ---------------------------------------------------------------------

void add_common_headers(Response& response) {
  response.set(http::field::server, "Morvane");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::x_frame_options, "DENY");
}

//! The answer's body is `text`; a HEAD request gets its length alone.
void set_text_body(Response& response, const Request& request, std::string_view text) {
  response.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    response.content_length(text.size());
  } else {
    response.body() = std::string(text);
    response.prepare_payload();
  }
}

Response text_response(const Request& request, http::status status, std::string_view text) {
  Response response{status, request.version()};
  add_common_headers(response);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  set_text_body(response, request, text);
  return response;
}

Response forbidden(const Request& request, std::string_view text) {
  return text_response(request, http::status::forbidden, text);
}

//! One HTTP connection: requests are read one after another (keep-alive)
//! until the peer closes, a response asks to close, or the connection turns
//! into a WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Context& context) : stream_(std::move(socket)), context_(context) {}

  void start() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this()));
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHttpIdleTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code error, size_t) {
    guarded("reading an HTTP request", [&] {
      if (error == http::error::end_of_stream) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      if (error == http::error::header_limit) {
        Request request;
        request.keep_alive(false);
        return send(
            text_response(request, http::status::request_header_fields_too_large, "Request headers too large\n"));
      }
      if (error == http::error::body_limit) {
        Request request;
        request.keep_alive(false);
        return send(text_response(request, http::status::payload_too_large, "Request body too large\n"));
      }
      if (error) return;  // timeout, reset or a malformed request: drop the connection
      handle(parser_->release());
    });
  }

  void handle(Request request) {
    // A WebSocket upgrade that is refused is answered and the connection closed.
    const bool upgrade = websocket::is_upgrade(request);
    auto answer = [&](Response response) {
      if (upgrade) response.keep_alive(false);
      send(std::move(response));
    };

    bool duplicate = false;
    auto host = single_header(request, http::field::host, duplicate);
    if (!host || duplicate || (*host != context_.host_by_address && *host != context_.host_by_name)) {
      return answer(forbidden(request, "Forbidden: unexpected Host\n"));
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Response response = text_response(request, http::status::method_not_allowed, "Only GET and HEAD are served\n");
      response.set(http::field::allow, "GET, HEAD");
      return answer(std::move(response));
    }
    std::string_view target = to_std(request.target());
    if (!target.starts_with('/')) {
      return answer(text_response(request, http::status::bad_request, "Bad request target\n"));
    }

    if (auto link_token = detail::sign_in_link_token(target)) return answer(sign_in(request, *link_token));
    if (!has_token_cookie(request, context_.token)) return answer(forbidden(request, context_.sign_in_hint));

    if (upgrade) {
      if (path_of(target) != kIpcPath) return answer(text_response(request, http::status::not_found, "Not found\n"));
      auto origin = single_header(request, http::field::origin, duplicate);
      if (duplicate || (origin && *origin != "http://" + std::string(*host))) {
        return answer(forbidden(request, "Forbidden: unexpected Origin\n"));
      }
      stream_.expires_never();
      std::make_shared<WebSocketSession>(stream_.release_socket(), context_)->accept(std::move(request));
      return;
    }
    answer(asset_response(request, target));
  }

  //! The one-time link: the first GET with the right token gets the cookie.
  //! A HEAD (a link preview, say) never uses the link up.
  Response sign_in(const Request& request, std::string_view link_token) {
    bool matches = detail::same_token(link_token, context_.token);
    if (request.method() != http::verb::get || !matches || context_.link_used.exchange(true)) {
      return forbidden(request, matches ? context_.link_used_hint : context_.sign_in_hint);
    }
    Response response{http::status::see_other, request.version()};
    add_common_headers(response);
    response.set(http::field::location, "/");
    response.set(http::field::set_cookie, detail::token_cookie(context_.token));
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
  }

  Response asset_response(const Request& request, std::string_view target) {
    const AssetEntry* entry = find_served_asset(context_.assets, target);
    if (entry == nullptr) return asset_error(request, http::status::not_found, "Not found");
    std::optional<std::string_view> accept_encoding;
    if (auto it = request.find(http::field::accept_encoding); it != request.end()) {
      accept_encoding = to_std(it->value());
    }
    auto body = context_.encodings.body(*entry, choose_coding(accept_encoding));
    if (!body) return asset_error(request, http::status::internal_server_error, "The embedded file is damaged");

    Response response{http::status::ok, request.version()};
    add_asset_headers(response, entry->mime);
    response.keep_alive(request.keep_alive());
    response.set(http::field::etag, body->etag);
    if (auto it = request.find(http::field::if_none_match);
        it != request.end() && if_none_match_matches(to_std(it->value()), body->etag)) {
      response.result(http::status::not_modified);
      return response;
    }
    if (body->coding != ContentCoding::identity) response.set(http::field::content_encoding, coding_name(body->coding));
    if (request.method() == http::verb::head) {
      response.content_length(body->bytes.size());
    } else {
      response.body() = std::string(body->bytes);
      response.prepare_payload();
    }
    return response;
  }

  static void add_asset_headers(Response& response, std::string_view mime) {
    add_common_headers(response);
    response.set(http::field::content_type, mime);
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set(http::field::cache_control, "no-cache");
    // A file's bytes and tag depend on Accept-Encoding: a cache keeps one
    // answer per value.
    response.set(http::field::vary, "Accept-Encoding");
  }

  static Response asset_error(const Request& request, http::status status, std::string_view text) {
    Response response{status, request.version()};
    add_asset_headers(response, "text/plain; charset=utf-8");
    set_text_body(response, request, text);
    return response;
  }

  void send(Response response) {
    response_ = std::move(response);
    http::async_write(stream_, *response_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code error, size_t) {
    guarded("writing an HTTP response", [&] {
      if (error) return;
      bool close = response_->need_eof();
      response_.reset();
      if (close) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      read();
    });
  }

  beast::tcp_stream stream_;
  Context& context_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
};

}  // namespace

// --- The host -----------------------------------------------------------------

struct LoopbackHost::Impl {
  Impl(App& app, std::span<const AssetEntry> assets, LoopbackOptions options)
      : options(std::move(options)), context(app, assets) {}

  ~Impl() {
    {
      std::lock_guard lock(context.gate->mutex);
      context.gate->open = false;
    }
    ioc.stop();
    {
      std::unique_lock lock(run_mutex);
      run_finished.wait(lock, [&] { return !running; });
    }
    detail::close_page_writers(*context.gate);
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    // The io_context goes next (members are destroyed in reverse order), and
    // with it every session; their destructors still reach `context`.
  }

  morvane::Result<uint16_t> start();
  morvane::Result<void> listen_on(uint16_t port);
  void accept();
  void on_accept(beast::error_code error, tcp::socket socket);
  void run(bool handle_signals);

  LoopbackOptions options;
  Context context;
  bool started = false;

  std::mutex run_mutex;
  std::condition_variable run_finished;
  bool running = false;

  // Sessions refer to `context` above; everything bound to the io_context
  // comes after it so that it is destroyed first.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer accept_retry{ioc};
};

morvane::Result<void> LoopbackHost::Impl::listen_on(uint16_t port) {
  beast::error_code error;
  auto fail = [&](std::string_view step) -> morvane::Result<void> {
    beast::error_code ignored;
    acceptor.close(ignored);
    return morvane::Failure{fmt::format("cannot {} 127.0.0.1:{}: {}", step, port, error.message())};
  };
  acceptor.open(tcp::v4(), error);
  if (error) return fail("open a socket for");
  // A remembered port may still have connections in TIME_WAIT from the last run.
  acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (error) return fail("configure");
  acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), port), error);
  if (error) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) return fail("listen on");
  return {};
}

morvane::Result<uint16_t> LoopbackHost::Impl::start() {
  if (started) return morvane::Failure{"the loopback host is already started"};
  auto token = detail::random_token();
  if (!token) return morvane::Failure{token.error()};

  const std::filesystem::path port_file = options.data_dir / kPortFileName;
  if (options.port) {
    if (auto listening = listen_on(*options.port); !listening) return morvane::Failure{listening.error()};
  } else {
    auto remembered = detail::read_port_file(port_file);
    if (!remembered || !listen_on(*remembered)) {
      if (auto listening = listen_on(0); !listening) return morvane::Failure{listening.error()};
    }
  }
  beast::error_code error;
  uint16_t port = acceptor.local_endpoint(error).port();
  if (error) {
    acceptor.close(error);
    return morvane::Failure{fmt::format("cannot read the listening port: {}", error.message())};
  }

  if (options.token_file) {
    if (auto written = detail::write_private_file(*options.token_file, *token + "\n"); !written) {
      acceptor.close(error);
      return morvane::Failure{fmt::format("cannot write the token file: {}", written.error())};
    }
  }
  if (!options.port) {
    if (auto written = detail::write_private_file(port_file, fmt::format("{}\n", port)); !written) {
      log_error(fmt::format("the port will not be remembered: {}", written.error()));
    }
  }

  const std::string address = fmt::format("http://127.0.0.1:{}/", port);
  context.token = std::move(*token);
  context.port = port;
  context.host_by_address = fmt::format("127.0.0.1:{}", port);
  context.host_by_name = fmt::format("localhost:{}", port);
  context.sign_in_hint = fmt::format(
      "This browser is not signed in to Morvane. Open the link that Morvane printed when it started "
      "({}?token=...) once to sign it in.\n",
      address);
  context.link_used_hint = fmt::format(
      "This sign-in link was already used. A browser that opened it can go to {}; "
      "for another browser, start Morvane again to get a new link.\n",
      address);

  started = true;
  accept();
  if (options.announce) {
    std::cout << "Morvane is serving at " << address << "\n"
              << "Open " << address << "?token=" << context.token << " once to sign this browser in.\n"
              << std::flush;
  }
  return port;
}

void LoopbackHost::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), beast::bind_front_handler(&Impl::on_accept, this));
}

void LoopbackHost::Impl::on_accept(beast::error_code error, tcp::socket socket) {
  if (error == net::error::operation_aborted) return;
  guarded("accepting a connection", [&] {
    if (error) {
      // Out of descriptors, for example: try again shortly instead of spinning.
      log_error(fmt::format("cannot accept a connection: {}", error.message()));
      accept_retry.expires_after(kAcceptRetryDelay);
      accept_retry.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    // Small messages go out at once instead of waiting for the peer's ACK.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(std::move(socket), context)->start();
    accept();
  });
}

void LoopbackHost::Impl::run(bool handle_signals) {
  {
    std::lock_guard lock(run_mutex);
    running = true;
  }
  {
    std::optional<net::signal_set> signals;
    if (handle_signals) {
      signals.emplace(ioc, SIGINT, SIGTERM);
      signals->async_wait([this](beast::error_code error, int) {
        if (!error) ioc.stop();
      });
    }
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception& error) {
        log_error(fmt::format("a handler failed: {}", error.what()));
      } catch (...) {
        log_error("a handler failed");
      }
    }
  }
  {
    std::lock_guard lock(run_mutex);
    running = false;
  }
  run_finished.notify_all();
}

LoopbackHost::LoopbackHost(App& app, std::span<const AssetEntry> assets, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(app, assets, std::move(options))) {}

LoopbackHost::~LoopbackHost() = default;

morvane::Result<uint16_t> LoopbackHost::start() { return impl_->start(); }

void LoopbackHost::run(bool handle_signals) { impl_->run(handle_signals); }

void LoopbackHost::stop() { impl_->ioc.stop(); }

const std::string& LoopbackHost::token() const { return impl_->context.token; }

uint16_t LoopbackHost::port() const { return impl_->context.port; }

}  // namespace shell::platform
