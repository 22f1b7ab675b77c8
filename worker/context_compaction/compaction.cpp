// Compaction of a conversation for a model request, and its reconstruction
// for the save.
#include <cctype>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/memory.h"
#include "worker/context_compaction/compaction_texts.h"
#include "worker/context_compaction/context_compaction.h"
#include "worker/context_compaction/line_sampling.h"
#include "worker/context_compaction/tool_data_store.h"
#include "worker/logging.h"
#include "worker/tokenizer/tokenizer.h"

namespace morvane::worker::context_compaction {
namespace {

// The sampled texts of the most recent large outputs. Every model call of a
// run compacts the whole conversation again, and sampling a large output
// means reading it whole (parsing, indenting, splitting its lines).
class RememberedSamples {
 public:
  // The samples of `text` (whose hash is `hash`), from the lines `lines`
  // makes when they are not remembered.
  std::string sampled(const std::string& text, std::size_t hash, std::size_t tokens, const std::string& tool_call_id,
                      const std::function<SampledLines()>& lines) {
    const Key key{text.size(), hash, tool_call_id};
    if (std::optional<std::string> known = find(text, hash, tool_call_id)) return std::move(*known);
    std::string sample = sampled_output_text(lines(), tokens, tool_call_id);
    std::lock_guard lock(mutex_);
    remembered_.emplace_back(key, sample);
    if (remembered_.size() > kRemembered) remembered_.pop_front();
    return sample;
  }

  std::optional<std::string> find(const std::string& text, std::size_t hash, const std::string& tool_call_id) {
    const Key key{text.size(), hash, tool_call_id};
    std::lock_guard lock(mutex_);
    for (const auto& [known, sample] : remembered_) {
      if (known == key) return sample;
    }
    return std::nullopt;
  }

