// Pieces shared by the client's files; not for use outside common/http.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <openssl/types.h>

#include "common/http/client.h"

namespace morvane::http::detail {

//! Hands one line to the log sink.
void log_line(std::string_view line);

//! `text` with every secret of the request (header values, user-info, query
//! values) replaced by "[hidden]".
std::string redact(std::string text, const Request& request, const Url& url);

//! The error for a call on `url`: "METHOD host/path: cause", redacted.
Error make_error(const Request& request, std::string_view method, const Url& url, ErrorKind kind,
                 std::string_view cause, long status = 0);

#ifdef MORVANE_DEVELOPMENT
// The development builds' test hooks (client.h, test_hooks_enabled).
//! The certificates and revocation lists of a CA bundle, read once.
struct CaBundle {
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> crls;
};
//! The file of libcurl's default CA bundle (CURLINFO_CAINFO); null when
//! libcurl has none.
const char* default_ca_path();
//! That bundle as read the first time it is asked for, kept for the
//! process; null when there is none or it cannot be read.
const CaBundle* default_ca_bundle();
//! What a handle's test hooks point at: it must outlive the transfer.
struct TestHooks {
  //! The PEM file of MORVANE_TEST_CA_FILE.
  std::string ca;
  //! Set by the caller: the call trusts a CA of its own (CURLOPT_CAINFO_BLOB),
  //! which libcurl reads in place of its default bundle.
  bool own_ca = false;
  //! libcurl's default bundle when add_test_ca adds it in libcurl's place
  //! (libcurl would read the file again for every connection).
  const CaBundle* bundle = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to{nullptr, &curl_slist_free_all};
};
//! libcurl's CURLOPT_SSL_CTX_FUNCTION for the TestHooks at `user`: adds
//! their `bundle` when set, then the certificates of their `ca` file, to
//! the trusted ones.
CURLcode add_test_ca(CURL* curl, void* ssl_context, void* user);
//! The entries of MORVANE_TEST_CONNECT_TO that lead to 127.0.0.1.
std::vector<std::string> test_connect_to();
//! Fills the CA part of `hooks` from MORVANE_TEST_CA_FILE: the file, and
//! the default bundle unless the call has a CA of its own. False, with
//! nothing filled, when the variable is not set.
bool prepare_test_ca(TestHooks& hooks);
//! Sets MORVANE_TEST_CA_FILE and MORVANE_TEST_CONNECT_TO on `handle`; true
//! when connections are redirected.
bool apply_test_hooks(CURL* handle, TestHooks& hooks);
//! MORVANE_TEST_TIMEOUT_CAP_MS when set to at least 1000.
std::optional<std::chrono::milliseconds> test_timeout_cap();
#endif

//! At most kMaxQuotedAnswer characters of an answer's body, cut at a
//! character boundary, with a note when cut.
std::string quote_answer(std::string_view body);

}  // namespace morvane::http::detail
