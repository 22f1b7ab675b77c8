#include "worker/investigation_agent/provider_streams.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"
#include "common/utf8.h"

namespace morvane::worker::investigation_agent {

namespace {

// What each tool call of an answer counts against the answer's content
// bound besides its own texts, so that a stream of empty calls ends too.
constexpr size_t kCallRecordBytes = 64;

const OrderedJson* stream_member(const OrderedJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

//! A member that is a non-empty text, else nullptr.
const std::string* text_member(const OrderedJson& value, const char* key) {
  const OrderedJson* found = stream_member(value, key);
  if (found == nullptr || !found->is_string() || found->get_ref<const std::string&>().empty()) return nullptr;
  return &found->get_ref<const std::string&>();
}

[[noreturn]] void throw_unreadable(Provider provider, std::string_view what) {
  ProviderError::Details details;
  details.kind = ProviderErrorKind::invalid_response;
  details.provider = provider;
  details.message = std::string(provider_display_name(provider)) + " API sent " + std::string(what);
  throw ProviderError(std::move(details));
}

OrderedJson parse_event_data(Provider provider, const SseEvent& event) {
  // A byte that is not UTF-8 is repaired (U+FFFD) rather than failing the
  // whole event as unreadable JSON.
  std::string repaired;
  const bool valid = is_valid_utf8(event.data);
  if (!valid) repaired = to_valid_utf8(event.data);
  OrderedJson data;
  try {
    data = parse_json_bounded<OrderedJson>(valid ? std::string_view(event.data) : std::string_view(repaired));
  } catch (const JsonTooDeep& error) {
    throw_unreadable(provider, std::string("a stream event with ") + error.what());
  } catch (const OrderedJson::parse_error&) {
  }
  if (!data.is_object()) throw_unreadable(provider, "a stream event that is not a JSON object");
  return data;
}

//! Reads a Chat Completions chunk of the form nearly every event of a
//! stream has, {..., "choices": [{..., "delta": {..., "content": string or
//! null}}, ...]} with neither "error" nor "tool_calls" and none of those
//! members twice, without building a tree. `content` is then the content's
//! JSON text, quotes included (empty when the chunk carries none). Answers
//! false for anything else: that is read as a tree, checked as every event
//! was before.
bool read_plain_chunk(std::string_view data, std::string_view& content) {
  content = {};
  bool seen_choices = false;
  bool seen_delta = false;
  bool seen_content = false;
  // The depths below count the levels already open around each value, so a
  // value passes only when the parse of the whole event would pass it too.
  auto on_delta_member = [&](std::string_view key, std::string_view value) -> size_t {
    if (key == "tool_calls") return 0;
    if (key != "content") return json_value_length(value, kMaxJsonDepth - 4);
    if (seen_content) return 0;
    seen_content = true;
    if (value.starts_with("null")) return 4;
    const size_t length = json_string_length(value);
    content = value.substr(0, length);
    return length;
  };
  auto on_choice_member = [&](std::string_view key, std::string_view value) -> size_t {
    if (key != "delta") return json_value_length(value, kMaxJsonDepth - 3);
    if (seen_delta) return 0;
    seen_delta = true;
    return walk_json_object(value, on_delta_member);
  };
  auto on_chunk_member = [&](std::string_view key, std::string_view value) -> size_t {
    if (key == "error") return 0;
    if (key != "choices") return json_value_length(value, kMaxJsonDepth - 1);
    if (seen_choices || !value.starts_with('[')) return 0;
    seen_choices = true;
    size_t at = 1 + json_blank_length(value.substr(1));
    if (at < value.size() && value[at] == ']') return at + 1;
    // The first choice is the one read; the others are only checked.
    const size_t first = walk_json_object(value.substr(at), on_choice_member);
    if (first == 0) return 0;
    at += first;
    for (;;) {
      at += json_blank_length(value.substr(at));
      if (at >= value.size()) return 0;
      if (value[at] == ']') return at + 1;
      if (value[at] != ',') return 0;
      ++at;
      at += json_blank_length(value.substr(at));
      const size_t item = json_value_length(value.substr(at), kMaxJsonDepth - 2);
      if (item == 0) return 0;
      at += item;
    }
  };
  const size_t start = json_blank_length(data);
  const size_t length = walk_json_object(data.substr(start), on_chunk_member);
  if (length == 0) return false;
  return start + length + json_blank_length(data.substr(start + length)) == data.size();
}

//! Reads a Messages API text delta, {..., "type": "content_block_delta",
//! "delta": {..., "type": "text_delta", "text": string}}, with none of those
//! members twice, without building a tree; `text` is then the text's JSON
//! text, quotes included. Answers false for anything else (every other
//! event, and this one in any other form), which is read as a tree.
bool read_text_delta(std::string_view data, std::string_view& text) {
  text = {};
  std::string_view type, delta_type;
  bool seen_delta = false;
  // A member given once, as a string without escapes.
  const auto plain_string = [](std::string_view value, std::string_view& into) -> size_t {
    if (!into.empty()) return 0;
    const size_t length = json_string_length(value);
    if (length < 2 || value.substr(0, length).find('\\') != std::string_view::npos) return 0;
    into = value.substr(0, length);
    return length;
  };
  auto on_delta_member = [&](std::string_view key, std::string_view value) -> size_t {
    if (key == "type") return plain_string(value, delta_type);
    if (key != "text") return json_value_length(value, kMaxJsonDepth - 2);
    if (!text.empty()) return 0;
    const size_t length = json_string_length(value);
    text = value.substr(0, length);
    return length;
  };
  auto on_event_member = [&](std::string_view key, std::string_view value) -> size_t {
    if (key == "type") return plain_string(value, type);
    if (key != "delta") return json_value_length(value, kMaxJsonDepth - 1);
    if (seen_delta) return 0;
    seen_delta = true;
    return walk_json_object(value, on_delta_member);
  };
  const size_t start = json_blank_length(data);
  const size_t length = walk_json_object(data.substr(start), on_event_member);
  if (length == 0 || start + length + json_blank_length(data.substr(start + length)) != data.size()) return false;
  return type == R"("content_block_delta")" && delta_type == R"("text_delta")" && !text.empty();
}

OrderedJson assistant_message(std::string text, OrderedJson tool_calls) {
  OrderedJson message = {{"role", "assistant"}, {"content", std::move(text)}};
  if (tool_calls.is_array() && !tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  return message;
}

// What both providers' streams gather: the text, the tool calls, and the
// bytes of both so far. Only the first kMaxToolCallsPerAnswer calls keep
// their arguments; later ones keep their id and name, enough for the agent
// to answer them as not run.
class TextGatheringStream : public StreamAccumulator {
 public:
  size_t content_bytes() const override { return content_bytes_; }

 protected:
  //! Starts a new call; answers its position.
  size_t start_call(Provider provider) {
    if (calls_.size() == kMaxToolCallsInAnswer) {
      throw_unreadable(provider, "more than " + std::to_string(kMaxToolCallsInAnswer) + " tool calls in one answer");
    }
    calls_.emplace_back();
    content_bytes_ += kCallRecordBytes;
    return calls_.size() - 1;
  }

  void set_call_id(size_t position, const std::string& id) {
    calls_[position].id = id;
    content_bytes_ += id.size();
  }

  void set_call_name(size_t position, const std::string& name) {
    calls_[position].name = name;
    content_bytes_ += name.size();
  }

  void add_call_arguments(size_t position, const std::string& fragment) {
    if (position >= kMaxToolCallsPerAnswer) return;
    calls_[position].arguments += fragment;
    content_bytes_ += fragment.size();
  }

  size_t call_count() const { return calls_.size(); }

  OrderedJson gathered_message() const {
    OrderedJson calls = OrderedJson::array();
    for (const auto& call : calls_) {
      calls.push_back(OrderedJson{{"id", call.id},
                                  {"type", "function"},
                                  {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    return assistant_message(text_, std::move(calls));
  }

  void add_fragment(std::string_view fragment, const TextSink& on_text) {
    text_ += fragment;
    content_bytes_ += fragment.size();
    if (on_text) on_text(fragment);
  }

  //! A fragment as JSON text (quotes included), decoded only when it has escapes.
  void add_text(std::string_view quoted, const TextSink& on_text) {
    if (quoted.find('\\') == std::string_view::npos) return add_fragment(quoted.substr(1, quoted.size() - 2), on_text);
    decoded_.clear();
    append_json_string_value(quoted, decoded_);
    add_fragment(decoded_, on_text);
  }

  size_t content_bytes_ = 0;
  std::string text_;

 private:
  struct GatheredCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::string decoded_;  // the last fragment that had escapes
  std::vector<GatheredCall> calls_;
};

// Chat Completions chunks: {"choices": [{"index": 0, "delta": {"content"?,
// "tool_calls"?: [{"index", "id"?, "type"?, "function": {"name"?,
// "arguments"?}}]}, "finish_reason"}]}, a last chunk with empty `choices`
// carrying usage, then "[DONE]". An error inside the stream comes as a chunk
// {"error": {...}}.
class OpenAiStream final : public TextGatheringStream {
 public:
  void on_event(const SseEvent& event, const TextSink& on_text) override {
    if (done_) return;
    if (event.data == "[DONE]") {
      done_ = true;
      return;
    }
    if (std::string_view content; is_valid_utf8(event.data) && read_plain_chunk(event.data, content)) {
      if (content.size() > 2) add_text(content, on_text);
      return;
    }
    const OrderedJson chunk = parse_event_data(Provider::openai, event);
    if (const OrderedJson* error = stream_member(chunk, "error"); error != nullptr && error->is_object()) {
      throw ProviderError(error_details_from_object(Provider::openai, 0, *error));
    }
    const OrderedJson* choices = stream_member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return;
    const OrderedJson* delta = stream_member(choices->front(), "delta");
    if (delta == nullptr || !delta->is_object()) return;

    if (const std::string* fragment = text_member(*delta, "content")) add_fragment(*fragment, on_text);
    if (const OrderedJson* calls = stream_member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const auto& call : *calls) add_call_delta(call);
    }
  }

  bool finished() const override { return done_; }

  OrderedJson message() const override { return gathered_message(); }

 private:
  //! A call is known by its index; the calls keep the order in which their
  //! indexes first came.
  void add_call_delta(const OrderedJson& call) {
    size_t index = 0;
    if (const OrderedJson* given = stream_member(call, "index"); given != nullptr) {
      if (!given->is_number_unsigned()) throw_unreadable(Provider::openai, "a tool call with an unusable index");
      index = given->get<size_t>();
    }
    auto [found, added] = position_of_index_.try_emplace(index, call_count());
    if (added) start_call(Provider::openai);
    const size_t position = found->second;
    if (const std::string* id = text_member(call, "id")) set_call_id(position, *id);
    const OrderedJson* function = stream_member(call, "function");
    if (function == nullptr) return;
    if (const std::string* name = text_member(*function, "name")) set_call_name(position, *name);
    if (const std::string* arguments = text_member(*function, "arguments")) add_call_arguments(position, *arguments);
  }

  bool done_ = false;
  std::map<size_t, size_t> position_of_index_;
};

// Messages API events: message_start, then per content block
// content_block_start / content_block_delta (text_delta, input_json_delta) /
// content_block_stop, ping at any time, message_delta, message_stop. An
// error inside the stream comes as event "error" {"type": "error", "error":
// {"type", "message"}}.
class AnthropicStream final : public TextGatheringStream {
 public:
  void on_event(const SseEvent& event, const TextSink& on_text) override {
    if (done_) return;
    if (std::string_view text; is_valid_utf8(event.data) && read_text_delta(event.data, text)) {
      if (text.size() > 2) add_text(text, on_text);
      return;
    }
    const OrderedJson data = parse_event_data(Provider::anthropic, event);
    const OrderedJson* type_member = stream_member(data, "type");
    const std::string type = type_member != nullptr && type_member->is_string() ? type_member->get<std::string>()
                                                                                 : event.event;
    if (type == "message_stop") {
      done_ = true;
    } else if (type == "error") {
      const OrderedJson* error = stream_member(data, "error");
      throw ProviderError(error_details_from_object(Provider::anthropic, 0, error != nullptr ? *error : data));
    } else if (type == "content_block_start") {
      const OrderedJson* block = stream_member(data, "content_block");
      const OrderedJson* block_type = block != nullptr ? stream_member(*block, "type") : nullptr;
      if (block_type != nullptr && *block_type == "tool_use") {
        const size_t position = start_call(Provider::anthropic);
        if (const std::string* id = text_member(*block, "id")) set_call_id(position, *id);
        if (const std::string* name = text_member(*block, "name")) set_call_name(position, *name);
        in_tool_use_ = true;
      }
    } else if (type == "content_block_delta") {
      const OrderedJson* delta = stream_member(data, "delta");
      if (delta == nullptr) return;
      const OrderedJson* delta_type = stream_member(*delta, "type");
      if (delta_type != nullptr && *delta_type == "text_delta") {
        if (const std::string* fragment = text_member(*delta, "text")) add_fragment(*fragment, on_text);
      } else if (delta_type != nullptr && *delta_type == "input_json_delta") {
        const std::string* fragment = text_member(*delta, "partial_json");
        if (fragment != nullptr && in_tool_use_) add_call_arguments(call_count() - 1, *fragment);
      }
    }
  }

  bool finished() const override { return done_; }

  OrderedJson message() const override { return gathered_message(); }

 private:
  bool done_ = false;
  bool in_tool_use_ = false;  // a tool_use block was started
};

}  // namespace

std::unique_ptr<StreamAccumulator> make_stream_accumulator(Provider provider) {
  if (provider == Provider::anthropic) return std::make_unique<AnthropicStream>();
  return std::make_unique<OpenAiStream>();
}

ProviderError::Details error_details_from_object(Provider provider, long status, const OrderedJson& error) {
  ProviderError::Details details;
  details.kind = ProviderErrorKind::api;
  details.provider = provider;
  details.status = status;
  if (const std::string* type = text_member(error, "type")) details.type = *type;
  if (const OrderedJson* code = stream_member(error, "code"); code != nullptr && !code->is_null()) {
    details.code = code->is_string() ? code->get<std::string>() : to_json_text(*code);
  }
  if (const OrderedJson* message = stream_member(error, "message"); message != nullptr && !message->is_null()) {
    details.message = message->is_string() ? message->get<std::string>() : to_json_text(*message);
  }
  const std::string text = ascii_lower(details.message);
  details.context_length_exceeded = details.code == "context_length_exceeded" ||
                                    text.find("maximum context length") != std::string::npos ||
                                    text.find("context_length_exceeded") != std::string::npos ||
                                    text.find("prompt is too long") != std::string::npos;
  return details;
}

}  // namespace morvane::worker::investigation_agent
