/*
 * Drives a LoopbackHost, which serves the interface to a browser over loopback HTTP, from real
 * sockets. It serves Brotli-packed assets (decoded or re-encoded to suit Accept-Encoding), admits
 * only a token cookie or a one-time sign-in link together with an expected Host, and carries
 * invoke, result and event messages over an /ipc WebSocket. PackedAssets builds the asset table,
 * RunningHost runs the host on its own thread, and `fetch` and Page act as browser and page. The
 * fixture registers test commands and starts one host per test on a port of its own choosing, with
 * its token written to a file.
 */
#include "shell/platform/loopback_host.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "shell/platform/platform_commands.h"
#include "shell/platform/plugins/plugins.h"
#include "tests/shell/platform_command_cases.h"
#include "tests/support/temp_dir.h"

namespace shell::platform {
namespace loopback_host_test {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Any path outside /assets that is not found falls back to this page, so its bytes are what
// several tests expect as the body.
constexpr const char* kIndex = "<!doctype html><title>Morvane</title><div id=root></div>";
constexpr const char* kScript = "console.log('morvane');";

using morvane::testing::TempDir;

//! An asset table the way the build packs it: Brotli-compressed files.
class PackedAssets {
 public:
  // Compresses `content` into a buffer sized by BrotliEncoderMaxCompressedSize plus slack, then
  // trims it to the size the encoder reports. ASSERT_TRUE returns early from this void function if
  // compression fails.
  void add(std::string_view path, const std::string& content) {
    std::string& packed = storage_.emplace_back(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
    size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      content.size(), reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    packed.resize(size);
    const std::string& stored_path = paths_.emplace_back(path);
    // The entry points into strings owned by this object, so the table is only valid while this
    // PackedAssets lives.
    entries_.push_back(AssetEntry{stored_path, mime_type_for(path),
                                  reinterpret_cast<const unsigned char*>(packed.data()), packed.size()});
  }
  // The span views entries_ directly; a later add may reallocate the vector, so a host holding an
  // old span must be gone first.
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  // std::list never moves its elements, so the data pointers stored in each AssetEntry stay valid
  // as more entries are added.
  std::list<std::string> storage_;
  std::list<std::string> paths_;
  std::vector<AssetEntry> entries_;
};

// Reads the whole file as text; a missing file yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

//! The plain bytes of a body sent with `coding`; throws when they do not decode.
std::string decode_body(const std::string& coding, const std::string& body) {
  // An empty coding means the body went out as is.
  if (coding.empty()) return body;
  std::string out;
  if (coding == "br") {
    // The output is capped at 1 MiB, which is enough for every asset these tests serve.
    size_t size = 1 << 20;
    out.resize(size);
    if (BrotliDecoderDecompress(body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      throw std::runtime_error("not Brotli");
    }
    out.resize(size);
    return out;
  }
  if (coding == "gzip") {
    z_stream stream{};
    // Window bits of 15 + 16 make zlib accept only a gzip wrapper around the deflate stream.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    out.resize(1 << 20);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    // Fails unless the stream ended and every input byte was used, so trailing junk or a truncated
    // body both throw.
    if (result != Z_STREAM_END || stream.avail_in != 0) throw std::runtime_error("not gzip");
    out.resize(stream.total_out);
    return out;
  }
  throw std::runtime_error("unexpected coding " + coding);
}

// Answers the permission bits, such as 0600, or 0 when stat fails.
unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

//! A host serving on its own thread until it goes out of scope.
class RunningHost {
 public:
  // Constructing the host does not bind it; start() does.
  RunningHost(App& app, std::span<const AssetEntry> assets, LoopbackOptions options)
      : host_(app, assets, std::move(options)) {}
  // Destruction stops the host and joins its thread, so the host never outlives the object that
  // runs it.
  ~RunningHost() { shut_down(); }

  morvane::Result<uint16_t> start() {
    auto port = host_.start();
    // The serving thread starts only when start() bound a port, so a failed start leaves nothing
    // to join.
    if (port) thread_ = std::thread([this] { host_.run(false); });
    return port;
  }
  // Safe to call twice: the destructor calls it again after tests that shut down early.
  void shut_down() {
    host_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHost& host() { return host_; }

 private:
  LoopbackHost host_;
  std::thread thread_;
};

LoopbackOptions options_for(const fs::path& data_dir, std::optional<uint16_t> port) {
  LoopbackOptions options;
  options.port = port;
  options.data_dir = data_dir;
  options.announce = false;
  return options;
}

// --- Clients ------------------------------------------------------------------

//! Sends the request as given (no header is added) and reads the answer.
void write_request(tcp::socket& socket, http::verb method, const std::string& target, const Headers& headers) {
  // Version 11 is HTTP/1.1, so the connection stays open for further requests unless the host
  // closes it.
  http::request<http::empty_body> request{method, target, 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  http::write(socket, request);
}

Response read_response(tcp::socket& socket, beast::flat_buffer& buffer, http::verb method) {
  http::response_parser<http::string_body> parser;
  // A HEAD answer announces a Content-Length with no body after it; skip(true) stops the parser
  // from waiting for that body.
  if (method == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  return parser.release();
}

// Opens a new connection for each request, so no state carries over from earlier requests.
Response fetch(uint16_t port, http::verb method, const std::string& target, const Headers& headers) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::address_v4::loopback(), port});
  write_request(socket, method, target, headers);
  beast::flat_buffer buffer;
  return read_response(socket, buffer, method);
}

//! One page's /ipc connection.
class Page {
 public:
  //! Upgrades with exactly `headers` (a Host entry replaces the default one;
  //! an empty Host value removes it). Answers the handshake's HTTP status.
  //! A `receive_buffer` (bytes) makes a page that the host can get little
  //! ahead of.
  static std::pair<std::unique_ptr<Page>, Response> open(uint16_t port, const Headers& headers,
                                                         std::optional<int> receive_buffer = std::nullopt) {
    // The constructor is private, so pages are only made through open.
    auto page = std::unique_ptr<Page>(new Page());
    if (receive_buffer) {
      // The socket must be opened before the receive buffer can be set, and the buffer must be set
      // before connect to limit what the connection takes in.
      page->socket().open(tcp::v4());
      page->socket().set_option(net::socket_base::receive_buffer_size(*receive_buffer));
    }
    page->socket().connect({net::ip::address_v4::loopback(), port});
    // The decorator edits the handshake request: Host is replaced or removed, and every other
    // header is added, with repeats kept.
    page->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) {
        if (name == "Host") {
          request.erase(http::field::host);
          if (!value.empty()) request.set(http::field::host, value);
        } else {
          request.insert(name, value);
        }
      }
    }));
    websocket::response_type response;
    beast::error_code error;
    page->ws_.handshake(response, "127.0.0.1:" + std::to_string(port), "/ipc", error);
    if (!error) return {std::move(page), std::move(response)};
    // A refused handshake does not always hand back the server's answer, so
    // the same upgrade is sent again as a plain request to read it.
    Headers upgrade = {{"Host", "127.0.0.1:" + std::to_string(port)},
                       {"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    for (const auto& [name, value] : headers) {
      if (name == "Host") {
        // The first element is the default Host, so erasing begin() removes it before any
        // replacement is put in its place.
        upgrade.erase(upgrade.begin());
        if (!value.empty()) upgrade.insert(upgrade.begin(), {name, value});
      } else {
        upgrade.push_back({name, value});
      }
    }
    // No page is returned, only the host's plain HTTP answer to the same upgrade.
    return {nullptr, fetch(port, http::verb::get, "/ipc", upgrade)};
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(net::buffer(bytes));
  }
  //! Sends an invoke and answers its id.
  int send_invoke(const std::string& command, const Json& args) {
    // Ids start at 1 and rise by one per invoke on this page.
    int id = next_id_++;
    send(Json{{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}}.dump());
    return id;
  }
  //! The next message, whatever it is.
  Json next() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    // Each read takes one whole WebSocket message, which must be JSON.
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
  //! Invokes and answers the very next message, which must be its result.
  Json call(const std::string& command, const Json& args = Json::object()) {
    int id = send_invoke(command, args);
    Json message = next();
    EXPECT_EQ(message.value("type", ""), "result") << message.dump();
    EXPECT_EQ(message.value("id", -1), id) << message.dump();
    return message;
  }
  void close() { ws_.close(websocket::close_code::normal); }
  //! Sends `text` whatever becomes of the connection, then reads once;
  //! answers the close code the host ended the connection with, 0 when it
  //! answered with a message instead.
  //! How a connection ended after send_until_closed: the host's close code,
  //! or a reset. The host may close while a large message is still being
  //! written; the close then reaches this end as a reset, its frame unread.
  struct Closing {
    bool closed = false;
    unsigned code = 0;  //!< the close code when its frame was read, else 0
  };
  // Write and read errors go to `error` rather than throwing, so a connection the host drops
  // mid-write still returns here.
  Closing send_until_closed(const std::string& text) {
    beast::error_code error;
    ws_.text(true);
    ws_.write(net::buffer(text), error);
    beast::flat_buffer buffer;
    if (!error) ws_.read(buffer, error);
    // Both the write and a read succeeded: the host answered with a message and did not close.
    if (!error) return {};
    // reason() holds the close frame's code when one was read, and otherwise 0.
    return {true, ws_.reason().code};
  }

