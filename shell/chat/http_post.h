// The one HTTP exchange of a chat call: a JSON POST over libcurl with a
// connect time-out and a total time-out, TLS verified, no redirects followed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace shell::chat {

struct HttpAnswer {
  long status = 0;
  std::string body;
  //! False when an error status arrived but its body could not be read whole.
  bool body_read = true;
};

struct HttpPost {
  std::string url;
  bool loopback = false;
  //! "Name: value" lines besides Content-Type.
  std::vector<std::string> headers;
  std::string body;
};

//! Sends `request`. An answer of any status is a value; the failure is the
//! transport's text (connection, name resolution, TLS, time-out), which
//! never includes the address. An error status whose body breaks off is
//! still an answer, without its body.
morvane::Result<HttpAnswer> post_json(const HttpPost& request);

//! "401 Unauthorized", or the number alone for a status without a standard reason.
std::string status_with_reason(long status);

}  // namespace shell::chat
