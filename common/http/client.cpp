// One transfer per call on a shared connection cache; redirects and retries
// are decided here, above libcurl.
#include "common/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/http/detail.h"
#include "common/http/provider_address.h"
#include "common/lazy_library.h"
#include "common/text.h"

namespace morvane::http {

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
constexpr size_t kMaxHeaderBytes = 256 * 1024;
//! An address at least this long is past what libcurl builds into a
//! request (1 MB with the request's other lines).
constexpr size_t kLongestAddress = 512 * 1024;

//! Connections, name lookups and TLS sessions shared by every call, so that
//! calls to one server reuse its connections.
class Share {
 public:
  static CURLSH* get() {
    static Share* share = new Share();  // lives as long as the process
    return share->handle_;
  }

 private:
  Share() {
    init_curl_once();
    handle_ = curl_share_init();
    if (handle_ == nullptr) throw std::bad_alloc();
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_.at(static_cast<size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_.at(static_cast<size_t>(data)).unlock();
  }

  CURLSH* handle_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

//! The state of one transfer, shared with libcurl's callbacks. No exception
//! leaves a callback: a throwing chunk callback is kept and rethrown after.
struct Transfer {
  const Request& request;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  const std::function<void()>* after_read = nullptr;
  size_t body_bytes_told = 0;  // body_bytes when after_read was last called
  Response response;
  size_t body_bytes = 0;
  size_t header_bytes = 0;
  bool too_large = false;
  bool stopped = false;
  bool idle = false;
  std::exception_ptr thrown;
  // When a byte last moved either way (libcurl's own low-speed check
  // averages over several seconds, so an idle stream would linger).
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_received = 0, last_sent = 0;

  bool cancelled() const { return request.cancel != nullptr && request.cancel->cancelled(); }
  //! Why the address the connection reached was refused, when it was.
  std::string refused_address;
  //! Whether the address reached must be checked before anything is sent.
  bool check_addresses = false;
  //! A connection was made or reused and the request could go out: a
  //! time-out after this is the server's silence, never a missing connection
  //! (a reused connection reports no connect time).
  bool reached = false;
};

bool link_local_allowed() {
  const char* value = std::getenv(kAllowLinkLocalVariable);
  return value != nullptr && std::string_view(value) == "1";
}

//! Called once the connection is made (or reused), before the request is
//! sent: notes that the server was reached, and the address it reached must
//! be one a call may go to.
int on_reached(void* user, char* primary_ip, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->reached = true;
  if (!transfer->check_addresses) return CURL_PREREQFUNC_OK;
  if (auto reason = refused_host_reason(primary_ip != nullptr ? primary_ip : "")) {
    transfer->refused_address = *reason;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->header_bytes += length;
  if (transfer->header_bytes > kMaxHeaderBytes) {
    transfer->too_large = true;
    return 0;
  }
  const std::string_view line(data, length);
  Response& response = transfer->response;
  if (line.starts_with("HTTP/")) {
    // Each answer (an interim 1xx one, say) starts over.
    response.headers.clear();
    response.status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      response.status = status;
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (ascii_lower(name) == "content-length" && response.status >= 200) {
    unsigned long long declared = 0;
    bool digits = !value.empty();
    for (const char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits && value.size() < 19) declared = std::stoull(value);
    if (digits && (value.size() >= 19 || declared > transfer->request.max_answer_bytes)) {
      transfer->too_large = true;
      return 0;
    }
  }
  response.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->cancelled()) return 0;
  transfer->body_bytes += length;
  if (transfer->body_bytes > transfer->request.max_answer_bytes) {
    transfer->too_large = true;
    return 0;
  }
  if (transfer->on_chunk != nullptr && transfer->response.success()) {
    try {
      if (!(*transfer->on_chunk)(std::string_view(data, length))) {
        transfer->stopped = true;
        return 0;
      }
    } catch (...) {
      transfer->thrown = std::current_exception();
      return 0;
    }
    return length;
  }
  transfer->response.body.append(data, length);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancelled()) return 1;
  // libcurl comes here after each read of the connection: what the pieces
  // of that read produced can go on together.
  if (transfer->after_read != nullptr && transfer->body_bytes != transfer->body_bytes_told) {
    transfer->body_bytes_told = transfer->body_bytes;
    try {
      (*transfer->after_read)();
    } catch (...) {
      transfer->thrown = std::current_exception();
      return 1;
    }
  }
  const auto now = Clock::now();
  if (received != transfer->last_received || sent != transfer->last_sent) {
    transfer->last_received = received;
    transfer->last_sent = sent;
    transfer->last_activity = now;
  } else if (now - transfer->last_activity >= transfer->request.idle_timeout) {
    transfer->idle = true;
    return 1;
  }
  return 0;
}

bool is_token(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool has_line_breaks(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// Names under which clouds serve instance metadata and credentials.
constexpr std::array<std::string_view, 6> kMetadataNames = {
    "metadata.google.internal", "metadata.goog", "metadata", "instance-data", "instance-data.ec2.internal",
    "metadata.azure.internal"};

bool is_link_local_v4(const unsigned char* bytes) {
  return (bytes[0] == 169 && bytes[1] == 254) ||
         (bytes[0] == 100 && bytes[1] == 100 && bytes[2] == 100 && bytes[3] == 200);
}

bool is_refused_v6(const unsigned char* bytes) {
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  static constexpr unsigned char kAwsMetadata[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::equal(bytes, bytes + 16, kAwsMetadata)) return true;
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible forms.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kZero[12] = {};
  if (std::equal(bytes, bytes + 12, kMapped) || std::equal(bytes, bytes + 12, kZero)) return is_link_local_v4(bytes + 12);
  return false;
}

}  // namespace

std::optional<std::string> refused_host_reason(std::string_view host) {
  std::string name = ascii_lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (const auto zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  while (!name.empty() && name.back() == '.') name.pop_back();
  const std::string allow = std::string(" (set ") + kAllowLinkLocalVariable + "=1 to allow it)";
  for (auto metadata : kMetadataNames) {
    if (name == metadata) {
      return "the host " + name + " is a cloud metadata service, which connectors may not reach" + allow;
    }
  }
  unsigned char bytes[16] = {};
  const bool v4 = ::inet_pton(AF_INET, name.c_str(), bytes) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
  if ((v4 && is_link_local_v4(bytes)) || (v6 && is_refused_v6(bytes))) {
    return "the address " + name + " is link-local or a cloud metadata service, which connectors may not reach" +
           allow;
  }
  return std::nullopt;
}

namespace {

bool is_loopback(const Url& url) {
  return url.host() == "127.0.0.1" || url.host() == "localhost" || url.host() == "[::1]";
}

std::string describe_limit(size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

//! What a time-out passed: the call's own time-out, or what was left of the
//! deadline it shares with other calls (still a "time-out", as callers tell
//! a silent server by that word).
std::string time_out_words(const Request& request) {
  if (request.deadline.empty()) return "the call's time-out of " + describe_duration(request.total_timeout);
  return "the time-out of " + describe_duration(request.total_timeout) + " left of " + request.deadline;
}

#ifdef MORVANE_DEVELOPMENT
}  // namespace

namespace {

// The TLS library's functions the test CA needs.
#define MORVANE_TEST_TLS_FUNCTIONS(X)                                                                        \
  X(SSL_CTX_get_cert_store) X(BIO_new_file) X(PEM_read_bio_X509) X(X509_STORE_new) X(X509_STORE_free)        \
  X(X509_STORE_load_file) X(X509_STORE_get0_objects) X(X509_STORE_add_cert) X(X509_STORE_add_crl)            \
  X(X509_OBJECT_get0_X509) X(X509_OBJECT_get0_X509_CRL) X(X509_up_ref) X(X509_CRL_up_ref) X(X509_free)       \
  X(BIO_free) X(ERR_clear_error) X(OPENSSL_sk_num) X(OPENSSL_sk_value)

//! Those functions, looked up in the TLS library libcurl has loaded, so that
//! a test build links no TLS library and starts as a release does.
struct TestTls {
#define MORVANE_TLS_MEMBER(name) decltype(&::name) name = nullptr;
  MORVANE_TEST_TLS_FUNCTIONS(MORVANE_TLS_MEMBER)
#undef MORVANE_TLS_MEMBER
};

//! The table, or null when one of the functions is missing.
const TestTls* test_tls() {
  static const TestTls* const found = []() -> const TestTls* {
    static LazyLibrary tls{"libssl.so.3"};
    static TestTls table;
    bool complete = true;
#define MORVANE_TLS_LOOKUP(name) complete = ((table.name = tls.function<decltype(&::name)>(#name)) != nullptr) && complete;
    MORVANE_TEST_TLS_FUNCTIONS(MORVANE_TLS_LOOKUP)
#undef MORVANE_TLS_LOOKUP
    return complete ? &table : nullptr;
  }();
  return found;
}
#undef MORVANE_TEST_TLS_FUNCTIONS

}  // namespace

const char* detail::default_ca_path() {
  static const std::string path = [] {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    char* found = nullptr;
    if (!handle || curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &found) != CURLE_OK || found == nullptr) {
      return std::string();
    }
    return std::string(found);
  }();
  return path.empty() ? nullptr : path.c_str();
}

const detail::CaBundle* detail::default_ca_bundle() {
  static const CaBundle* const bundle = []() -> const CaBundle* {
    const TestTls* tls = test_tls();
    const char* path = default_ca_path();
    if (tls == nullptr || path == nullptr) return nullptr;
    // Read as libcurl reads it, into a store of its own.
    std::unique_ptr<X509_STORE, decltype(tls->X509_STORE_free)> store(tls->X509_STORE_new(), tls->X509_STORE_free);
    if (!store) throw std::bad_alloc();
    const bool read = tls->X509_STORE_load_file(store.get(), path) == 1;
    tls->ERR_clear_error();
    if (!read) return nullptr;
    auto* found = new CaBundle();  // lives as long as the process
    const auto* objects = reinterpret_cast<const OPENSSL_STACK*>(tls->X509_STORE_get0_objects(store.get()));
    for (int i = 0; i < tls->OPENSSL_sk_num(objects); ++i) {
      const auto* object = static_cast<const X509_OBJECT*>(tls->OPENSSL_sk_value(objects, i));
      if (X509* certificate = tls->X509_OBJECT_get0_X509(object);
          certificate != nullptr && tls->X509_up_ref(certificate) == 1) {
        found->certificates.push_back(certificate);
      } else if (X509_CRL* crl = tls->X509_OBJECT_get0_X509_CRL(object);
                 crl != nullptr && tls->X509_CRL_up_ref(crl) == 1) {
        found->crls.push_back(crl);
      }
    }
    return found;
  }();
  return bundle;
}

//! Trusts the certificates of a PEM file beside the system's (test builds).
CURLcode detail::add_test_ca(CURL*, void* ssl_context, void* user) {
  const TestTls* tls = test_tls();
  if (tls == nullptr) return CURLE_SSL_CACERT_BADFILE;
  const auto* hooks = static_cast<const TestHooks*>(user);
  X509_STORE* store = tls->SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (hooks->bundle != nullptr) {
    for (X509* certificate : hooks->bundle->certificates) tls->X509_STORE_add_cert(store, certificate);
    for (X509_CRL* crl : hooks->bundle->crls) tls->X509_STORE_add_crl(store, crl);
  }
  BIO* bio = tls->BIO_new_file(hooks->ca.c_str(), "r");
  if (bio == nullptr) return CURLE_SSL_CACERT_BADFILE;
  while (X509* certificate = tls->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    tls->X509_STORE_add_cert(store, certificate);
    tls->X509_free(certificate);
  }
  tls->BIO_free(bio);
  tls->ERR_clear_error();  // the read that found no more certificates left an error
  return CURLE_OK;
}

//! The connect-to entries of MORVANE_TEST_CONNECT_TO that lead to 127.0.0.1.
std::vector<std::string> detail::test_connect_to() {
  std::vector<std::string> entries;
  const char* value = std::getenv("MORVANE_TEST_CONNECT_TO");
  if (value == nullptr) return entries;
  std::string_view rest(value);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // HOST:PORT:127.0.0.1:PORT
    const size_t first = entry.find(':');
    const size_t second = entry.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos || !entry.substr(second + 1).starts_with("127.0.0.1:")) {
      detail::log_line("http: MORVANE_TEST_CONNECT_TO entries must lead to 127.0.0.1; one was ignored");
      continue;
    }
    entries.emplace_back(entry);
  }
  return entries;
}

bool detail::prepare_test_ca(TestHooks& hooks) {
  const char* file = std::getenv("MORVANE_TEST_CA_FILE");
  if (file == nullptr || *file == '\0') return false;
  hooks.ca = file;
  // The store gets the same certificates without libcurl reading its
  // bundle's file again for every connection. A call with a CA of its own
  // does not trust the bundle, so there is nothing to take over.
  if (!hooks.own_ca) hooks.bundle = default_ca_bundle();
  return true;
}

bool detail::apply_test_hooks(CURL* handle, TestHooks& hooks) {
  if (prepare_test_ca(hooks)) {
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the shared store must not keep the test CA
    if (hooks.bundle != nullptr) curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &detail::add_test_ca);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &hooks);
  }
  for (const auto& entry : detail::test_connect_to()) {
    curl_slist* grown = curl_slist_append(hooks.connect_to.get(), entry.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)hooks.connect_to.release();
    hooks.connect_to.reset(grown);
  }
  if (!hooks.connect_to) return false;
  curl_easy_setopt(handle, CURLOPT_CONNECT_TO, hooks.connect_to.get());
  return true;
}

namespace {
#endif

//! One request and its answer, no redirect or retry.
Expected<Response> perform_once(const Request& request, std::string_view method, const Url& url, bool with_body,
                                const std::function<bool(std::string_view)>* on_chunk,
                                const std::function<void()>* after_read,
                                Clock::time_point deadline) {
  auto fail = [&](ErrorKind kind, std::string_view cause, long status = 0) {
    return detail::make_error(request, method, url, kind, cause, status);
  };
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    return fail(ErrorKind::timeout, "no answer within " + time_out_words(request));
  }
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::bad_alloc();
  CURL* handle = curl.get();