 private:
  // Every page has its own io_context, so pages do not share I/O state.
  Page() : ws_(ioc_) {}
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  // Each page numbers its invokes on its own, so two pages can both use id 1.
  int next_id_ = 1;
};

// --- Fixture ------------------------------------------------------------------

struct EchoArgs {
  Json value;
  // Takes "value" as any JSON, so test_echo can send back whatever it was given.
  static EchoArgs read(const ArgReader& r) { return {r.any("value")}; }
};

struct TextArgs {
  std::string text;
  // str requires a string, so test_upper and test_length refuse other types.
  static TextArgs read(const ArgReader& r) { return {r.str("text")}; }
};

class LoopbackHostTest : public ::testing::Test {
 protected:
  // Registers the event plugin and five test commands: test_echo (sync), test_upper and
  // test_length for text, test_later (deferred, answered from a runtime thread) and test_wait
  // (blocks until the test releases it). It then starts a host on a port of the host's own
  // choosing, with a token file in the data directory.
  void SetUp() override {
    assets_.add("/index.html", kIndex);
    assets_.add("/assets/app.js", kScript);

    AppOptions app_options;
    app_options.data_dir = data_dir_.path();
    app_ = std::make_unique<App>(std::move(app_options));
    register_event_plugin(app_->registry());
    app_->registry().add_sync<EchoArgs>(
        "test_echo", [](const EchoArgs& args, CommandContext&) -> CommandOutcome { return args.value; });
    app_->registry().add_async<TextArgs>("test_upper", [](const TextArgs& args, CommandContext&) -> CommandOutcome {
      std::string upper = args.text;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      return Json(upper);
    });
    app_->registry().add_sync<TextArgs>("test_length", [](const TextArgs& args, CommandContext&) -> CommandOutcome {
      return Json(args.text.size());
    });
    // Starts on the I/O thread and answers from a runtime thread.
    app_->registry().add_deferred<EchoArgs>(
        "test_later", [this](const EchoArgs& args, CommandContext&, Completion done) {
          // The Completion is copied into the posted task, so the answer comes from a runtime
          // thread after the handler has returned on the I/O thread.
          app_->runtime().post([value = args.value, done] { done(value); });
        });
    // Answers only when the test releases it.
    app_->registry().add_async<NoArgs>("test_wait", [this](const NoArgs&, CommandContext&) -> CommandOutcome {
      // wait_started_ can be fulfilled only once, so each test may run test_wait at most once.
      wait_started_.set_value();
      wait_released_.wait();
      return Json("released");
    });

    // Port 0 asks for a free port, and the tests further down show that such a port is not
    // remembered.
    LoopbackOptions options = options_for(data_dir_.path(), 0);
    options.token_file = data_dir_.path() / "token";
    host_ = std::make_unique<RunningHost>(*app_, assets_.entries(), std::move(options));
    auto port = host_->start();
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = *port;
    // The token is read after start(), which is where the host writes it.
    token_ = host_->host().token();
  }

