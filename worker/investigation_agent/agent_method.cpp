#include "worker/investigation_agent/agent_method.h"

#include <fmt/format.h>

#include "common/data_dir.h"
#include "common/text.h"
#include "worker/approvals/approval_manager.h"
#include "worker/method_failure.h"
#include "worker/investigation_agent/agent_run.h"
#include "worker/investigation_db/investigation_db.h"
#include "worker/logging.h"
#include "worker/params_reader.h"
#include "worker/protocol_writer.h"

namespace morvane::worker {

namespace {

// The most bytes of lines held back before they are written, however long
// the read they came with.
constexpr size_t kMaxHeldBytes = 1024 * 1024;

bool is_blank_text(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

//! The id's text as the request gave it ("" for none).
std::string id_as_text(const OrderedJson& id) {
  if (id.is_null()) return {};
  if (id.is_string()) return id.get<std::string>();
  return encode_line_lossy(id);
}

}  // namespace

void append_chunk_notification(std::string& out, std::string_view frame, std::string_view investigation_id_json) {
  constexpr std::string_view kHead = R"({"method": "investigation_chunk", "params": {"chunk": )";
  constexpr std::string_view kIdMember = R"(, "investigation_id": )";
  out.reserve(out.size() + kHead.size() + frame.size() + frame.size() / 8 + kIdMember.size() +
              investigation_id_json.size() + 2);
  out += kHead;
  append_json_text(out, frame);
  out += kIdMember;
  out += investigation_id_json;
  out += "}}";
}

std::string chunk_notification(std::string_view frame, std::string_view investigation_id_json) {
  std::string line;
  append_chunk_notification(line, frame, investigation_id_json);
  return line;
}

OrderedJson investigation_agent_stream_method(WorkerContext& context, const OrderedJson& params) {
  const ParamsReader reader(params);
  const std::string message = reader.text("message", "").value_or("");
  OrderedJson metadata = reader.value("metadata", OrderedJson::object());
  if (metadata.is_null()) metadata = OrderedJson::object();
  OrderedJson id = reader.value("investigation_id", nullptr);
  if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) id = reader.value("investigationId", nullptr);
  const std::string id_text = id_as_text(id);
  const std::string id_trimmed = trimmed(id_text);
  const bool id_provided = !id.is_null() && !id_trimmed.empty() && id_trimmed != "None" && id_trimmed != "null";
  const bool message_empty = is_blank_text(message);

  std::vector<std::string> names;
  for (const auto& [key, value] : params.items()) names.push_back(key);
  context.log.info(fmt::format(
      "🔍 [investigation_agent_stream] Validation check: message='{}', message_empty={}, investigation_id={}, "
      "investigation_id_provided={}, params={}",
      message.substr(0, 100), message_empty, id_text.empty() ? "None" : id_text, id_provided, describe_names(names)));

  if (message_empty && !id_provided) {
    throw MethodFailure(fmt::format("Missing 'message' parameter. message_empty={}, investigation_id={}, "
                                    "investigation_id_provided={}",
                                    message_empty ? "True" : "False", id_text.empty() ? "None" : id_text,
                                    id_provided ? "True" : "False"));
  }
  const std::string api_key = reader.text("api_key", "").value_or("");
  if (api_key.empty()) throw MethodFailure("Missing 'api_key' parameter");

  investigation_agent::AgentRequest request;
  request.message = message;
  request.metadata = metadata.is_object() ? metadata : OrderedJson::object();
  if (id_provided) request.investigation_id = id_text;
  const auto credentials = context.credentials.get();
  request.credentials = credentials != nullptr && credentials->is_object() ? *credentials : OrderedJson::object();
  OrderedJson history = reader.value("history", OrderedJson::array());
  request.history = history.is_array() ? history : OrderedJson::array();
  request.model = reader.text("model", std::nullopt);
  request.api_key = api_key;
  request.provider = reader.text("provider", std::nullopt);

  auto data_dir = resolve_app_data_dir();
  if (!data_dir) throw MethodFailure("Failed to get app data dir: " + data_dir.error());
  InvestigationDB& store = get_db(context, *data_dir);
  approvals::ApprovalManager& approvals = approvals::approval_manager(context, *data_dir);

  // Notifications carry the id as the request gave it: null for a new one.
  const OrderedJson notified_id = id.is_null() ? OrderedJson() : id;
  const std::string notified_id_text = encode_line(notified_id);
  OrderedJson chunks = OrderedJson::array();
  // The lines of the frames the run has not let go yet: the text of one read
  // of the model's stream goes out as one write, so that a reader woken for
  // it finds it whole.
  std::string held;
  const auto write_held = [&] {
    context.writer.send_lines(held);
    held.clear();
    // A long read's text is not kept for the next one.
    if (held.capacity() > kMaxHeldBytes) std::string().swap(held);
  };
  std::string line;  // one frame's line, before it joins the others
  const auto hold = [&](const std::string& frame) {
    chunks.push_back(frame);
    line.clear();
    append_chunk_notification(line, frame, notified_id_text);
    ProtocolWriter::add_line(held, line);
    if (held.size() >= kMaxHeldBytes) write_held();
  };
  try {
    investigation_agent::run_investigation_agent(context.log, store, approvals, request, hold, write_held);
  } catch (...) {
    write_held();
    throw;
  }
  write_held();

  OrderedJson result = OrderedJson::object();
  result["chunks"] = std::move(chunks);
  result["investigation_id"] = notified_id;
  return result;
}

}  // namespace morvane::worker