  CurlList headers(nullptr, &curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(grown);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_lower(name) == "content-type") has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (with_body && request.body && !has_content_type && !request.body->content_type.empty()) {
    add_header("Content-Type: " + request.body->content_type);
  }
  add_header("Expect:");  // no "100 Continue" round trip before a body

  Transfer transfer{.request = request,
                    .on_chunk = on_chunk,
                    .after_read = after_read,
                    .response = {},
                    .thrown = nullptr,
                    .refused_address = {}};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string address = url.text();
  transfer.check_addresses = !link_local_allowed();
  if (transfer.check_addresses) {
    if (auto reason = refused_host_reason(url.host())) return fail(ErrorKind::connect, *reason);
  }
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_reached);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);

  curl_easy_setopt(handle, CURLOPT_SHARE, Share::get());
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (is_loopback(url)) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  // Blobs are copied by libcurl; the texts stay in memory only.
  auto set_blob = [handle](CURLoption option, const std::string& pem) {
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, option, &blob);
  };
  if (!request.ca_pem.empty()) set_blob(CURLOPT_CAINFO_BLOB, request.ca_pem);
  if (!request.client_certificate_pem.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
    set_blob(CURLOPT_SSLCERT_BLOB, request.client_certificate_pem);
  }
  if (!request.client_key_pem.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM");
    set_blob(CURLOPT_SSLKEY_BLOB, request.client_key_pem);
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, std::min(request.connect_timeout, remaining).count())));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "morvane");
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || with_body) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  if (with_body && request.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->bytes.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->bytes.size()));
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // An empty body still says so ("Content-Length: 0"); some servers refuse
    // these methods without it.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

