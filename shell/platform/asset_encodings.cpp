/*
 * Chooses a content coding from a request's Accept-Encoding header, builds each embedded file's
 * body in that coding and matches If-None-Match values against the entity tags. choose_coding
 * reduces the header to three weights and prefers br, then gzip, then identity.
 * AssetEncodings::body decompresses and hashes a file on its first request and keeps the result
 * under mutex_; the views it returns point into that kept state.
 */
#include "shell/platform/asset_encodings.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <stdexcept>

namespace shell::platform {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past b; each char goes through unsigned
  // char because std::tolower is undefined for negative values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

//! A qvalue ("0", "0.5", "1.000") in thousandths; nullopt when malformed.
std::optional<int> parse_qvalue(std::string_view text) {
  // Accepts 0 or 1, optionally followed by a dot and up to three digits weighted 100, 10, 1: "0.5"
  // gives 500, "0.25" gives 250 and "1.000" gives 1000, while "1.5", "0.1234" and ".5" give
  // nullopt.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  if (text.size() == 1) return whole * 1000;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int fraction = 0;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    fraction += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && fraction != 0) return std::nullopt;
  return whole * 1000 + fraction;
}

//! The weights the header gives: per coding named, and for `*`; -1 when not
//! given. A malformed weight refuses its coding.
struct Weights {
  int br = -1;
  int gzip = -1;
  int any = -1;
};

// Splits the header at commas, then each element at semicolons; an element with no coding is
// skipped, and a weight stays 1000 unless a q parameter sets it. "gzip;q=0.8, br;q=0, *;q=0.1"
// gives gzip 800, br 0 and any 100.
Weights parse_accept_encoding(std::string_view header) {
  Weights weights;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);

    size_t semicolon = element.find(';');
    std::string_view coding = trim(element.substr(0, semicolon));
    if (coding.empty()) continue;
    int weight = 1000;
    while (semicolon != std::string_view::npos) {
      element = element.substr(semicolon + 1);
      semicolon = element.find(';');
      std::string_view parameter = trim(element.substr(0, semicolon));
      size_t equals = parameter.find('=');
      if (equals == std::string_view::npos) continue;
      if (!equals_ignoring_case(trim(parameter.substr(0, equals)), "q")) continue;
      // A q value that does not parse counts as 0, so it refuses the coding rather than accepting
      // it at full weight.
      weight = parse_qvalue(trim(parameter.substr(equals + 1))).value_or(0);
    }
    if (equals_ignoring_case(coding, "br")) {
      // A repeated br element replaces the earlier weight, while gzip keeps the highest of its
      // gzip and x-gzip entries.
      weights.br = weight;
    } else if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip")) {
      weights.gzip = std::max(weights.gzip, weight);
    } else if (coding == "*") {
      weights.any = weight;
    }
  }
  return weights;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two lowercase hex digits, high nibble first, so the kept half of SHA-256's
  // 32-byte digest yields 32 characters.
  std::string hex;
  // Half of the digest is plenty to tell one build's file from another's.
  for (unsigned int i = 0; i < size / 2; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::br:
      return "br";
    case ContentCoding::gzip:
      return "gzip";
    case ContentCoding::identity:
      break;
  }
  return "identity";
}

ContentCoding choose_coding(std::optional<std::string_view> accept_encoding) {
  // No header: any coding would do, but a client that says nothing may not
  // understand one either.
  if (!accept_encoding) return ContentCoding::identity;
  Weights weights = parse_accept_encoding(*accept_encoding);
  // A named coding uses its own weight, and an unnamed one uses the `*` weight. For "gzip;q=0, *",
  // br is unnamed and `*` is 1000, so br wins; for "br;q=0, gzip", gzip wins.
  auto accepted = [&](int named) { return named >= 0 ? named > 0 : weights.any > 0; };
  if (accepted(weights.br)) return ContentCoding::br;
  if (accepted(weights.gzip)) return ContentCoding::gzip;
  return ContentCoding::identity;
}

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("cannot start gzip compression");
  }
  // deflateBound is the most output deflate can produce for this input, so the single Z_FINISH
  // call can finish the stream in this buffer.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = data.size() > UINT_MAX ? Z_BUF_ERROR : deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  out.resize(stream.total_out);
  return out;
}

bool if_none_match_matches(std::string_view if_none_match, std::string_view etag) {
  auto opaque = [](std::string_view tag) {
    tag = trim(tag);
    // Removing W/ from both sides makes a weak and a strong tag with the same opaque value equal:
    // W/"abc" matches "abc".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  const std::string_view wanted = opaque(etag);
  while (!if_none_match.empty()) {
    // An entity tag holds no comma, so a comma always ends one.
    size_t comma = if_none_match.find(',');
    std::string_view tag = trim(if_none_match.substr(0, comma));
    if_none_match = comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    if (tag == "*" || (!tag.empty() && opaque(tag) == wanted)) return true;
  }
  return false;
}

std::optional<EncodedBody> AssetEncodings::body(const AssetEntry& entry, ContentCoding coding) {
  std::lock_guard lock(mutex_);
  // Entries are keyed by address, so preparation is reused only for the same AssetEntry object.
  // The lock is held through the first decompression and hash, so other requests wait meanwhile.
  std::unique_ptr<Prepared>& slot = prepared_[&entry];
  if (!slot) {
    auto prepared = std::make_unique<Prepared>();
    if (decompress_asset(entry, prepared->identity)) {
      prepared->hash = sha256_hex(prepared->identity);
    } else {
      // The damaged mark is kept, so later requests return nullopt without decompressing again.
      prepared->damaged = true;
    }
    slot = std::move(prepared);
  }
  const Prepared& prepared = *slot;
  if (prepared.damaged) return std::nullopt;

  // The tag is the quoted hash for identity and the hash with the coding's name otherwise: a hash
  // h gives "h", "h-gzip" and "h-br".
  EncodedBody body;
  body.coding = coding;
  switch (coding) {
    case ContentCoding::br:
      // The stored bytes are already Brotli, so br sends them straight from the entry without a
      // copy.
      body.bytes = {reinterpret_cast<const char*>(entry.data), entry.size};
      break;
    case ContentCoding::gzip:
      if (slot->gzip.empty()) slot->gzip = gzip_compress(slot->identity);
      body.bytes = slot->gzip;
      break;
    case ContentCoding::identity:
      body.bytes = prepared.identity;
      break;
  }
  // Each coding is its own representation, so each has its own strong tag.
  body.etag = coding == ContentCoding::identity
                  ? "\"" + prepared.hash + "\""
                  : "\"" + prepared.hash + "-" + std::string(coding_name(coding)) + "\"";
  return body;
}

}  // namespace shell::platform
