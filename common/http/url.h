// Addresses for the HTTP client, built from a base and encoded parts: no text
// from outside is ever pasted into an address.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace morvane::http {

//! Percent-encodes every byte outside the unreserved set (letters, digits,
//! "-", ".", "_", "~"). With `space_as_plus` a space becomes "+" (form bodies).
std::string percent_encode(std::string_view text, bool space_as_plus = false);
//! Decodes "%XX" escapes (a malformed one stays as written). With
//! `plus_as_space` a "+" becomes a space (form bodies, query values).
std::string percent_decode(std::string_view text, bool plus_as_space = false);
//! Whether `text` is exactly "." or "..": a segment that a server or a
//! path-normalising proxy reads as a step in the path, even encoded as
//! "%2E%2E". No address carries one as an id.
bool is_dot_segment(std::string_view text);
//! Why a dot segment is refused: "an id that is exactly \"..\", which a
//! server or proxy reads as a path step".
std::string dot_segment_problem(std::string_view text);
//! One path segment as an address carries it: percent-encoded like
//! percent_encode ("/", "?", "#" and "%" included), so that no text can end
//! or leave the path it is put in. "." and ".." throw std::invalid_argument
//! with dot_segment_problem's text: no encoding keeps them from climbing.
std::string path_segment(std::string_view text);

//! An http or https address. Its text holds user-info and query values and is
//! for the transfer only; `describe()` is what error texts and logs show.
class Url {
 public:
  //! An empty address, refused by every call.
  Url() = default;

  //! Parses a base address: http or https, a host, optionally user-info, a
  //! port, a path and a query (kept as given). A fragment is refused. The
  //! failure text never repeats the address.
  static Result<Url> parse(std::string_view text);
  //! A server's address as a user or vendor configures it: like parse(), but
  //! a host without a scheme ("grafana.example.com:3000/sub") is https.
  static Result<Url> parse_host(std::string_view host);

  //! Appends one path segment, percent-encoded: "/", "?", "#", "%" and every
  //! byte outside the unreserved set are encoded. An empty segment makes the
  //! address unusable (an empty id must not turn `/items/{id}` into the
  //! listing `/items/`), and so does a segment that is exactly "." or ".."
  //! (dot_segment_problem): the client refuses it before any request.
  Url& segment(std::string_view text);
  Url& segments(std::initializer_list<std::string_view> texts);
  //! Appends `name=value` to the query, both percent-encoded.
  Url& query(std::string_view name, std::string_view value);

  //! The whole address for the transfer. Never for display.
  std::string text() const;
  //! Host, port when given, and path: "api.example.com/v1/items". No
  //! user-info, no query.
  std::string describe() const;

  bool empty() const { return host_.empty(); }
  //! Why the address cannot be used; empty when it can.
  const std::string& problem() const { return problem_; }

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  const std::string& path() const { return path_; }
  //! The port in use: the given one, else the scheme's.
  std::string effective_port() const;
  //! The user-info and query values as sent, and decoded: what error texts
  //! must never show.
  std::vector<std::string> secrets() const;

 private:
  std::string scheme_, user_, password_, host_, port_, path_, query_, problem_;
};

}  // namespace morvane::http
