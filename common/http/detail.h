// Pieces shared by the client's files; not for use outside common/http.
#pragma once

#include <string>
#include <string_view>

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

//! At most kMaxQuotedAnswer characters of an answer's body, cut at a
//! character boundary, with a note when cut.
std::string quote_answer(std::string_view body);

}  // namespace morvane::http::detail