#ifdef MORVANE_DEVELOPMENT
  detail::TestHooks test_hooks;
  test_hooks.own_ca = !request.ca_pem.empty();
  if (detail::apply_test_hooks(handle, test_hooks)) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
#endif

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  if (code == CURLE_OK) {
    transfer.response.url = url;
    return std::move(transfer.response);
  }

  const long status = transfer.response.status;
  if (!transfer.refused_address.empty()) return fail(ErrorKind::connect, transfer.refused_address);
  if (transfer.too_large) {
    return fail(ErrorKind::too_large,
                "the answer is larger than " + describe_limit(request.max_answer_bytes) + ", the limit for this call",
                status);
  }
  if (transfer.idle) return fail(ErrorKind::idle, fmt::format("no data for {} s", request.idle_timeout.count()), status);
  if (transfer.stopped || transfer.cancelled() || code == CURLE_ABORTED_BY_CALLBACK) {
    return fail(ErrorKind::cancelled, "cancelled", status);
  }
  // curl's own texts name hosts and ports at most; make_error hides the rest.
  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return fail(ErrorKind::connect, "could not connect: " + detail);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
      const bool answered = status != 0 || transfer.header_bytes != 0;
      if (!transfer.reached && connected == 0 && !answered && remaining > request.connect_timeout) {
        return fail(ErrorKind::connect,
                    "no connection within the connect time-out of " + describe_duration(request.connect_timeout));
      }
      if (transfer.reached && !answered) {
        // Connected (perhaps over a connection kept from an earlier call),
        // the request went out, and the server said nothing.
        return fail(ErrorKind::timeout, "the server was reached but sent no answer within " + time_out_words(request));
      }
      return fail(ErrorKind::timeout,
                  "no complete answer within " + time_out_words(request),
                  status);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return fail(ErrorKind::tls, "the secure connection failed: " + detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail(ErrorKind::invalid_request, "only http and https addresses are allowed");
    case CURLE_OUT_OF_MEMORY:
      // libcurl says "Out of memory" for a line longer than it takes: one
      // header of the answer past CURL_MAX_HTTP_HEADER (a next-page link
      // that long, say), or a request past the 1 MB it builds.
      if (status != 0 || transfer.header_bytes != 0) {
        return fail(ErrorKind::too_large,
                    "a header of the answer is longer than the " + describe_limit(CURL_MAX_HTTP_HEADER) +
                        " a header may have",
                    status);
      }
      if (address.size() >= kLongestAddress) {
        return fail(ErrorKind::invalid_request, "the address is " + describe_limit(address.size()) +
                                                    " long, longer than a request may be");
      }
      return fail(ErrorKind::transfer, detail, status);
    default:
      return fail(ErrorKind::transfer, detail, status);
  }
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