  void TearDown() override {
    // test_wait must be released first: destroying the app waits for running commands, and a
    // blocked test_wait would never return.
    release_wait();
    // The host goes before the app it was built with.
    host_.reset();
    app_.reset();  // waits for the commands still running
  }

  void release_wait() {
    // A promise's value can be set only once, so the flag turns later calls into no-ops.
    if (!released_) release_.set_value();
    released_ = true;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string cookie() const { return "morvane_token=" + token_; }
  // The headers a signed-in browser sends: the expected Host and the token cookie.
  Headers signed_in() const { return {{"Host", host()}, {"Cookie", cookie()}}; }

  Response get(const std::string& target, const Headers& headers) {
    return fetch(port_, http::verb::get, target, headers);
  }
  std::unique_ptr<Page> open_page(std::optional<int> receive_buffer = std::nullopt) {
    auto [page, response] =
        Page::open(port_, {{"Cookie", cookie()}, {"Origin", "http://" + host()}}, receive_buffer);
    if (!page) throw std::runtime_error("the upgrade was refused with " + std::to_string(response.result_int()));
    return std::move(page);
  }

  TempDir data_dir_;
  PackedAssets assets_;
  std::unique_ptr<App> app_;
  std::unique_ptr<RunningHost> host_;
  uint16_t port_ = 0;
  std::string token_;

  std::promise<void> wait_started_;
  std::promise<void> release_;
  // Initialized from release_, which is declared above it and so is already built; the shared
  // future lets each test_wait call wait on it.
  std::shared_future<void> wait_released_ = release_.get_future().share();
  bool released_ = false;
};

// --- Access -------------------------------------------------------------------

TEST_F(LoopbackHostTest, PagesNeedTheCookieAndAnExpectedHost) {
  // Changing the first character gives a token that differs from the real one but has the same
  // length.
  std::string other_token = token_;
  other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
  const std::string localhost = "localhost:" + std::to_string(port_);

  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"signed in", signed_in(), 200},
      {"by name", {{"Host", localhost}, {"Cookie", cookie()}}, 200},
      {"among other cookies", {{"Host", host()}, {"Cookie", "theme=dark; " + cookie() + "; lang=en"}}, 200},
      {"in a second Cookie header", {{"Host", host()}, {"Cookie", "theme=dark"}, {"Cookie", cookie()}}, 200},
      {"quoted", {{"Host", host()}, {"Cookie", "morvane_token=\"" + token_ + "\""}}, 200},
      {"stale cookie beside the current one",
       {{"Host", host()}, {"Cookie", "morvane_token=" + other_token + "; " + cookie()}}, 200},
      {"no cookie", {{"Host", host()}}, 403},
      {"wrong token", {{"Host", host()}, {"Cookie", "morvane_token=" + other_token}}, 403},
      {"token cut short", {{"Host", host()}, {"Cookie", "morvane_token=" + token_.substr(0, 63)}}, 403},
      {"empty token", {{"Host", host()}, {"Cookie", "morvane_token="}}, 403},
      {"token under another name", {{"Host", host()}, {"Cookie", "xmorvane_token=" + token_}}, 403},
      {"token as a query", {{"Host", host()}, {"Cookie", "token=" + token_}}, 403},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie()}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie()}}, 403},
      {"host without port", {{"Host", "127.0.0.1"}, {"Cookie", cookie()}}, 403},
      {"two hosts", {{"Host", host()}, {"Host", "evil.example"}, {"Cookie", cookie()}}, 403},
      {"no host", {{"Cookie", cookie()}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = get("/", c.headers);
    EXPECT_EQ(response.result_int(), c.status);
    if (c.status == 200) {
      // Refused answers must not leak the page; accepted ones serve it whole.
      EXPECT_EQ(response.body(), kIndex);
    }
    if (c.status == 403) {
      EXPECT_EQ(response.body().find(kIndex), std::string::npos);
    }
  }
  // A request with no cookie gets a plain-text hint about the printed sign-in link instead of the
  // page.
  Response refused = get("/settings", {{"Host", host()}});
  EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_NE(refused.body().find("Open the link that Morvane printed"), std::string::npos) << refused.body();
}

