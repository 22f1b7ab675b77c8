// The interface's files in the codings a browser may ask for: the stored
// Brotli bytes as they are, gzip made once per file and kept, or the plain
// bytes; each with a strong entity tag made from its content.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/platform/assets.h"

namespace shell::platform {

enum class ContentCoding { identity, gzip, br };

//! "br", "gzip" or "identity".
std::string_view coding_name(ContentCoding coding);

//! The coding to answer with for a request's Accept-Encoding value (nullopt
//! when the header is absent): br when acceptable, else gzip, else identity.
//! A coding with q=0 is refused; `*` stands for every coding not named.
//! Identity is the answer also when the header refuses it, as there is
//! nothing else to send.
ContentCoding choose_coding(std::optional<std::string_view> accept_encoding);

//! gzip bytes of `data` (a single member, best compression).
std::string gzip_compress(std::string_view data);

//! Whether an If-None-Match value names `etag` (or is `*`); compared weakly,
//! as If-None-Match asks.
bool if_none_match_matches(std::string_view if_none_match, std::string_view etag);

//! One file in one coding, ready to send.
struct EncodedBody {
  ContentCoding coding = ContentCoding::identity;
  std::string_view bytes;  //!< valid as long as the AssetEncodings that gave it
  std::string etag;        //!< quoted, e.g. "\"3f…-br\""
};

//! Per file: the plain bytes, the gzip bytes and the content hash, made on a
//! file's first request and kept. Safe to use from several threads.
class AssetEncodings {
 public:
  //! nullopt when the stored bytes are damaged.
  std::optional<EncodedBody> body(const AssetEntry& entry, ContentCoding coding);

 private:
  struct Prepared {
    bool damaged = false;
    std::string identity;
    std::string gzip;  // made on the first gzip request
    std::string hash;  // hex, of the plain bytes
  };

  std::mutex mutex_;
  std::map<const AssetEntry*, std::unique_ptr<Prepared>> prepared_;
};

}  // namespace shell::platform