 private:
  using Key = std::tuple<std::size_t, std::size_t, std::string>;
  static constexpr std::size_t kRemembered = 16;
  std::mutex mutex_;
  std::deque<std::pair<Key, std::string>> remembered_;
};

// A new output longer than this many bytes is read for its samples while
// its tokens are counted, on another thread: a token covers at most a few
// bytes of ordinary text, so it will most likely be sampled. (A count
// within the budget throws the samples away.)
constexpr std::size_t kReadAheadBytes = 4 * kToolDataTokenLimit;

// Outputs up to this many bytes have their indented text held while they
// are read for samples, and are so read once; longer ones are read twice
// without it.
constexpr std::size_t kReadOnceBytes = 8 << 20;

RememberedSamples& remembered_samples() {
  static RememberedSamples samples;
  return samples;
}

// A member's value, or null when the message is no object or lacks it.
const OrderedJson& member(const OrderedJson& message, const char* name) {
  static const OrderedJson null_value;
  if (!message.is_object()) return null_value;
  auto position = message.find(name);
  return position == message.end() ? null_value : *position;
}

bool has_member(const OrderedJson& message, const char* name) { return message.is_object() && message.contains(name); }

bool has_role(const OrderedJson& message, std::string_view role) {
  const OrderedJson& value = member(message, "role");
  return value.is_string() && value.get_ref<const std::string&>() == role;
}

// A value as text: a text as it is, null as empty, anything else as JSON.
std::string text_of(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return encode_line_lossy(value);
}

bool is_tool_message(const OrderedJson& message) { return has_role(message, "tool") && has_member(message, "tool_call_id"); }

bool is_blank(std::string_view text) {
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// The model-side name and arguments text of every tool call the assistant
// messages made; the first call of an id wins.
class ToolCalls {
 public:
  struct Call {
    std::string name = "unknown";
    std::string arguments = "{}";
  };

  explicit ToolCalls(const OrderedJson& messages) {
    for (const OrderedJson& message : messages) {
      if (!has_role(message, "assistant")) continue;
      const OrderedJson& calls = member(message, "tool_calls");
      if (!calls.is_array()) continue;
      for (const OrderedJson& call : calls) {
        const std::string id = text_of(member(call, "id"));
        if (calls_.count(id) != 0) continue;
        const OrderedJson& function = member(call, "function");
        Call found;
        if (const OrderedJson& name = member(function, "name"); !name.is_null()) found.name = text_of(name);
        found.arguments = text_of(member(function, "arguments"));
        calls_.emplace(id, std::move(found));
      }
    }
  }

  const Call& find(const std::string& tool_call_id) const {
    static const Call unknown;
    auto position = calls_.find(tool_call_id);
    return position == calls_.end() ? unknown : position->second;
  }

 private:
  std::unordered_map<std::string, Call> calls_;
};

// A tool output's content as text.
class OutputText {
 public:
  explicit OutputText(const OrderedJson& content) : content_(content) {
    if (content.is_string()) {
      text_ = &content.get_ref<const std::string&>();
    } else {
      owned_text_ = text_of(content);
      text_ = &owned_text_;
    }
  }
  const OrderedJson& content() const { return content_; }
  const std::string& text() const { return *text_; }

 private:
  const OrderedJson& content_;
  const std::string* text_ = nullptr;
  std::string owned_text_;
};

// The record stored for a full tool output: the content as it is, never
// parsed. A save that puts the record back into the conversation adds its
// `data` then (with_data).
StoredRecord make_record(const std::string& tool_call_id, const OutputText& output, const std::string& tool_name) {
  OrderedJson record = OrderedJson::object();
  record.get_ref<OrderedJson::object_t&>().reserve(4);
  record["role"] = "tool";
  record["tool_call_id"] = tool_call_id;
  record["content"] = output.content();
  record["tool_name"] = tool_name;
  return std::make_shared<const OrderedJson>(std::move(record));
}

// A stored record as the saved conversation holds it: with `data`, the
// content's value (or its text when it is no JSON).
OrderedJson with_data(const OrderedJson& record) {
  OrderedJson saved = record;
  if (saved.is_object() && !saved.contains("data")) {
    const OutputText output(member(record, "content"));
    OrderedJson parsed;
    saved["data"] = parse_json_text(output.text(), parsed) ? std::move(parsed) : OrderedJson(valid_utf8(output.text()));
  }
  return saved;
}

// The sample lines of a content: its JSON indented, written and read in
// pieces, or its text when it is no JSON.
SampledLines sampled_lines_of(const std::string& text) {
  bool json = true;
  // Indenting at most doubles a text that is not made of tiny values.
  const std::size_t hold_up_to = text.size() <= kReadOnceBytes ? 2 * text.size() + 64 * 1024 : 0;
  SampledLines lines(
      [&](const std::function<void(std::string_view)>& take) {
        if (json && !write_indented_json_text(text, take)) json = false;
      },
      hold_up_to);
  if (json) return lines;
  return SampledLines(valid_utf8(text));
}

// One compaction: the original messages, what replaces some of them, and the
// token counts measured so far.
class Compaction {
 public:
  Compaction(const OrderedJson& messages, std::string_view investigation_id)
      : messages_(messages),
        investigation_id_(investigation_id),
        calls_(messages),
        replacements_(messages.size()),
        tokens_(messages.size()),
        hashes_(messages.size()) {}

  // Replaces an older tool result by its short placeholder (a
  // get_previous_tool_data result by the seen placeholder), storing the
  // full output first.
  void replace_as_older(std::size_t index) {
    replacements_[index].reset();
    const std::string id = id_of(index);
    if (id.empty()) return;
    const ToolCalls::Call& call = calls_.find(id);
    if (call.name == kPreviousToolDataTool) {
      replace_content(index, seen_placeholder(call.name, call.arguments));
      return;
    }
    const OrderedJson& content = member(messages_[index], "content");
    const OutputText output(content);
    const std::string& text = output.text();
    const KeptRecord stored = peek_tool_record(investigation_id_, id);
    if (!is_placeholder(text)) {
      // Every request is compacted from the full conversation again; an equal
      // record, or a reference to the same text, need not be stored again.
      const bool same = stored.held ? member(*stored.held, "content") == content &&
                                          member(*stored.held, "tool_name") == call.name
                                    : stored.referenced && content.is_string() && stored.tool_name == call.name &&
                                          stored.size == text.size() && stored.hash == hash_of(index, text);
      if (!same) store_tool_record(investigation_id_, id, make_record(id, output, call.name));
    } else if (!stored.exists()) {
      worker_log().warning("⚠️ [Context Compaction] Placeholder for tool_call_id " + id +
                           " has no stored data in investigation " + std::string(investigation_id_));
    }
    const bool large = text.find("[LARGE OUTPUT") != std::string::npos ||
                       (text.find("[Data compacted]") == std::string::npos && tokens_of(index, text) > kToolDataTokenLimit);
    replace_content(index, short_placeholder(call.name, id, large));
  }

  // Replaces an output over the token budget by evenly spaced samples,
  // storing the full output unless its id is stored already.
  void sample_if_large(std::size_t index) {
    const std::string id = id_of(index);
    if (id.empty()) return;
    const ToolCalls::Call& call = calls_.find(id);
    if (call.name == kPreviousToolDataTool) return;
    const OutputText output(member(messages_[index], "content"));
    const std::string& text = output.text();
    if (is_placeholder(text)) return;
    const std::size_t hash = hash_of(index, text);
    if (!tokens_[index] && text.size() > kReadAheadBytes && !kept_output_tokens(text, hash) &&
        !remembered_samples().find(text, hash, id)) {
      // A new large output: its lines are read while its tokens are counted
      // (the count is waited for, whatever happens to the reading).
      std::future<std::size_t> counting;
      try {
        counting = std::async(std::launch::async, [&text, hash] { return count_output_tokens(text, hash); });
      } catch (const std::system_error&) {
        counting = std::async(std::launch::deferred, [&text, hash] { return count_output_tokens(text, hash); });
      }
      SampledLines lines = sampled_lines_of(text);
      tokens_[index] = counting.get();
      if (*tokens_[index] <= kToolDataTokenLimit) return;
      store_tool_record_if_absent(investigation_id_, id, [&] { return make_record(id, output, call.name); });
      replace_content(index, remembered_samples().sampled(text, hash, *tokens_[index], id,
                                                          [&]() -> SampledLines { return std::move(lines); }));
      return;
    }
    const std::size_t tokens = tokens_of(index, text);
    if (tokens <= kToolDataTokenLimit) return;
    store_tool_record_if_absent(investigation_id_, id, [&] { return make_record(id, output, call.name); });
    // Only the line count and the shown lines are kept of the output, never
    // an entry per line nor its indented text: an answer of millions of
    // lines costs the samples' room, not its own again.
    auto lines = [&]() -> SampledLines { return sampled_lines_of(text); };
    replace_content(index, remembered_samples().sampled(text, hash_of(index, text), tokens, id, lines));
  }

  // The request list: every message, or its replacement.
  OrderedJson result(bool drop_empty) const {
    OrderedJson out = OrderedJson::array();
    for (std::size_t index = 0; index < messages_.size(); ++index) {
      const OrderedJson& message = replacements_[index] ? *replacements_[index] : messages_[index];
      if (drop_empty && !(has_role(message, "assistant") && has_member(message, "tool_calls"))) {
        const OrderedJson& content = member(message, "content");
        if (content.is_null() || (content.is_string() && is_blank(content.get_ref<const std::string&>()))) continue;
      }
      out.push_back(message);
    }
    return out;
  }

 private:
  std::string id_of(std::size_t index) const { return text_of(member(messages_[index], "tool_call_id")); }

  std::size_t hash_of(std::size_t index, const std::string& text) {
    if (!hashes_[index]) hashes_[index] = std::hash<std::string_view>{}(text);
    return *hashes_[index];
  }

  std::size_t tokens_of(std::size_t index, const std::string& text) {
    if (!tokens_[index]) tokens_[index] = count_output_tokens(text, hash_of(index, text));
    return *tokens_[index];
  }

  // The message with `content` in place of its own, the other members copied
  // in their order (the old content, often megabytes, is not).
  void replace_content(std::size_t index, std::string content) {
    const OrderedJson& message = messages_[index];
    OrderedJson replaced = OrderedJson::object();
    for (auto item = message.begin(); item != message.end(); ++item) {
      if (item.key() == "content") {
        replaced["content"] = std::move(content);
      } else {
        replaced[item.key()] = *item;
      }
    }
    if (!replaced.contains("content")) replaced["content"] = std::move(content);
    replacements_[index] = std::move(replaced);
  }

  const OrderedJson& messages_;
  std::string_view investigation_id_;
  ToolCalls calls_;
  std::vector<std::optional<OrderedJson>> replacements_;
  std::vector<std::optional<std::size_t>> tokens_;
  std::vector<std::optional<std::size_t>> hashes_;
};

// The tool call id a placeholder names: the text after "[ID:" up to the
// closing bracket, else the text after "TOOL_CALL_ID:" up to a blank or a
// closing parenthesis.
std::string id_in_placeholder(std::string_view content) {
  auto skip_blanks = [&](std::size_t position) {
    while (position < content.size() && std::isspace(static_cast<unsigned char>(content[position]))) ++position;
    return position;
  };
  if (std::size_t marker = content.find("[ID:"); marker != std::string_view::npos) {
    const std::size_t begin = skip_blanks(marker + 4);
    const std::size_t close = content.find(']', begin);
    if (close != std::string_view::npos && close > begin) return std::string(content.substr(begin, close - begin));
  }
  if (std::size_t marker = content.find("TOOL_CALL_ID:"); marker != std::string_view::npos) {
    const std::size_t begin = skip_blanks(marker + 13);
    std::size_t end = begin;
    while (end < content.size() && content[end] != ')' && !std::isspace(static_cast<unsigned char>(content[end]))) ++end;
    if (end > begin) return std::string(content.substr(begin, end - begin));
  }
  return {};
}

}  // namespace

OrderedJson compact_messages_for_context(const OrderedJson& messages, std::string_view investigation_id) {
  ensure_tool_data_entry(investigation_id);
  if (!messages.is_array()) return messages;

  std::optional<std::size_t> last_user;
  std::vector<std::size_t> assistants_with_calls;
  std::vector<std::size_t> tool_messages;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const OrderedJson& message = messages[index];
    if (has_role(message, "user")) last_user = index;
    if (has_role(message, "assistant") && has_member(message, "tool_calls")) assistants_with_calls.push_back(index);
    if (is_tool_message(message)) tool_messages.push_back(index);
  }
  if (tool_messages.empty()) return messages;

