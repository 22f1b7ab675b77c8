/*
 * Encodes request lines for the worker and reads the lines it writes back. A line is parsed into a
 * WorkerLine that carries its kind and whether its top-level object repeated a member; read_reply
 * then turns a reply into an id and the value its request answers. Investigation chunks also have
 * a path that matches the worker's exact text and rebuilds their payload without a JSON tree.
 */
#include "shell/bridge/detail/protocol.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/json_scan.h"
#include "common/text.h"
#include "common/utf8.h"

namespace shell::bridge::detail {

morvane::Result<std::string> encode_request(const std::string& id, const std::string& method, const Json& params) {
  // Written member by member, as an object of the three would be, without
  // copying `params` into one.
  try {
    // For id "7", method "ping" and params {}, the line is {"id":"7","method":"ping","params":{}}.
    std::string line = R"({"id":)";
    line += Json(id).dump();
    line += R"(,"method":)";
    line += Json(method).dump();
    line += R"(,"params":)";
    line += params.dump();
    line += '}';
    return line;
  } catch (const Json::exception& error) {
    return morvane::Failure{error.what()};
  }
}

std::optional<WorkerLine> parse_worker_line(std::string_view line) {
  // Only the top-level object's members are checked for repeats; inside
  // `result` or `params` the last one wins.
  bool repeated = false;
  std::vector<std::string> seen;
  auto track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is the top-level object, and once one repeat is found no further keys are compared.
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
  // keep_id records the top-level id as the parse meets it, so the id is available in the handler
  // below even if the parse stops partway.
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

  // An object with method and no id is a notification; any other object with id or ok is a reply;
  // anything else is Other. For example, {"method":"x","id":"1"} counts as a reply.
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

std::optional<Reply> read_reply(WorkerLine line) {
  // A repeated top-level member, an id that is not a string, an ok that is not a boolean, or an
  // error that is neither a string nor null all answer nothing.
  if (line.repeated_member || !line.value.is_object()) return std::nullopt;
  Json& value = line.value;
  auto id = value.find("id");
  auto ok = value.find("ok");
  if (id == value.end() || !id->is_string() || ok == value.end() || !ok->is_boolean()) return std::nullopt;
  auto error = value.find("error");
  if (error != value.end() && !error->is_string() && !error->is_null()) return std::nullopt;

  Reply reply{id->get<std::string>(), Json()};
  // {"ok":true} answers null, and {"ok":false} answers {"error":"Unknown error"}.
  if (ok->get<bool>()) {
    auto result = value.find("result");
    if (result != value.end()) reply.value = std::move(*result);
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

std::optional<ChunkNotification> read_chunk_notification(std::string_view line) {
  constexpr std::string_view kHead = R"({"method": "investigation_chunk", "params": {"chunk": )";
  constexpr std::string_view kIdMember = R"(, "investigation_id": )";
  constexpr std::string_view kEnd = "}}";
  // Only the worker's exact spacing and member order match; a line laid out any other way answers
  // nothing.
  if (!line.starts_with(kHead)) return std::nullopt;
  std::string_view rest = line.substr(kHead.size());
  // The length counts the quoted string with both of its quotes, so substr(1, length - 2) keeps
  // the content still escaped; 0 means no string starts here.
  const size_t chunk_length = morvane::json_string_length(rest);
  if (chunk_length == 0) return std::nullopt;
  ChunkNotification notification{rest.substr(1, chunk_length - 2), {}};
  rest.remove_prefix(chunk_length);
  if (!rest.starts_with(kIdMember)) return std::nullopt;
  rest.remove_prefix(kIdMember.size());
  // The id must be null or a string, and the two closing braces must end the line exactly.
  const size_t id_length = rest.starts_with("null") ? 4 : morvane::json_string_length(rest);
  if (id_length == 0 || rest.substr(id_length) != kEnd) return std::nullopt;
  notification.id_json = rest.substr(0, id_length);
  return notification;
}

std::string chunk_payload_json(std::string_view chunk_text, std::string_view id_json) {
  // The members in the order of the payload a tree gives (sorted names).
  constexpr std::string_view kHead = R"({"chunk":")";
  constexpr std::string_view kIdMember = R"(","investigation_id":)";
  std::string payload;
  // For chunk_text hi and id_json "5", the payload is {"chunk":"hi","investigation_id":"5"}.
  payload.reserve(kHead.size() + chunk_text.size() + kIdMember.size() + id_json.size() + 1);
  payload += kHead;
  payload += chunk_text;
  payload += kIdMember;
  payload += id_json;
  payload += '}';
  return payload;
}

// The chunk text is still escaped, which is why the pattern uses backslashed quotes.
bool chunk_ends_run(std::string_view chunk_text) {
  // The frame as the worker writes it: "data: " and the event, `type` first.
  return chunk_text.starts_with(R"(data: {\"type\": \"response.done\")");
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
  // The checks run in this order and are case-sensitive, so a line containing both ERROR and WARN
  // is an error, and WARNINGS gives warn.
  if (contains("ERROR") || contains("Traceback") || contains("Exception")) return "error";
  if (contains("WARNING") || contains("WARN")) return "warn";
  return "info";
}

std::string decode_utf8_lossy(std::string_view bytes) { return morvane::to_valid_utf8(bytes); }

std::string_view trim(std::string_view text) { return morvane::trim(text, morvane::Blanks::unicode); }

}  // namespace shell::bridge::detail