TEST_F(LoopbackHostTest, TheIpcUpgradeNeedsCookieHostAndSameOrigin) {
  const std::string localhost = "localhost:" + std::to_string(port_);
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no Origin", {{"Cookie", cookie()}}, 101},
      {"same origin", {{"Cookie", cookie()}, {"Origin", "http://" + host()}}, 101},
      {"same origin by name", {{"Host", localhost}, {"Cookie", cookie()}, {"Origin", "http://" + localhost}}, 101},
      {"no cookie", {{"Origin", "http://" + host()}}, 403},
      {"wrong cookie", {{"Cookie", "morvane_token=" + std::string(64, '0')}, {"Origin", "http://" + host()}}, 403},
      {"foreign origin", {{"Cookie", cookie()}, {"Origin", "http://evil.example"}}, 403},
      {"origin on another port", {{"Cookie", cookie()}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"origin by the other name", {{"Cookie", cookie()}, {"Origin", "http://" + localhost}}, 403},
      {"https origin", {{"Cookie", cookie()}, {"Origin", "https://" + host()}}, 403},
      {"opaque origin", {{"Cookie", cookie()}, {"Origin", "null"}}, 403},
      {"two origins",
       {{"Cookie", cookie()}, {"Origin", "http://" + host()}, {"Origin", "http://evil.example"}}, 403},
      {"foreign host", {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie()}}, 403},
      {"no host", {{"Host", ""}, {"Cookie", cookie()}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [page, response] = Page::open(port_, c.headers);
    EXPECT_EQ(response.result_int(), c.status);
    // A page exists only for status 101; on refusal open hands back the host's HTTP answer.
    EXPECT_EQ(page != nullptr, c.status == 101);
    if (c.status == 403) {
      // A refused upgrade must not carry an Upgrade header.
      EXPECT_EQ(response.count(http::field::upgrade), 0u);
    }
    if (page) {
      // Each accepted page proves it works by echoing its case name back.
      EXPECT_EQ(page->call("test_echo", {{"value", c.name}})["value"], c.name);
    }
  }
}

TEST_F(LoopbackHostTest, TheSignInLinkWorksOnceAndOnlyWithTheToken) {
  // Picks 64 'f' characters, or 64 'e' if that happens to be the token, so the wrong value can
  // never match.
  std::string wrong = std::string(64, 'f') == token_ ? std::string(64, 'e') : std::string(64, 'f');
  const Headers just_host = {{"Host", host()}};

  // Refused attempts do not use up the link.
  EXPECT_EQ(get("/?token=" + wrong, just_host).result_int(), 403);
  EXPECT_EQ(get("/?token=", just_host).result_int(), 403);
  EXPECT_EQ(get("/?token=" + token_ + "&next=/settings", just_host).result_int(), 403);
  EXPECT_EQ(get("/settings?token=" + token_, just_host).result_int(), 403);
  EXPECT_EQ(get("/?token=" + token_, {{"Host", "evil.example:" + std::to_string(port_)}}).result_int(), 403);
  EXPECT_EQ(fetch(port_, http::verb::head, "/?token=" + token_, just_host).result_int(), 403);

  Response signed_in_now = get("/?token=" + token_, just_host);
  // The one accepted link answers 303 back to / and sets the token as an HttpOnly, SameSite=Strict
  // cookie for the whole site.
  EXPECT_EQ(signed_in_now.result_int(), 303);
  EXPECT_EQ(signed_in_now[http::field::location], "/");
  EXPECT_EQ(signed_in_now[http::field::set_cookie],
            "morvane_token=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");

  // Once used, the link is refused, under the same Host or under the localhost one.
  EXPECT_EQ(get("/?token=" + token_, just_host).result_int(), 403);
  EXPECT_EQ(get("/?token=" + token_, {{"Host", "localhost:" + std::to_string(port_)}}).result_int(), 403);
  // The cookie it handed out is the pass from now on.
  EXPECT_EQ(get("/", signed_in()).result_int(), 200);
}

TEST_F(LoopbackHostTest, OnlyGetAndHeadAreServed) {
  // Signed-in requests with any other method get 405 with an Allow header, before anything is
  // served.
  for (http::verb method : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
    SCOPED_TRACE(std::string(http::to_string(method)));
    Response response = fetch(port_, method, "/", signed_in());
    EXPECT_EQ(response.result_int(), 405);
    EXPECT_EQ(response[http::field::allow], "GET, HEAD");
  }
}

// --- Assets -------------------------------------------------------------------

TEST_F(LoopbackHostTest, ServesTheInterfaceWithItsHeaders) {
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* mime;
  };
  // Paths outside /assets, /ipc included when fetched as plain HTTP, get the index; a missing file
  // under /assets gets a plain-text 404.
  const Case cases[] = {
      {"/", 200, kIndex, "text/html; charset=utf-8"},
      {"/settings", 200, kIndex, "text/html; charset=utf-8"},
      {"/investigations/42?tab=notes", 200, kIndex, "text/html; charset=utf-8"},
      {"/ipc", 200, kIndex, "text/html; charset=utf-8"},
      {"/assets/app.js", 200, kScript, "text/javascript; charset=utf-8"},
      {"/assets/missing.js", 404, "Not found", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response response = get(c.target, signed_in());
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[http::field::content_type], c.mime);
    // Every answer, the 404 included, carries the same security and no-cache headers.
    EXPECT_EQ(response["Content-Security-Policy"], kContentSecurityPolicy);
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(response["X-Frame-Options"], "DENY");
    EXPECT_EQ(response[http::field::cache_control], "no-cache");
  }
}

// One keep-alive connection carries four requests; a refused request in the middle does not end
// it.
TEST_F(LoopbackHostTest, OneConnectionCarriesSeveralRequestsAndHeadHasNoBody) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::address_v4::loopback(), port_});
  beast::flat_buffer buffer;

  write_request(socket, http::verb::head, "/assets/app.js", signed_in());
  Response head = read_response(socket, buffer, http::verb::head);
  EXPECT_EQ(head.result_int(), 200);
  // HEAD reports the length the GET body would have.
  EXPECT_EQ(head[http::field::content_length], std::to_string(std::string_view(kScript).size()));
  EXPECT_EQ(head[http::field::content_type], "text/javascript; charset=utf-8");

  // Had the HEAD answer carried a body, this response would not parse as the script.
  write_request(socket, http::verb::get, "/assets/app.js", signed_in());
  EXPECT_EQ(read_response(socket, buffer, http::verb::get).body(), kScript);
  write_request(socket, http::verb::get, "/", {{"Host", host()}});
  // Only the Host is sent, without the cookie, so the host refuses this one.
  EXPECT_EQ(read_response(socket, buffer, http::verb::get).result_int(), 403);
  write_request(socket, http::verb::get, "/", signed_in());
  EXPECT_EQ(read_response(socket, buffer, http::verb::get).body(), kIndex);
}

