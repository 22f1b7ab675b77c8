/*
 * Signs HTTP requests with AWS Signature Version 4, either as headers on a request or as a
 * presigned GET address, and builds on that for EKS tokens, STS AssumeRole and the two-step role
 * chain, plus a converter from AWS XML answers to JSON. Both signing paths share scope_of,
 * canonical_path, query_pairs, header_lines and signature: they build a canonical request, hash it
 * into a string to sign, derive a key from the secret and sign with it. sts_assume_role signs with
 * sigv4_sign, sends over http::send and reads the answer with aws_xml_to_json.
 * generate_aws_access_secret_session_key calls it twice, feeding the first hop's temporary keys
 * into the second.
 */
#include "families/aws/aws_sigv4.h"

#include <expat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/utils/auth/signing.h"

namespace morvane::toolkit::auth {

namespace {

// The algorithm name goes into the string to sign, the Authorization header and a presigned
// address's X-Amz-Algorithm.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// S3 presigned addresses sign this marker where other services sign the body hash.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr auto kStsCallTimeout = std::chrono::seconds(60);
constexpr size_t kMaxStsAnswerBytes = 1024 * 1024;
// The start handler refuses an element once 64 are open, so the 65th nesting level fails the
// parse.
constexpr size_t kMaxXmlDepth = 64;

// Each byte becomes two lowercase digits, high nibble first: byte 0xAB gives "ab".
std::string hex(const unsigned char* bytes, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t at = 0; at < length; ++at) {
    out.push_back(digits[bytes[at] >> 4]);
    out.push_back(digits[bytes[at] & 0xf]);
  }
  return out;
}

// Gives the payload hash. A request without a body is hashed as the empty string, so it still has
// a fixed hash.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw ToolkitError("the request's SHA-256 digest could not be made");
  }
  return hex(digest, length);
}

// Returns raw digest bytes, not hex, so each result can key the next HMAC in signature's
// derivation chain.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), digest, &length) == nullptr) {
    throw ToolkitError("the request's HMAC-SHA256 signature could not be made");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