  Compaction compaction(messages, investigation_id);

  // A new question: every tool result before it has been seen by the model.
  if (last_user && tool_messages.front() < *last_user) {
    for (std::size_t index : tool_messages) {
      if (index < *last_user) {
        compaction.replace_as_older(index);
      } else {
        compaction.sample_if_large(index);
      }
    }
    return compaction.result(/*drop_empty=*/false);
  }

  // Within one question's tool loop.
  for (std::size_t index : tool_messages) compaction.sample_if_large(index);
  if (assistants_with_calls.size() < 2) return compaction.result(/*drop_empty=*/false);

  // Results of earlier turns become placeholders; the last turn's stay as
  // pass one left them.
  const std::size_t last_turn = assistants_with_calls.back();
  std::size_t owner_position = 0;
  std::optional<std::size_t> owner;
  for (std::size_t index : tool_messages) {
    while (owner_position < assistants_with_calls.size() && assistants_with_calls[owner_position] < index) {
      owner = assistants_with_calls[owner_position++];
    }
    if (!owner || *owner == last_turn) continue;
    compaction.replace_as_older(index);
  }
  return compaction.result(/*drop_empty=*/true);
}

std::optional<OrderedJson> restored_messages_for_db(const OrderedJson& messages, std::string_view investigation_id) {
  const std::string investigation(investigation_id);
  if (!has_tool_data_entry(investigation_id)) {
    worker_log().warning("⚠️ [Context Reconstruction] No tool data store for investigation " + investigation +
                         "; saving the messages as they are");
    return std::nullopt;
  }
  if (!messages.is_array()) return std::nullopt;

  // What takes the place of each tool message; the list is copied only when
  // something does.
  const ToolCalls calls(messages);
  std::vector<StoredRecord> replacements(messages.size());
  std::size_t restored = 0;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const OrderedJson& message = messages[index];
    if (!is_tool_message(message)) continue;
    const std::string id = text_of(member(message, "tool_call_id"));
    if (calls.find(id).name == kPreviousToolDataTool) continue;
    const OrderedJson& content = member(message, "content");
    const OutputText output(content);
    const std::string& text = output.text();
    if (is_placeholder(text)) {
      const std::string stored_id = id.empty() ? id_in_placeholder(text) : id;
      if (StoredRecord record = stored_id.empty() ? nullptr : find_tool_record(investigation_id, stored_id)) {
        replacements[index] = std::move(record);
        ++restored;
      } else {
        worker_log().error("❌ [Context Reconstruction] No stored data for compacted tool result " +
                           (stored_id.empty() ? std::string("(no tool_call_id)") : stored_id) + " in investigation " +
                           investigation);
      }
      continue;
    }
    if (id.empty()) continue;
    const KeptRecord kept = peek_tool_record(investigation_id, id);
    if (kept.held && member(*kept.held, "content") != content) {
      replacements[index] = kept.held;
      ++restored;
    } else if (kept.referenced &&
               (!content.is_string() || kept.size != text.size() || kept.hash != output_hash(text))) {
      if (StoredRecord record = find_tool_record(investigation_id, id)) {
        replacements[index] = std::move(record);
        ++restored;
      }
    }
  }
  if (restored == 0) return std::nullopt;
  worker_log().info("🔄 [Context Reconstruction] Restored " + std::to_string(restored) +
                    " full tool result(s) for investigation " + investigation);
  OrderedJson out = OrderedJson::array();
  for (std::size_t index = 0; index < messages.size(); ++index) {
    out.push_back(replacements[index] ? with_data(*replacements[index]) : messages[index]);
  }
  return out;
}

void keep_long_outputs_as_references(const OrderedJson& messages, std::string_view investigation_id,
                                     const std::set<std::string>& stored_ids,
                                     const std::function<OutputReader(const std::string&)>& reader_of) {
  if (!messages.is_array() || stored_ids.empty()) return;
  const ToolCalls calls(messages);
  for (const OrderedJson& message : messages) {
    if (!is_tool_message(message)) continue;
    const OrderedJson& content = member(message, "content");
    if (!content.is_string() || content.get_ref<const std::string&>().size() < kLargeMessageBytes) continue;
    const std::string id = text_of(member(message, "tool_call_id"));
    if (!stored_ids.contains(id)) continue;
    const std::string& name = calls.find(id).name;
    if (name == kPreviousToolDataTool) continue;
    store_tool_reference_if_absent(investigation_id, id, name, content.get_ref<const std::string&>(), reader_of(id));
  }
}

OrderedJson reconstruct_messages_for_db(const OrderedJson& messages, std::string_view investigation_id) {
  std::optional<OrderedJson> restored = restored_messages_for_db(messages, investigation_id);
  return restored ? std::move(*restored) : messages;
}

}  // namespace morvane::worker::context_compaction