// Checks which coding each Accept-Encoding value gets. Br is preferred over gzip whenever both are
// acceptable, whatever their q values. q=0 or an unreadable q rules a coding out, "*" stands for
// any coding not named, names are matched without regard to case, and anything else falls back to
// identity.
TEST_F(LoopbackHostTest, SendsTheCodingThatAcceptEncodingAsksFor) {
  struct Case {
    std::optional<std::string> accept_encoding;
    std::string coding;  // Content-Encoding, empty for identity
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"br", "br"},
      {"gzip", "gzip"},
      {"gzip, deflate, br", "br"},
      {"gzip;q=1.0, br;q=0.5", "br"},
      {"br;q=0, gzip", "gzip"},
      {"BR;Q=0, GZip", "gzip"},
      {"br;q=0.000, gzip;q=0", ""},
      {"deflate", ""},
      {"identity", ""},
      {"*", "br"},
      {"br;q=0, *", "gzip"},
      {"br;q=0, gzip;q=0, *", ""},
      {"*;q=0", ""},
      {"*;q=0, gzip", "gzip"},
      {"br;q=bogus, gzip", "gzip"},
      {" gzip ; q=0.5 ,", "gzip"},
  };
  // The script is long enough that gzip and Brotli both shrink it.
  std::string script;
  for (int i = 0; i < 200; ++i) script += "console.log('morvane line " + std::to_string(i) + "');\n";
  // The running host views the asset table, so it must be gone before add can reallocate the
  // table; a new host is then started on the enlarged table.
  host_.reset();
  assets_.add("/assets/long.js", script);
  LoopbackOptions options = options_for(data_dir_.path(), 0);
  // This host has no token_file, so the token is taken from it again below.
  host_ = std::make_unique<RunningHost>(*app_, assets_.entries(), std::move(options));
  auto port = host_->start();
  ASSERT_TRUE(port.ok()) << port.error();
  port_ = *port;
  token_ = host_->host().token();

  for (const char* target : {"/", "/assets/long.js"}) {
    const std::string plain = target == std::string("/") ? kIndex : script;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " Accept-Encoding: " + c.accept_encoding.value_or("(absent)"));
      Headers headers = signed_in();
      if (c.accept_encoding) headers.emplace_back("Accept-Encoding", *c.accept_encoding);
      Response response = get(target, headers);
      EXPECT_EQ(response.result_int(), 200);
      EXPECT_EQ(response[http::field::content_encoding], c.coding);
      EXPECT_EQ(response[http::field::vary], "Accept-Encoding");
      // Content-Length must match the bytes actually sent in whichever coding was chosen.
      EXPECT_EQ(response[http::field::content_length], std::to_string(response.body().size()));
      EXPECT_EQ(decode_body(c.coding, response.body()), plain);
      // Only the long script is required to shrink; the index is too short for that to be
      // guaranteed.
      if (!c.coding.empty() && target != std::string("/")) {
        EXPECT_LT(response.body().size(), plain.size());
      }

      Response head = fetch(port_, http::verb::head, target, headers);
      EXPECT_EQ(head[http::field::content_encoding], c.coding);
      // HEAD must agree with GET on coding, length and entity tag for the same request headers.
      EXPECT_EQ(head[http::field::content_length], response[http::field::content_length]);
      EXPECT_EQ(head[http::field::etag], response[http::field::etag]);
    }
  }
}

// Entity tags depend on both the bytes and the coding: /settings shares the index's tag, while
// each coding of the index has its own. If-None-Match answers 304 only for a tag of the coding
// that would be sent.
TEST_F(LoopbackHostTest, EntityTagsFollowContentAndCodingAndAnswer304) {
  auto with = [&](Headers extra) {
    Headers headers = signed_in();
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  Response index = get("/", signed_in());
  Response index_gzip = get("/", with({{"Accept-Encoding", "gzip"}}));
  Response index_br = get("/", with({{"Accept-Encoding", "br"}}));
  Response script = get("/assets/app.js", signed_in());
  const std::string etag = std::string(index[http::field::etag]);

  // Strong tags: the same for the same bytes, different for other bytes or
  // another coding.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_EQ(get("/settings", signed_in())[http::field::etag], etag);
  EXPECT_NE(script[http::field::etag], etag);
  EXPECT_NE(index_gzip[http::field::etag], etag);
  EXPECT_NE(index_br[http::field::etag], etag);
  EXPECT_NE(index_br[http::field::etag], index_gzip[http::field::etag]);

  struct Case {
    std::string if_none_match;
    std::string accept_encoding;
    int status;
  };
  const std::string gzip_etag = std::string(index_gzip[http::field::etag]);
  // Matching ignores a W/ prefix, finds the tag in a list, and accepts "*". A gzip tag matches
  // only when gzip would be sent, and the identity tag does not match a gzip answer.
  const Case cases[] = {
      {etag, "", 304},
      {"W/" + etag, "", 304},
      {"\"other\", " + etag, "", 304},
      {"*", "", 304},
      {gzip_etag, "gzip", 304},
      {gzip_etag, "", 200},
      {etag, "gzip", 200},
      {std::string(script[http::field::etag]), "", 200},
      {"\"other\"", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("If-None-Match: " + c.if_none_match + ", Accept-Encoding: " + c.accept_encoding);
    Headers headers = with({{"If-None-Match", c.if_none_match}});
    if (!c.accept_encoding.empty()) headers.emplace_back("Accept-Encoding", c.accept_encoding);
    for (http::verb method : {http::verb::get, http::verb::head}) {
      Response response = fetch(port_, method, "/", headers);
      EXPECT_EQ(response.result_int(), c.status);
      EXPECT_EQ(response[http::field::vary], "Accept-Encoding");
      EXPECT_FALSE(response[http::field::etag].empty());
      // A 304 carries no body but still has the tag and Vary.
      if (c.status == 304) {
        EXPECT_EQ(response.body(), "");
      }
    }
  }

  // After a 304 the connection goes on with the next request.
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::address_v4::loopback(), port_});
  beast::flat_buffer buffer;
  write_request(socket, http::verb::get, "/", with({{"If-None-Match", etag}}));
  EXPECT_EQ(read_response(socket, buffer, http::verb::get).result_int(), 304);
  write_request(socket, http::verb::get, "/assets/app.js", signed_in());
  EXPECT_EQ(read_response(socket, buffer, http::verb::get).body(), kScript);
}

TEST_F(LoopbackHostTest, OversizedRequestHeadersAreRefused) {
  Headers headers = signed_in();
  // Twenty 8 KiB headers make about 160 KiB of header, which is answered with 431.
  for (int i = 0; i < 20; ++i) headers.emplace_back("X-Padding-" + std::to_string(i), std::string(8 * 1024, 'x'));
  EXPECT_EQ(get("/", headers).result_int(), 431);
  // A large but sensible cookie jar still gets through.
  headers = signed_in();
  // A 16 KiB cookie is still accepted, so the header limit lies above that size.
  headers.emplace_back("Cookie", "jar=" + std::string(16 * 1024, 'c'));
  EXPECT_EQ(get("/", headers).result_int(), 200);
}

// --- IPC ----------------------------------------------------------------------

