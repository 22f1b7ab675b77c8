#include "worker/logging.h"

#include <fmt/format.h>
#include <unistd.h>

namespace morvane::worker {
namespace {

//! A name quoted the way the log's lists show it: in single quotes, or in
//! double quotes when it holds a single quote and no double quote.
std::string quote_name(std::string_view name) {
  const char quote = (name.find('\'') != std::string_view::npos && name.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

Logger& worker_log() {
  // Never destroyed: request threads may still log while the process ends.
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

std::string describe_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t name_idx = 0; name_idx < names.size(); ++name_idx) {
    if (name_idx > 0) out += ", ";
    out += quote_name(names[name_idx]);
  }
  out += ']';
  return out;
}

}  // namespace morvane::worker