//! Where a redirect leads, when it may be followed: the same host and port,
//! the same scheme or http to https on default ports.
std::optional<Url> redirect_target(const Url& from, std::string_view location) {
  using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  CurlUrl resolved(curl_url(), &curl_url_cleanup);
  if (!resolved) throw std::bad_alloc();
  const std::string base = from.text();
  const std::string target(location);
  if (curl_url_set(resolved.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(resolved.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(resolved.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string whole = text;
  curl_free(text);
  if (const size_t hash = whole.find('#'); hash != std::string::npos) whole.resize(hash);
  auto to = Url::parse(whole);
  if (!to || to->host() != from.host()) return std::nullopt;
  const bool same = to->scheme() == from.scheme() && to->effective_port() == from.effective_port();
  const bool upgrade = from.scheme() == "http" && to->scheme() == "https" && from.port().empty() && to->port().empty();
  if (!same && !upgrade) return std::nullopt;
  return std::move(to).value();
}

Expected<Response> run(const Request& request, const std::function<bool(std::string_view)>* on_chunk,
                       const std::function<void()>* after_read = nullptr) {
  init_curl_once();
  const Clock::time_point deadline = Clock::now() + request.total_timeout;
  auto refuse = [&request](std::string_view cause) {
    return detail::make_error(request, request.method, request.url, ErrorKind::invalid_request, cause);
  };
  if (request.url.empty()) {
    return Error{ErrorKind::invalid_request, 0, request.method + ": no address was given", "no address was given"};
  }
  if (!request.url.problem().empty()) return refuse("the address has " + request.url.problem());
  if (!is_token(request.method)) {
    return Error{ErrorKind::invalid_request, 0, "the method is not a valid HTTP method",
                 "the method is not a valid HTTP method"};
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return refuse("a header name is not valid");
    if (has_line_breaks(value)) return refuse("the value of header " + name + " holds a line break");
  }
  if (request.total_timeout.count() <= 0 || request.connect_timeout.count() <= 0 || request.idle_timeout.count() <= 0) {
    return refuse("time-outs must be positive");
  }
  if (!request.verify_tls && request.url.scheme() == "https") {
    detail::log_line(fmt::format("http: warning: TLS verification is off for {} {}; the server's identity is not "
                                 "checked",
                                 request.method, request.url.describe()));
  }

  Url url = request.url;
  std::string method = request.method;
  bool with_body = request.body.has_value();
  int redirects = 0;
  const int max_retries = std::clamp(request.retry.max_retries, 0, kMaxRetries);
  int retries = 0;

  // Waits before a retry; an error when the caller cancels meanwhile.
  auto wait_before_retry = [&](std::chrono::milliseconds wait) -> std::optional<Error> {
    if (request.cancel == nullptr) {
      std::this_thread::sleep_for(wait);
    } else if (request.cancel->wait_for(wait)) {
      return detail::make_error(request, method, url, ErrorKind::cancelled, "cancelled");
    }
    return std::nullopt;
  };
  auto log_retry = [&](std::string_view reason, std::chrono::milliseconds wait) {
    detail::log_line(detail::redact(fmt::format("http: {} {} {}; trying again in {} (retry {} of {})", method,
                                                url.describe(), reason, describe_duration(wait), retries + 1,
                                                max_retries),
                                    request, url));
  };

  while (true) {
    auto answer = perform_once(request, method, url, with_body, on_chunk, after_read, deadline);
    if (!answer) {
      if (answer.error().kind == ErrorKind::connect && request.retry.on_connect_failure && retries < max_retries) {
        const auto wait = retry_wait({}, retries, std::chrono::system_clock::now());
        if (Clock::now() + wait < deadline) {
          log_retry("could not connect", wait);
          if (auto error = wait_before_retry(wait)) return *error;
          ++retries;
          continue;
        }
      }
      return answer;
    }
    Response& response = *answer;
    if (request.follow_redirects && is_redirect(response.status)) {
      const auto location = response.header("location");
      if (!location) return answer;
      auto target = redirect_target(url, *location);
      if (!target) {
        return detail::make_error(request, method, url, ErrorKind::redirect,
                                  fmt::format("the server redirected ({}) to another host or scheme, which is not "
                                              "followed",
                                              response.status),
                                  response.status);
      }
      if (++redirects > kMaxRedirects) {
        return detail::make_error(request, method, url, ErrorKind::redirect,
                                  fmt::format("more than {} redirects", kMaxRedirects), response.status);
      }
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        with_body = false;
      }
      url = std::move(target).value();
      continue;
    }
    if ((response.status == 429 || response.status == 503) && retries < max_retries) {
      const auto wait = retry_wait(response.headers, retries, std::chrono::system_clock::now());
      // A wait that would end past the call's time-out is not worth it: the
      // caller gets the answer now.
      if (Clock::now() + wait >= deadline) return answer;
      log_retry(fmt::format("answered {}", response.status), wait);
      if (auto error = wait_before_retry(wait)) return *error;
      ++retries;
      continue;
    }
    return answer;
  }
}

#ifdef MORVANE_DEVELOPMENT
//! The request with its total time-out cut to MORVANE_TEST_TIMEOUT_CAP_MS
//! when that is set and it is longer: a test of a server that never answers
//! ends in time with the failure the user would see.
std::optional<Request> with_test_timeout_cap(const Request& request) {
  const auto cap = detail::test_timeout_cap();
  if (!cap || request.total_timeout <= *cap) return std::nullopt;
  Request capped = request;
  capped.total_timeout = *cap;
  return capped;
}
#endif

Expected<Response> run_capped(const Request& request, const std::function<bool(std::string_view)>* on_chunk,
                              const std::function<void()>* after_read = nullptr) {
#ifdef MORVANE_DEVELOPMENT
  if (const auto capped = with_test_timeout_cap(request)) return run(*capped, on_chunk, after_read);
#endif
  return run(request, on_chunk, after_read);
}

}  // namespace

#ifdef MORVANE_DEVELOPMENT
namespace {

//! The whole milliseconds of the test hook `name`, when it is set to at
//! least `least`.
std::optional<std::chrono::milliseconds> hook_milliseconds(const char* name, long long least) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  long long milliseconds = 0;
  const std::string_view text(value);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc() || end != text.data() + text.size() || milliseconds < least) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace

std::optional<std::chrono::milliseconds> detail::test_timeout_cap() {
  return hook_milliseconds("MORVANE_TEST_TIMEOUT_CAP_MS", 1000);
}
#endif

Expected<Response> send(const Request& request) { return run_capped(request, nullptr); }

Expected<Response> stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk) {
  return run_capped(request, &on_chunk);
}

Expected<Response> stream(const Request& request, const std::function<bool(std::string_view)>& on_chunk,
                          const std::function<void()>& after_read) {
  return run_capped(request, &on_chunk, &after_read);
}

std::optional<std::chrono::milliseconds> test_call_deadline() {
#ifdef MORVANE_DEVELOPMENT
  return hook_milliseconds("MORVANE_TEST_CALL_DEADLINE_MS", 500);
#else
  return std::nullopt;
#endif
}

bool test_hooks_enabled() {
#ifdef MORVANE_DEVELOPMENT
  return true;
#else
  return false;
#endif
}

}  // namespace morvane::http