TEST_F(LoopbackHostTest, InvokesAnswerOnTheCallingConnection) {
  auto page = open_page();
  auto other = open_page();

  // The first invoke on a page has id 1, which is why the whole message can be compared.
  Json echoed = page->call("test_echo", {{"value", {{"nested", {1, 2, 3}}, {"text", "héllo"}}}});
  EXPECT_EQ(echoed, (Json{{"type", "result"}, {"id", 1}, {"ok", true},
                          {"value", {{"nested", {1, 2, 3}}, {"text", "héllo"}}}}));

  // An async command answers from a runtime thread.
  Json upper = page->call("test_upper", {{"text", "shout"}});
  EXPECT_EQ(upper["value"], "SHOUT");

  Json missing = page->call("no_such_command");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "Command no_such_command not found");

  page->send(R"({"type":"ping","id":77})");
  Json malformed = page->next();
  EXPECT_EQ(malformed["id"], 77);
  EXPECT_EQ(malformed["ok"], false);

  // Binary frames and text that is no message are dropped without an answer:
  // the next message is the result of the invoke sent after them.
  page->send_binary(R"({"type":"invoke","id":90,"cmd":"test_echo","args":{"value":1}})");
  page->send("not json");
  page->send(R"({"type":"invoke","cmd":"test_echo","args":{"value":1}})");
  // page->call expects the very next message to be this call's result, so any answer to the three
  // dropped messages would fail it.
  EXPECT_EQ(page->call("test_echo", {{"value", "after"}})["value"], "after");

  // Nothing of the above reached the other page.
  EXPECT_EQ(other->call("test_echo", {{"value", "mine"}})["value"], "mine");
}

TEST_F(LoopbackHostTest, MessagesLargerThanTheDefaultLimitAreAccepted) {
  auto page = open_page();
  // 17 MiB of text, which the host still accepts.
  std::string large(17 * 1024 * 1024, 'm');
  Json measured = page->call("test_length", {{"text", large}});
  EXPECT_EQ(measured["ok"], true);
  EXPECT_EQ(measured["value"], large.size());
}

// depth opening brackets followed by as many closing ones, e.g. 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(LoopbackHostTest, DeeplyNestedMessagesAreRefusedWithTheirId) {
  auto page = open_page();
  const std::string refusal = "Invalid invoke message: JSON nested more than 512 levels deep";
  const std::string invoke = R"({"type":"invoke","cmd":"test_echo",)";
  struct Case {
    const char* name;
    std::string text;
    Json id;  // the answer's id: null when the id came after the refusal
  };
  // Depth is refused while reading: an unterminated text still carries its id, and the id is null
  // only when it comes after the deep part.
  const Case cases[] = {
      {"20,000 levels", invoke + R"("id":41,"args":{"value":)" + nested_arrays(20000) + "}}", 41},
      {"unterminated", invoke + R"("id":42,"args":)" + std::string(100000, '['), 42},
      {"id after the nesting", invoke + R"("args":)" + nested_arrays(20000) + R"(,"id":43})", nullptr},
      // The message, `args` and `value` hold 510 more levels at most.
      {"one level too many", invoke + R"("id":44,"args":{"value":)" + nested_arrays(511) + "}}", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->send(c.text);
    const Json answer = page->next();
    EXPECT_EQ(answer, (Json{{"type", "result"}, {"id", c.id}, {"ok", false}, {"error", refusal}}));
  }
  // 510 arrays inside the message and args objects reach exactly 512 levels, which is still
  // accepted and echoed back intact.
  const Json at_limit = Json::parse(nested_arrays(510));
  EXPECT_EQ(page->call("test_echo", {{"value", at_limit}})["value"], at_limit);
}

TEST_F(LoopbackHostTest, AMessageOverTheSizeLimitClosesOnlyItsConnection) {
  auto page = open_page();
  auto sender = open_page();
  // About 50 MB of text, which goes over the size limit for one message.
  const std::string huge = R"({"type":"invoke","id":1,"cmd":"test_length","args":{"text":")" +
                           std::string(50 * 1000 * 1000, 'x') + R"("}})";
  // The host may reset the connection while this is still being written, so the close code is only
  // checked when a close frame was actually read.
  const auto closing = sender->send_until_closed(huge);
  EXPECT_TRUE(closing.closed);
  if (closing.code != 0) {
    EXPECT_EQ(closing.code, static_cast<unsigned>(websocket::close_code::too_big));
  }

  // The other page and a newly opened page are both unaffected.
  EXPECT_EQ(page->call("test_echo", {{"value", "still here"}})["value"], "still here");
  EXPECT_EQ(open_page()->call("test_echo", {{"value", "new page"}})["value"], "new page");
}

// An emit reaches every page listening to that event, the emitter included, but no other page.
// Events that the shell emits from any thread arrive the same way, and unlisten stops delivery to
// that page.
TEST_F(LoopbackHostTest, EventsReachEverySubscribedPageAndNoOther) {
  auto emitter = open_page();
  auto listener = open_page();
  auto bystander = open_page();
  ASSERT_EQ(emitter->call("plugin:event|listen", {{"event", "debug-echo"}})["ok"], true);
  Json listened = listener->call("plugin:event|listen", {{"event", "debug-echo"}});
  ASSERT_EQ(listened["ok"], true);
  ASSERT_EQ(bystander->call("plugin:event|listen", {{"event", "other-event"}})["ok"], true);

  const Json event = {{"type", "event"}, {"event", "debug-echo"}, {"payload", {{"n", 1}}}};
  int emit_id = emitter->send_invoke("plugin:event|emit", {{"event", "debug-echo"}, {"payload", {{"n", 1}}}});
  // The event and the emit's result may arrive at the emitter in either order, so both are read
  // before checking.
  std::vector<Json> received = {emitter->next(), emitter->next()};
  EXPECT_NE(std::find(received.begin(), received.end(), event), received.end()) << received[0] << received[1];
  EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                          [&](const Json& m) { return m["type"] == "result" && m["id"] == emit_id; }));
  EXPECT_EQ(listener->next(), event);
  // Had the event reached the bystander, it would come before this result.
  EXPECT_EQ(bystander->call("test_echo", {{"value", 1}})["value"], 1);

  // An event emitted by the shell itself, from another thread.
  std::thread([this] { app_->events().emit("debug-echo", Json{{"n", 2}}); }).join();
  const Json second = {{"type", "event"}, {"event", "debug-echo"}, {"payload", {{"n", 2}}}};
  EXPECT_EQ(emitter->next(), second);
  EXPECT_EQ(listener->next(), second);

  // After unlisten, only the emitter hears the next one.
  ASSERT_EQ(listener->call("plugin:event|unlisten", {{"event", "debug-echo"}, {"eventId", listened["value"]}})["ok"],
            true);
  std::thread([this] { app_->events().emit("debug-echo", Json{{"n", 3}}); }).join();
  EXPECT_EQ(emitter->next()["payload"]["n"], 3);
  // Had the third event reached the listener, it would arrive before this result and break call's
  // check.
  EXPECT_EQ(listener->call("test_echo", {{"value", 2}})["value"], 2);
}

