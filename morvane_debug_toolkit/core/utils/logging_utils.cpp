/*
 * Builds call-log lines. loggable turns JSON into redacted, length-cut text, and FunctionCallLog
 * tags its argument, result and failure lines with one id from new_call_id.
 */
#include "core/utils/logging_utils.h"

#include <array>
#include <random>

#include "common/text.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {
namespace {

bool names_a_secret(const std::string& name) {
  const std::string lowered = ascii_lower(name);
  // This is a substring match on the lower-cased name, so "apiKey", "TOKEN_ID" and "monkey" are
  // all hidden.
  for (const char* word : {"token", "secret", "password", "key"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

Json redacted(const Json& value, int depth = 0) {
  // Below depth 64 a nested value becomes the text "..." instead of being recursed into further.
  if (depth > 64) return "...";
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) {
      out[name] = names_a_secret(name) ? Json("[REDACTED]") : redacted(member, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redacted(item, depth + 1));
    return out;
  }
  return value;
}

}  // namespace

std::string new_call_id() {
  // Each thread gets its own engine, seeded once, so concurrent calls share no state.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(32, '0');
  for (size_t i = 0; i < id.size(); i += 16) {
    uint64_t bits = engine();
    // Each 64-bit draw fills 16 hex digits, lowest nibble first, so two draws fill all 32.
    for (size_t j = 0; j < 16; ++j, bits >>= 4) id[i + j] = kDigits[bits & 0xf];
  }
  return id;
}

std::string loggable(const Json& value) {
  // Strings that are not valid UTF-8 are replaced rather than making dump throw. Redaction runs
  // before the cut to kLoggedValueLimit.
  return cut_for_log(redacted(value).dump(-1, ' ', false, Json::error_handler_t::replace), kLoggedValueLimit);
}

std::string single_line(std::string_view message) {
  std::string line(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

FunctionCallLog::FunctionCallLog(std::string_view name, const Json& args, const Json& kwargs)
    : id_(new_call_id()), name_(name) {
  log_info("Call ID: " + id_ + " Function '" + name_ + "', args: " + loggable(args) + ", kwargs: " +
           loggable(kwargs));
}

void FunctionCallLog::response(const Json& result) const {
  log_info("Call ID: " + id_ + " Function '" + name_ + "' response: " + loggable(result));
}

void FunctionCallLog::failure(std::string_view what) const {
  log_error("Call ID: " + id_ + " Function '" + name_ + "' raised a runtime exception: " +
            cut_for_log(what, kLoggedValueLimit));
}

}  // namespace morvane::toolkit
