// libcurl's entry points that this program calls, each forwarding to the
// library opened on first use (see lazy_library.h). libcurl and the chain it
// pulls in (TLS, HTTP/2, IDN, LDAP, Kerberos, SSH, ...) are a large share of
// what a start would otherwise map; the shell serving the interface and a
// worker answering only local methods never load them.
//
// The program is not linked against libcurl, so these definitions are the
// only ones it sees. Where the library cannot be opened each function fails
// the way libcurl itself reports a failure of that call.
#include <curl/curl.h>

#include <cstdarg>

#include "common/lazy_library.h"

namespace {

morvane::LazyLibrary& curl_library() {
  // The soname of every libcurl 7 and 8 with the OpenSSL back end.
  static morvane::LazyLibrary library{"libcurl.so.4"};
  return library;
}

template <class F>
F resolve_curl(const char* name) {
  return curl_library().function<F>(name);
}

// The real function of the same name, looked up once.
#define MORVANE_REAL_CURL(name) static const auto real = resolve_curl<decltype(&::name)>(#name)

}  // namespace

// The names are parenthesised: curl.h may define some of them as macros.
extern "C" {

CURLcode(curl_global_init)(long flags) {
  MORVANE_REAL_CURL(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)(void) {
  MORVANE_REAL_CURL(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

// The option's number says what its one argument is.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  MORVANE_REAL_CURL(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Objects and functions alike travel as one pointer.
    result = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(args, curl_off_t));
  } else {
    result = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode(curl_easy_perform)(CURL* handle) {
  MORVANE_REAL_CURL(curl_easy_perform);
  return real != nullptr ? real(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is answered through one pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  MORVANE_REAL_CURL(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* target = va_arg(args, void*);
  va_end(args);
  return real(handle, info, target);
}

void(curl_easy_cleanup)(CURL* handle) {
  MORVANE_REAL_CURL(curl_easy_cleanup);
  if (real != nullptr) real(handle);
}

const char*(curl_easy_strerror)(CURLcode code) {
  MORVANE_REAL_CURL(curl_easy_strerror);
  return real != nullptr ? real(code) : "libcurl could not be loaded";
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  MORVANE_REAL_CURL(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  MORVANE_REAL_CURL(curl_slist_free_all);
  if (real != nullptr) real(list);
}

void(curl_free)(void* pointer) {
  MORVANE_REAL_CURL(curl_free);
  if (real != nullptr) real(pointer);
}

CURLSH*(curl_share_init)(void) {
  MORVANE_REAL_CURL(curl_share_init);
  return real != nullptr ? real() : nullptr;
}

// Sharing and unsharing take an int; the other options a pointer.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  MORVANE_REAL_CURL(curl_share_setopt);
  if (real == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = real(share, option, va_arg(args, int));
  } else {
    result = real(share, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLU*(curl_url)(void) {
  MORVANE_REAL_CURL(curl_url);
  return real != nullptr ? real() : nullptr;
}

void(curl_url_cleanup)(CURLU* url) {
  MORVANE_REAL_CURL(curl_url_cleanup);
  if (real != nullptr) real(url);
}

CURLUcode(curl_url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  MORVANE_REAL_CURL(curl_url_set);
  return real != nullptr ? real(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode(curl_url_get)(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  MORVANE_REAL_CURL(curl_url_get);
  return real != nullptr ? real(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

time_t(curl_getdate)(const char* text, const time_t* unused) {
  MORVANE_REAL_CURL(curl_getdate);
  return real != nullptr ? real(text, unused) : -1;
}

}  // extern "C"

#undef MORVANE_REAL_CURL