// Answers written by the I/O thread and by runtime threads, and events from
// threads of the test's: first while the page does not read, so that what
// its socket cannot take waits, then while it reads what waits. Each message
// must arrive whole and once, the answers of the I/O thread in the order of
// their calls, the events in the order they were emitted.
TEST_F(LoopbackHostTest, MessagesFromSeveralThreadsReachAPageThatIsSlowToReadWholeAndInOrder) {
  // 40 rounds of a 256 KiB echo plus a test_later, while 300 events are emitted; together about 10
  // MiB, far more than the 4096-byte receive buffer takes in while the page reads nothing.
  constexpr int kCalls = 40;
  constexpr int kEventsUnread = 300;
  // The small receive buffer makes the host's writes back up, so messages queue on the host's
  // side.
  auto page = open_page(4096);
  ASSERT_EQ(page->call("plugin:event|listen", {{"event", "debug-echo"}})["ok"], true);

  // Together far more than the connection holds while the page does not read.
  const std::string block(256 * 1024, 'b');
  std::thread emitter([this] {
    for (int n = 0; n < kEventsUnread; ++n) app_->events().emit("debug-echo", Json{{"n", n}});
  });
  std::vector<int> echo_ids;
  std::map<int, int> later_values;  // id -> value
  for (int call = 0; call < kCalls; ++call) {
    echo_ids.push_back(page->send_invoke("test_echo", {{"value", {{"call", call}, {"block", block}}}}));
    // test_later answers from runtime threads in no fixed order, so its answers are matched by id.
    later_values[page->send_invoke("test_later", {{"value", call}})] = call;
  }
  emitter.join();
  // Sent last, so its answer marks the end of the echoes, which are answered in the order sent.
  const int last_id = page->send_invoke("test_echo", {{"value", "last"}});

  int emitted = kEventsUnread;
  std::vector<int> echoes_seen;
  std::vector<int> events_seen;
  std::map<int, Json> later_seen;
  bool last_seen = false;
  // Reads on until the last echo has arrived, every test_later has answered, and every event
  // emitted so far has been seen.
  while (!last_seen || later_seen.size() < later_values.size() || events_seen.size() < static_cast<size_t>(emitted)) {
    const Json message = page->next();
    // One more event for each message read until the last call's answer,
    // while what waited is still being written.
    if (!last_seen) app_->events().emit("debug-echo", Json{{"n", emitted++}});
    if (message["type"] == "event") {
      events_seen.push_back(message["payload"]["n"].get<int>());
      continue;
    }
    ASSERT_EQ(message["type"], "result") << message.dump().substr(0, 200);
    ASSERT_EQ(message["ok"], true) << message.dump().substr(0, 200);
    const int id = message["id"].get<int>();
    // By then all 40 echoes must have arrived, in their calls' order.
    if (id == last_id) {
      EXPECT_EQ(echoes_seen.size(), echo_ids.size());
      last_seen = true;
    } else if (later_values.contains(id)) {
      // emplace fails on a second answer for the same id.
      EXPECT_TRUE(later_seen.emplace(id, message["value"]).second) << "answered twice: " << id;
    } else {
      const size_t call = echoes_seen.size();
      ASSERT_LT(call, echo_ids.size());
      // Echoes must match the next expected id and carry their block unchanged, so a torn or
      // reordered message would fail here.
      EXPECT_EQ(id, echo_ids[call]);
      EXPECT_EQ(message["value"]["call"], call);
      EXPECT_EQ(message["value"]["block"], block);
      echoes_seen.push_back(id);
    }
  }
  std::vector<int> in_order(static_cast<size_t>(emitted));
  // Events must arrive once each, numbered 0 up to emitted - 1 in emit order.
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(events_seen, in_order);
  for (const auto& [id, value] : later_values) EXPECT_EQ(later_seen[id], value) << id;
}

// Emitting after one page has closed must still reach the page that stayed.
TEST_F(LoopbackHostTest, AClosedPageLeavesTheEventBus) {
  auto leaving = open_page();
  auto staying = open_page();
  ASSERT_EQ(leaving->call("plugin:event|listen", {{"event", "debug-echo"}})["ok"], true);
  ASSERT_EQ(staying->call("plugin:event|listen", {{"event", "debug-echo"}})["ok"], true);
  leaving->close();
  leaving.reset();
  std::thread([this] { app_->events().emit("debug-echo", Json("after close")); }).join();
  EXPECT_EQ(staying->next()["payload"], "after close");
}

// test_wait answers after its page has gone; the host drops that answer and keeps serving new
// pages.
TEST_F(LoopbackHostTest, AReplyForAPageThatLeftIsDropped) {
  auto leaving = open_page();
  leaving->send_invoke("test_wait", Json::object());
  wait_started_.get_future().wait();
  leaving->close();
  leaving.reset();
  release_wait();

  auto page = open_page();
  EXPECT_EQ(page->call("test_echo", {{"value", "still serving"}})["value"], "still serving");
}

// The host is destroyed while test_wait is still running; once released, its answer has no host to
// go to.
TEST_F(LoopbackHostTest, AReplyAfterTheHostIsGoneIsDropped) {
  auto page = open_page();
  page->send_invoke("test_wait", Json::object());
  wait_started_.get_future().wait();
  host_.reset();
  release_wait();
  // Destroying the app waits for the command, whose reply now has nowhere to go.
  app_.reset();
}