//! Trims the value and folds runs of spaces into one.
std::string trim_all(std::string_view value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

//! The host as the Host header carries it: the port only when not the
//! scheme's own.
std::string host_header(const http::Url& url) {
  // An https address on 443 gives "host"; an http address on 8080 gives "host:8080".
  const bool default_port = url.port().empty() || (url.scheme() == "https" && url.port() == "443") ||
                            (url.scheme() == "http" && url.port() == "80");
  return default_port ? url.host() : url.host() + ":" + url.port();
}

//! The path as signed: S3 signs it as sent; every other service encodes the
//! sent (already encoded) path once more, slashes kept.
std::string canonical_path(const http::Url& url, std::string_view service) {
  // An empty path is signed as "/".
  std::string path = url.path().empty() ? "/" : url.path();
  if (service == "s3") return path;
  std::string out;
  size_t start = 0;
  // Splits on every slash, keeping empty segments: the leading slash gives an empty first segment
  // and "/a/" gives "", "a", "" joined back as "/a/", with only the text between slashes encoded.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out += http::percent_encode(std::string_view(path).substr(start, end - start));
    if (slash == std::string::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

//! The address's query as encoded pairs, each part decoded and encoded again
//! the one way the signature expects.
QueryPairs query_pairs(const http::Url& url) {
  // Decoding then encoding each part makes differently encoded forms of one query sign alike. A
  // pair without "=" gets an empty value and a pair with an empty name is dropped: "a=1&&b" gives
  // (a,1),(b,"").
  QueryPairs pairs;
  const std::string text = url.text();
  const size_t mark = text.find('?');
  if (mark == std::string::npos) return pairs;
  std::string_view query = std::string_view(text).substr(mark + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    if (!name.empty()) {
      pairs.emplace_back(http::percent_encode(http::percent_decode(name)),
                         http::percent_encode(http::percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string join_query(QueryPairs pairs, bool sorted) {
  // Pairs compare by name, then by value, which is the canonical order. Unsorted output is used
  // for the presigned address itself, keeping insertion order.
  if (sorted) std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

//! The address without its query.
std::string without_query(const http::Url& url) {
  std::string text = url.text();
  const size_t mark = text.find('?');
  if (mark != std::string::npos) text.resize(mark);
  return text;
}

// timestamp is yyyymmddThhmmssZ in UTC, date is its first eight characters, and credential_scope
// is date/region/service/aws4_request.
struct Scope {
  std::string timestamp;
  std::string date;
  std::string credential_scope;
};

Scope scope_of(std::chrono::system_clock::time_point now, std::string_view region, std::string_view service) {
  Scope scope;
  scope.timestamp = aws_timestamp(now);
  scope.date = scope.timestamp.substr(0, 8);
  scope.credential_scope = scope.date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  return scope;
}

// The key is derived by successive HMACs: "AWS4" plus the secret over the date, then the region,
// the service and "aws4_request". That key signs the string to sign, which is hex-encoded into the
// returned signature.
std::string signature(const AwsCredentials& credentials, const Scope& scope, std::string_view region,
                      std::string_view service, std::string_view canonical_request) {
  const std::string string_to_sign = std::string(kAlgorithm) + "\n" + scope.timestamp + "\n" +
                                     scope.credential_scope + "\n" + sha256_hex(canonical_request);
  std::string key = hmac_sha256("AWS4" + credentials.secret_key, scope.date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string raw = hmac_sha256(key, string_to_sign);
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

//! Lower-cased names to trimmed values, several values of one name joined
//! by commas; the names never signed are left out.
using CanonicalHeaders = std::map<std::string, std::string>;

// The map keeps names sorted as the canonical form needs. A repeated name has its values
// comma-joined, so "X-A: 1" and "x-a: 2" give x-a:1,2. User-Agent, Expect and X-Amzn-Trace-Id are
// never signed.
void add_header(CanonicalHeaders& headers, std::string_view name, std::string_view value) {
  const std::string key = lower(name);
  if (key == "user-agent" || key == "expect" || key == "x-amzn-trace-id") return;
  auto [at, inserted] = headers.emplace(key, trim_all(value));
  if (!inserted) at->second += "," + trim_all(value);
}

// Returns the canonical header block, each line "name:value\n" in sorted order, and the
// SignedHeaders list joined by ';': {host, x-amz-date} gives "host;x-amz-date".
std::pair<std::string, std::string> header_lines(const CanonicalHeaders& headers) {
  std::string lines, names;
  for (const auto& [name, value] : headers) {
    lines += name + ":" + value + "\n";
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  return {lines, names};
}

// The failure texts name what is missing without quoting any key.
Result<void> check_inputs(const http::Url& url, const AwsCredentials& credentials, std::string_view region,
                          std::string_view service) {
  if (url.empty() || !url.problem().empty()) return Failure{"the AWS address cannot be used"};
  if (!credentials.complete()) return Failure{"the AWS access key and secret key are required"};
  if (region.empty() || service.empty()) return Failure{"the AWS region and service are required"};
  return {};
}

// Names compare case-insensitively, so an "authorization" header set by a caller is removed as
// well.
void remove_header(http::Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return lower(header.first) == lower(name); });
}

}  // namespace

// to_time_t drops sub-second parts, and gmtime_r gives UTC, matching the trailing "Z".
std::string aws_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

Result<void> sigv4_sign(http::Request& request, const AwsCredentials& credentials, std::string_view region,
                        std::string_view service, std::chrono::system_clock::time_point now) {
  // Returns the check's failure unchanged; the request is left untouched in that case.
  if (auto checked = check_inputs(request.url, credentials, region, service); !checked) return checked;
  const Scope scope = scope_of(now, region, service);
  const std::string payload_hash = sha256_hex(request.body ? std::string_view(request.body->bytes) : "");

  // Dropping earlier signing headers lets a request be signed again. Otherwise the old and new
  // values would be comma-joined in the canonical headers and sent twice.
  for (const auto* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Content-SHA256"}) {
    remove_header(request.headers, name);
  }
  request.headers.emplace_back("X-Amz-Date", scope.timestamp);
  if (!credentials.session_token.empty()) request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  // Only S3 gets the payload hash as a header; every service still signs it as the canonical
  // request's last line.
  if (service == "s3") request.headers.emplace_back("X-Amz-Content-SHA256", payload_hash);

  CanonicalHeaders headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    add_header(headers, name, value);
    if (lower(name) == "content-type") has_content_type = true;
  }
  // A Host taken from the address is signed but not added to request.headers; a caller's own Host
  // header wins.
  if (!headers.contains("host")) add_header(headers, "host", host_header(request.url));
  // The client sends the body's own content type when no header names one.
  if (!has_content_type && request.body && !request.body->content_type.empty()) {
    add_header(headers, "content-type", request.body->content_type);
  }
  // The headers list is read once into the map, so X-Amz-Date and the token, appended above, are
  // signed but Authorization, appended below, is not.
  const auto [lines, names] = header_lines(headers);

  // The lines block already ends in "\n", so the added "\n" leaves the blank line between headers
  // and SignedHeaders that the canonical form has.
  const std::string canonical_request = request.method + "\n" + canonical_path(request.url, service) + "\n" +
                                        join_query(query_pairs(request.url), true) + "\n" + lines + "\n" + names +
                                        "\n" + payload_hash;
  // The header carries the access key and scope but never the secret; the session token travels
  // only in X-Amz-Security-Token.
  request.headers.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + credentials.access_key +
                                                    "/" + scope.credential_scope + ", SignedHeaders=" + names +
                                                    ", Signature=" +
                                                    signature(credentials, scope, region, service, canonical_request));
  return {};
}

Result<std::string> sigv4_presign_get(const http::Url& url, const AwsCredentials& credentials,
                                      std::string_view region, std::string_view service,
                                      std::chrono::seconds expires, std::chrono::system_clock::time_point now,
                                      std::pair<std::string, std::string> signed_header) {
  // The check's error text is rewrapped because this function returns a string result, not void.
  if (auto checked = check_inputs(url, credentials, region, service); !checked) return Failure{checked.error()};
  const Scope scope = scope_of(now, region, service);

  CanonicalHeaders headers;
  // Host is always signed. An extra header, such as eks_token's x-k8s-aws-id, is signed too, so
  // whoever uses the address must send it with the same value.
  add_header(headers, "host", host_header(url));
  if (!signed_header.first.empty()) add_header(headers, signed_header.first, signed_header.second);
  const auto [lines, names] = header_lines(headers);

  QueryPairs pairs = query_pairs(url);
  const auto encode = [](std::string_view text) { return http::percent_encode(text); };
  // query_pairs yields encoded values and join_query encodes nothing, so values that may hold "/"
  // or other reserved characters are encoded here.
  pairs.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  pairs.emplace_back("X-Amz-Credential", encode(credentials.access_key + "/" + scope.credential_scope));
  pairs.emplace_back("X-Amz-Date", scope.timestamp);
  pairs.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  pairs.emplace_back("X-Amz-SignedHeaders", encode(names));
  if (!credentials.session_token.empty()) pairs.emplace_back("X-Amz-Security-Token", encode(credentials.session_token));

  // A presigned GET has no body: S3 signs UNSIGNED-PAYLOAD, other services the hash of an empty
  // body.
  const std::string payload = service == "s3" ? std::string(kUnsignedPayload) : sha256_hex("");
  const std::string canonical_request = "GET\n" + canonical_path(url, service) + "\n" + join_query(pairs, true) +
                                        "\n" + lines + "\n" + names + "\n" + payload;
  // The address keeps the pairs in insertion order and appends the signature last; the signature
  // is not among the pairs it signs.
  return without_query(url) + "?" + join_query(pairs, false) +
         "&X-Amz-Signature=" + signature(credentials, scope, region, service, canonical_request);
}

std::string sts_endpoint(std::string_view region) { return "https://sts." + std::string(region) + ".amazonaws.com"; }

Result<std::string> eks_token(std::string_view cluster_name, const AwsCredentials& credentials,
                              std::string_view region, std::chrono::system_clock::time_point now,
                              std::string_view sts_base) {
  if (cluster_name.empty()) return Failure{"the EKS cluster name is required"};
  // An empty sts_base means the regional STS address for region.
  auto base = http::Url::parse(sts_base.empty() ? sts_endpoint(region) : std::string(sts_base));
  if (!base) return Failure{"the STS address cannot be used"};
  base->query("Action", "GetCallerIdentity").query("Version", "2011-06-15");
  // The presigned GetCallerIdentity address is valid for 60 seconds and signs the cluster name
  // under x-k8s-aws-id.
  auto presigned = sigv4_presign_get(*base, credentials, region, "sts", std::chrono::seconds(60), now,
                                     {"x-k8s-aws-id", std::string(cluster_name)});
  if (!presigned) return presigned.failure();
  // The token is the prefix followed by the base64url form of the whole presigned address.
  return "k8s-aws-v1." + base64url_encode(*presigned);
}

Result<AwsCredentials> sts_assume_role(const AwsCredentials& caller, std::string_view role_arn,
                                       std::string_view session_name, std::string_view region,
                                       std::string_view sts_base, std::chrono::system_clock::time_point now) {
  if (role_arn.empty()) return Failure{"the role ARN is empty"};
  std::string base = sts_base.empty() ? sts_endpoint(region) : std::string(sts_base);
  // The base always ends in "/", so an address without a path posts to "/".
  if (base.empty() || base.back() != '/') base.push_back('/');
  auto url = http::Url::parse(base);
  if (!url) return Failure{"the STS address cannot be used"};
  auto request = http::Request::post(*url, http::Body::form({{"Action", "AssumeRole"},
                                                              {"Version", "2011-06-15"},
                                                              {"RoleArn", std::string(role_arn)},
                                                              {"RoleSessionName", std::string(session_name)}}));
  // STS calls get their own time limit and a 1 MB answer cap, independent of the caller's options.
  request.total_timeout = kStsCallTimeout;
  request.max_answer_bytes = kMaxStsAnswerBytes;
  // The form body is built before signing, so its bytes are covered by the payload hash.
  if (auto signed_request = sigv4_sign(request, caller, region, "sts", now); !signed_request) {
    return Failure{signed_request.error()};
  }
  auto answer = http::send(request);
  if (!answer) return Failure{"STS AssumeRole failed: " + answer.error().cause};
  auto parsed = aws_xml_to_json(answer->body);
  // A refusal reports the role ARN, the HTTP status and, when the answer is XML,
  // ErrorResponse/Error/Code. The caller's keys and the service's message are left out.
  if (!answer->success()) {
    std::string code;
    if (parsed) {
      const Json& error = (*parsed).value("ErrorResponse", Json::object()).value("Error", Json::object());
      if (error.is_object() && error.value("Code", Json()).is_string()) code = error["Code"].get<std::string>();
    }
    return Failure{"STS AssumeRole of " + std::string(role_arn) + " was refused (" + std::to_string(answer->status) +
                   (code.empty() ? ")" : ", " + code + ")")};
  }
  // Checked only after the status, so a refused non-XML answer still reports its status.
  if (!parsed) return Failure{"STS AssumeRole answered something other than XML"};
  const Json credentials =
      parsed->value("AssumeRoleResponse", Json::object()).value("AssumeRoleResult", Json::object()).value(
          "Credentials", Json::object());
  AwsCredentials out;
  if (credentials.is_object()) {
    out.access_key = credentials.value("AccessKeyId", "");
    out.secret_key = credentials.value("SecretAccessKey", "");
    out.session_token = credentials.value("SessionToken", "");
  }
  // All three values must be present, since the second hop and the processor need temporary keys
  // with their token.
  if (!out.complete() || out.session_token.empty()) return Failure{"STS AssumeRole answered without credentials"};
  return out;
}

Result<AwsCredentials> generate_aws_access_secret_session_key(std::string_view assumed_role_arn,
                                                              std::string_view cloud_role_arn,
                                                              const RoleChainSettings& settings,
                                                              std::chrono::system_clock::time_point now) {
  // Without the worker's own key pair there is nothing to start the chain with.
  if (!settings.base.complete()) {
    return Failure{
        "Assumed-role access needs the worker's own AWS keys (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY), which "
        "are not set; connect with an access key and secret key instead"};
  }
  if (cloud_role_arn.empty()) return Failure{"Assumed-role access needs the cloud role ARN"};
  // The first hop's session name carries the current epoch milliseconds: 12345 gives
  // "mrv_session12345".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string first_region = settings.base_region.empty() ? "us-east-1" : settings.base_region;
  auto cloud_role = sts_assume_role(settings.base, cloud_role_arn, "mrv_session" + std::to_string(millis),
                                    first_region, settings.sts_base, now);
  if (!cloud_role) return cloud_role.failure();
  // The second hop signs with the first hop's temporary keys and returns the client role's keys as
  // the result.
  return sts_assume_role(*cloud_role, assumed_role_arn, "client_session", "us-west-2", settings.sts_base, now);
}

namespace {

// stack holds the elements still open. On each close the top frame becomes a JSON value attached
// to its parent, or to root for the outermost element. problem keeps the first failure, and parser
// lets fail stop parsing.
struct XmlBuilder {
  struct Frame {
    std::string name;
    std::vector<std::pair<std::string, Json>> children;
    std::string text;
  };
  std::vector<Frame> stack;
  Json root;
  std::string problem;
  XML_Parser parser = nullptr;

  // Only the first problem is kept. Stopping with XML_FALSE makes the stop final, so XML_Parse
  // returns an error and no further handlers run.
  void fail(std::string text) {
    if (problem.empty()) problem = std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }
};

// A leaf becomes its text, and text beside children is dropped. One distinct child name becomes an
// array when that name is "member" or it occurs more than once: <a><member>x</member></a> gives
// ["x"], while <a><b>1</b></a> gives {"b":"1"}.
Json frame_value(XmlBuilder::Frame& frame) {
  if (frame.children.empty()) return frame.text;
  std::map<std::string, size_t> counts;
  for (const auto& [name, value] : frame.children) ++counts[name];
  const bool list = counts.size() == 1 && (counts.begin()->first == "member" || frame.children.size() > 1);
  if (list) {
    Json items = Json::array();
    for (auto& [name, value] : frame.children) items.push_back(std::move(value));
    return items;
  }
  Json object = Json::object();
  for (auto& [name, value] : frame.children) {
    // Repeated names among differing names become arrays under their name: b,b,c gives
    // {"b":[...,...],"c":...}.
    if (counts[name] > 1) {
      if (!object.contains(name)) object[name] = Json::array();
      object[name].push_back(std::move(value));
    } else {
      object[name] = std::move(value);
    }
  }
  return object;
}

}  // namespace

Result<Json> aws_xml_to_json(std::string_view xml) {
  XmlBuilder builder;
  // The unique_ptr frees the parser on every return path, early failures included.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                      &XML_ParserFree);
  if (!parser) return Failure{"could not start the XML parser"};
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto& self = *static_cast<XmlBuilder*>(data);
        if (self.stack.size() >= kMaxXmlDepth) return self.fail("the XML answer is nested too deeply");
        self.stack.push_back({name, {}, {}});
      },
      [](void* data, const XML_Char*) {
        auto& self = *static_cast<XmlBuilder*>(data);
        // An end with no open frame is ignored.
        if (self.stack.empty()) return;
        XmlBuilder::Frame frame = std::move(self.stack.back());
        self.stack.pop_back();
        Json value = frame_value(frame);
        // The outermost element becomes the root {name: value}; a later top-level element would
        // replace it.
        if (self.stack.empty()) {
          self.root = Json::object();
          self.root[frame.name] = std::move(value);
        } else {
          self.stack.back().children.emplace_back(frame.name, std::move(value));
        }
      });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<XmlBuilder*>(data);
    // Text is appended because expat may deliver one element's text over several calls.
    if (!self.stack.empty()) self.stack.back().text.append(text, static_cast<size_t>(length));
  });
  // No document type, so no entity can be declared or expanded.
  XML_SetStartDoctypeDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlBuilder*>(data)->fail("the XML answer declares a document type");
  });
  XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlBuilder*>(data)->fail("the XML answer declares an entity");
  });
  // The whole answer is parsed in one call, marked final.
  const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // A builder problem is reported before expat's status, so the depth, doctype or entity reason
  // replaces expat's generic abort error.
  if (!builder.problem.empty()) return Failure{builder.problem};
  if (status != XML_STATUS_OK) return Failure{std::string("the answer is not XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get()))};
  // root stays null unless an outermost element closed.
  if (!builder.root.is_object()) return Failure{"the XML answer is empty"};
  return builder.root;
}

}  // namespace morvane::toolkit::auth
