#include "shell/bridge/detail/protocol.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace shell::bridge::detail {

morvane::Result<std::string> encode_request(const std::string& id, const std::string& method, const Json& params) {
  morvane::OrderedJson request;
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  try {
    return request.dump();
  } catch (const morvane::OrderedJson::exception& error) {
    return morvane::Failure{error.what()};
  }
}

std::optional<WorkerLine> parse_worker_line(std::string_view line) {
  // Only the top-level object's members are checked for repeats; inside
  // `result` or `params` the last one wins.
  bool repeated = false;
  std::vector<std::string> seen;
  auto track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        repeated = true;
      } else {
        seen.push_back(key);
      }
    }
    return true;
  };
  Json early_id;
  auto keep_id = morvane::keep_top_level_member("id", early_id);
  auto observe = [&](int depth, Json::parse_event_t event, Json& parsed) {
    keep_id(depth, event, parsed);
    return track(depth, event, parsed);
  };
  Json value;
  try {
    value = morvane::parse_json_bounded(line, observe);
  } catch (const morvane::JsonTooDeep& error) {
    // A reply too deep to read still ends the wait of its request.
    if (!early_id.is_string()) return std::nullopt;
    Json failed = {{"id", early_id}, {"ok", false}, {"error", std::string("Worker reply could not be read: ") + error.what()}};
    return WorkerLine{LineKind::Reply, std::move(failed), false};
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }

  LineKind kind = LineKind::Other;
  if (value.is_object()) {
    bool has_id = value.contains("id");
    if (value.contains("method") && !has_id) {
      kind = LineKind::Notification;
    } else if (has_id || value.contains("ok")) {
      kind = LineKind::Reply;
    }
  }
  return WorkerLine{kind, std::move(value), repeated};
}

std::optional<Reply> read_reply(const WorkerLine& line) {
  if (line.repeated_member || !line.value.is_object()) return std::nullopt;
  const Json& value = line.value;
  auto id = value.find("id");
  auto ok = value.find("ok");
  if (id == value.end() || !id->is_string() || ok == value.end() || !ok->is_boolean()) return std::nullopt;
  auto error = value.find("error");
  if (error != value.end() && !error->is_string() && !error->is_null()) return std::nullopt;

  Reply reply{id->get<std::string>(), Json()};
  if (ok->get<bool>()) {
    auto result = value.find("result");
    if (result != value.end()) reply.value = *result;
  } else {
    std::string text = error != value.end() && error->is_string() ? error->get<std::string>() : "Unknown error";
    reply.value = Json{{"error", std::move(text)}};
  }
  return reply;
}

std::optional<Json> investigation_chunk_payload(const WorkerLine& line) {
  const Json& value = line.value;
  auto method = value.find("method");
  auto params = value.find("params");
  if (method == value.end() || *method != "investigation_chunk" || params == value.end()) return std::nullopt;
  return *params;
}

Json bridge_log_payload(std::string_view level, std::string_view message, std::string_view source) {
  morvane::OrderedJson payload;
  payload["level"] = level;
  payload["message"] = message;
  payload["source"] = source;
  // The event bus carries plain JSON; these member names sort into the same
  // order, so the payload keeps it on the wire.
  return Json(payload);
}

std::string_view log_level_of(std::string_view line) {
  auto contains = [&](std::string_view word) { return line.find(word) != std::string_view::npos; };
  if (contains("ERROR") || contains("Traceback") || contains("Exception")) return "error";
  if (contains("WARNING") || contains("WARN")) return "warn";
  return "info";
}

std::string decode_utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  const size_t size = bytes.size();
  size_t index = 0;
  while (index < size) {
    auto lead = static_cast<uint8_t>(bytes[index]);
    if (lead < 0x80) {
      // Runs of ASCII are copied at once.
      size_t end = index + 1;
      while (end < size && static_cast<uint8_t>(bytes[end]) < 0x80) ++end;
      text.append(bytes.substr(index, end - index));
      index = end;
      continue;
    }
    size_t length = 0;
    uint8_t second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
      if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_low = 0x90;   // no overlong forms
      if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
    }
    if (length == 0) {
      text.append(kReplacement);
      ++index;
      continue;
    }
    // The longest prefix that could still start a well-formed sequence is
    // replaced by one U+FFFD.
    size_t valid = 1;
    while (valid < length && index + valid < size) {
      auto byte = static_cast<uint8_t>(bytes[index + valid]);
      uint8_t low = valid == 1 ? second_low : 0x80;
      uint8_t high = valid == 1 ? second_high : 0xBF;
      if (byte < low || byte > high) break;
      ++valid;
    }
    if (valid == length) {
      text.append(bytes.substr(index, length));
    } else {
      text.append(kReplacement);
    }
    index += valid;
  }
  return text;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence at text[index, index + length).
char32_t code_point(std::string_view text, size_t index, size_t length) {
  auto byte = [&](size_t offset) { return static_cast<uint8_t>(text[index + offset]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    size_t length = std::min(sequence_length(static_cast<uint8_t>(text[begin])), end - begin);
    if (!is_white_space(code_point(text, begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace shell::bridge::detail