// --- Start-up -----------------------------------------------------------------

TEST_F(LoopbackHostTest, TheTokenIsFreshAndWrittenPrivately) {
  // The token file holds the token plus a newline and is readable by its owner only; the token is
  // 64 lowercase hex characters.
  const fs::path token_file = data_dir_.path() / "token";
  EXPECT_EQ(read_file(token_file), token_ + "\n");
  EXPECT_EQ(file_mode(token_file), 0600u);
  ASSERT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A second launch replaces a world-readable file with a private one.
  TempDir other_dir;
  const fs::path other_file = other_dir.path() / "token";
  // Written with mode 0644 to stand for an old file that others can read.
  std::ofstream(other_file) << "old token\n";
  fs::permissions(other_file, fs::perms(0644));
  LoopbackOptions options = options_for(other_dir.path(), 0);
  options.token_file = other_file;
  RunningHost second(*app_, assets_.entries(), options);
  ASSERT_TRUE(second.start().ok());
  // Every start makes a new token, and it replaces the old file.
  EXPECT_NE(second.host().token(), token_);
  EXPECT_EQ(read_file(other_file), second.host().token() + "\n");
  EXPECT_EQ(file_mode(other_file), 0600u);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(other_dir.path())) left.push_back(entry.path().filename());
  // Only "token" remains in the directory, so no temporary file is left behind.
  EXPECT_EQ(left, std::vector<fs::path>{"token"});
}

TEST_F(LoopbackHostTest, AnnouncesTheAddressAndTheSignInLink) {
  TempDir other_dir;
  LoopbackOptions options = options_for(other_dir.path(), 0);
  options.announce = true;
  RunningHost announced(*app_, assets_.entries(), options);
  ::testing::internal::CaptureStdout();
  auto port = announced.start();
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(port.ok()) << port.error();
  std::string address = "http://127.0.0.1:" + std::to_string(*port) + "/";
  // Two lines: the serving address, then the one-time sign-in link with the token.
  EXPECT_EQ(printed, "Morvane is serving at " + address + "\nOpen " + address + "?token=" +
                         announced.host().token() + " once to sign this browser in.\n");
}

// With no port in the options, the host reuses the port saved in loopback-port (mode 0600). If
// that port is taken, or the file holds no valid port, it takes a free one and saves that instead.
TEST_F(LoopbackHostTest, ThePortIsRememberedAndReusedWhenFree) {
  TempDir dir;
  const fs::path port_file = dir.path() / "loopback-port";
  uint16_t first = 0;
  {
    RunningHost host(*app_, assets_.entries(), options_for(dir.path(), std::nullopt));
    auto port = host.start();
    ASSERT_TRUE(port.ok()) << port.error();
    first = *port;
    // It serves there.
    EXPECT_EQ(fetch(first, http::verb::get, "/", {{"Host", "127.0.0.1:" + std::to_string(first)}}).result_int(), 403);
  }
  EXPECT_EQ(read_file(port_file), std::to_string(first) + "\n");
  EXPECT_EQ(file_mode(port_file), 0600u);

  {
    RunningHost host(*app_, assets_.entries(), options_for(dir.path(), std::nullopt));
    auto port = host.start();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(*port, first);
  }

  // Taken by someone else: a free port, which is remembered instead.
  {
    net::io_context ioc;
    // Holding the port with another acceptor makes it unavailable to the host.
    tcp::acceptor squatter(ioc, {net::ip::address_v4::loopback(), first});
    RunningHost host(*app_, assets_.entries(), options_for(dir.path(), std::nullopt));
    auto port = host.start();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_NE(*port, first);
    EXPECT_EQ(read_file(port_file), std::to_string(*port) + "\n");
  }

  // A file that holds no port is replaced.
  for (const char* damaged : {"not a port\n", "70000\n", "0\n", "", "123abc\n"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(port_file, std::ios::trunc) << damaged;
    RunningHost host(*app_, assets_.entries(), options_for(dir.path(), std::nullopt));
    auto port = host.start();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_EQ(read_file(port_file), std::to_string(*port) + "\n");
  }
}

TEST_F(LoopbackHostTest, AnExplicitPortIsNeitherReadNorRemembered) {
  TempDir dir;
  const fs::path port_file = dir.path() / "loopback-port";
  // Names the port of the fixture's host, which is taken.
  std::ofstream(port_file) << port_ << "\n";
  // Port 0 is explicit, so the host neither reads nor rewrites the saved port.
  RunningHost host(*app_, assets_.entries(), options_for(dir.path(), 0));
  auto port = host.start();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_NE(*port, port_);
  EXPECT_EQ(read_file(port_file), std::to_string(port_) + "\n");

  // A given port that is taken is an error, not a silent fallback.
  RunningHost clash(*app_, assets_.entries(), options_for(dir.path(), port_));
  auto refused = clash.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(std::to_string(port_)), std::string::npos) << refused.error();
}

// --- Platform commands ----------------------------------------------------------

// The same table as the window host's page runs: what needs no window answers
// here too; window, webview, menu and tray commands say the browser has none.
TEST(LoopbackPlatformCommands, AnswerTheSharedTableAsTheBrowserHost) {
  // Runs on its own App and host, made from the shared case options, without the fixture's test
  // commands.
  TempDir data_dir;
  PackedAssets assets;
  assets.add("/index.html", kIndex);
  App app(shell::testing::platform_case_options(data_dir.path()));
  register_platform_commands(app.registry());
  RunningHost host(app, assets.entries(), options_for(data_dir.path(), 0));
  auto port = host.start();
  ASSERT_TRUE(port.ok()) << port.error();
  std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  auto [page, response] =
      Page::open(*port, {{"Cookie", "morvane_token=" + host.host().token()}, {"Origin", origin}});
  ASSERT_TRUE(page) << response.result_int();

  // Each shared case is run through a page on this host and checked by expect_answer.
  for (const auto& c : shell::testing::platform_command_cases(data_dir.path())) {
    shell::testing::expect_answer(c, false, page->call(c.command, c.args));
  }
}

}  // namespace
}  // namespace loopback_host_test
}  // namespace shell::platform
