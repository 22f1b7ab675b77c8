// The three provider clients: what each sends, how, and where its reply sits.
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/console.h"
#include "common/http/client.h"
#include "common/http/status.h"
#include "common/json.h"
#include "common/http/provider_address.h"
#include "common/utf8.h"
#include "shell/chat/chat.h"

namespace shell::chat {

using morvane::ConsoleStream;
using morvane::print_line;

using morvane::Failure;
using morvane::Json;
using morvane::OrderedJson;
using morvane::Result;

namespace {

using morvane::http::Headers;

// Sent as the `anthropic-version` header on every Claude request built by chat.
constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Passed to the HTTP client as the reply body limit: 16 * 1024 * 1024 = 16,777,216 bytes.
constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

//! The float as the JSON number of its shortest decimal form, so that 0.7f
//! is written 0.7.
double shortest_decimal(float value) { return std::stod(fmt::format("{}", value)); }

// ---- Reading an answer --------------------------------------------------

//! A listed field that is missing or has the wrong type.
class ShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns a reference into `object`, so it stays valid only as long as the parsed answer. An empty
// `path` stands for the answer's root; if the root itself is not an object, the message names it
// `.`.
const Json& field(const Json& object, const std::string& path, const char* key) {
  if (!object.is_object()) {
    throw ShapeError(fmt::format("invalid type for `{}`: expected an object, found {}", path.empty() ? "." : path,
                                 morvane::json_type_phrase(object)));
  }
  const auto it = object.find(key);
  if (it == object.end()) {
    throw ShapeError(path.empty() ? fmt::format("missing field `{}`", key)
                                  : fmt::format("missing field `{}` in `{}`", key, path));
  }
  return *it;
}

// Builds the dotted path used in ShapeError messages. For example, join("choices[0]", "message")
// gives "choices[0].message", and an empty path gives the key alone.
std::string join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

// Hands back the array itself without a copy, so callers can index it and take its size.
const Json& list_field(const Json& object, const std::string& path, const char* key) {
  const Json& value = field(object, path, key);
  if (!value.is_array()) {
    throw ShapeError(fmt::format("invalid type for `{}`: expected a list, found {}", join(path, key),
                                 morvane::json_type_phrase(value)));
  }
  return value;
}

// Returns a reference to the string held inside the JSON, not a copy.
const std::string& text_field(const Json& object, const std::string& path, const char* key) {
  const Json& value = field(object, path, key);
  if (!value.is_string()) {
    throw ShapeError(fmt::format("invalid type for `{}`: expected a string, found {}", join(path, key),
                                 morvane::json_type_phrase(value)));
  }
  return value.get_ref<const std::string&>();
}

// For example, item("candidates[0].content", "parts", 2) gives "candidates[0].content.parts[2]".
std::string item(const std::string& path, const char* key, size_t index) {
  return fmt::format("{}[{}]", join(path, key), index);
}

//! Every item of every listed list is checked, so a reply fails to parse on
//! any item that lacks a listed field; the first text (or none) is answered.
std::optional<std::string> claude_reply(const Json& answer) {
  // Every item is checked before anything is read. A later item without a string `text` fails the
  // whole reply even if the first item is fine.
  const Json& content = list_field(answer, "", "content");
  for (size_t index = 0; index < content.size(); ++index) (void)text_field(content[index], item("", "content", index), "text");
  if (content.empty()) return std::nullopt;
  // The loop above has already shown that content[0] is an object holding a string `text`, so this
  // const lookup cannot miss.
  return content[0]["text"].get<std::string>();
}

// Each choice needs a `message` object with a string `content`, or parsing fails. Only the first
// choice is answered, and an empty `choices` list gives no reply.
std::optional<std::string> openai_reply(const Json& answer) {
  const Json& choices = list_field(answer, "", "choices");
  for (size_t index = 0; index < choices.size(); ++index) {
    const std::string choice_path = item("", "choices", index);
    const Json& message = field(choices[index], choice_path, "message");
    (void)text_field(message, join(choice_path, "message"), "content");
  }
  if (choices.empty()) return std::nullopt;
  return choices[0]["message"]["content"].get<std::string>();
}

// Each candidate needs `content.parts`, and every part needs a string `text`. The answer is the
// first part of the first candidate.
std::optional<std::string> gemini_reply(const Json& answer) {
  const Json& candidates = list_field(answer, "", "candidates");
  for (size_t index = 0; index < candidates.size(); ++index) {
    const std::string candidate_path = item("", "candidates", index);
    const Json& content = field(candidates[index], candidate_path, "content");
    const std::string content_path = join(candidate_path, "content");
    const Json& parts = list_field(content, content_path, "parts");
    for (size_t part = 0; part < parts.size(); ++part) (void)text_field(parts[part], item(content_path, "parts", part), "text");
  }
  if (candidates.empty()) return std::nullopt;
  const Json& parts = candidates[0]["content"]["parts"];
  // A first candidate with an empty `parts` list gives no reply, just like an empty candidate
  // list. reply_text then reports "No content in API response".
  if (parts.empty()) return std::nullopt;
  return parts[0]["text"].get<std::string>();
}

//! nlohmann's parse error text without its "[json.exception.parse_error.101] " tag.
std::string parser_text(const std::exception& error) {
  // Only the text up to the first "] " is cut. A message without the tag, or a tag with no "] ",
  // is returned whole.
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    if (const size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

// ---- Settings and names -------------------------------------------------

LlmSettings LlmSettings::read(const platform::ArgReader& r) {
  // The nested `settings` object is read by a second ArgReader that carries the same command name,
  // so its argument errors still name the command.
  const Json object = r.object("settings");
  const platform::ArgReader s(object, r.command());
  LlmSettings settings;
  settings.api_key = s.str("api_key");
  settings.model = s.str("model");
  const double temperature = s.number("temperature");
  // Rejects NaN, infinities and any magnitude above float's maximum (about 3.4028235e38), so the
  // narrowing cast below always gets a value a float can hold. For example, 1e39 is refused here.
  if (!std::isfinite(temperature) || std::fabs(temperature) > std::numeric_limits<float>::max()) {
    throw platform::ArgumentError(fmt::format("invalid args `temperature` for command `{}`: {} is out of range for a 32-bit float",
                                              r.command(), temperature));
  }
  settings.temperature = static_cast<float>(temperature);
  settings.max_tokens = s.u32("max_tokens");
  return settings;
}

// The display name that chat puts into its console line and its failure messages.
std::string_view client_name(ChatProvider provider) {
  switch (provider) {
    case ChatProvider::claude: return "Claude";
    case ChatProvider::openai: return "OpenAI";
    case ChatProvider::gemini: return "Gemini";
  }
  return "";
}

namespace {

// The environment variable that can override each provider's base address. check_provider_address
// also receives it for its messages.
const char* base_url_variable(ChatProvider provider) {
  switch (provider) {
    case ChatProvider::claude: return kAnthropicBaseUrlVariable;
    case ChatProvider::openai: return kOpenAiBaseUrlVariable;
    case ChatProvider::gemini: return kGeminiBaseUrlVariable;
  }
  return "";
}

}  // namespace

// A set, non-empty environment value wins. An empty value, a missing one, or an empty `env`
// function all fall back to the provider's built-in default.
std::string base_url_for(ChatProvider provider, const morvane::EnvLookup& env) {
  if (env) {
    if (auto configured = env(base_url_variable(provider)); configured && !configured->empty()) return *configured;
  }
  switch (provider) {
    case ChatProvider::claude: return std::string(kAnthropicDefaultBaseUrl);
    case ChatProvider::openai: return std::string(kOpenAiDefaultBaseUrl);
    case ChatProvider::gemini: return std::string(kGeminiDefaultBaseUrl);
  }
  return {};
}

// Matching is exact and case-sensitive. "anthropic" selects Claude, while "Anthropic" is rejected
// with the list of supported names.
Result<ChatProvider> provider_named(std::string_view name) {
  if (name == "anthropic") return ChatProvider::claude;
  if (name == "openai") return ChatProvider::openai;
  if (name == "gemini") return ChatProvider::gemini;
  return Failure{"Unknown provider: " + std::string(name) + ". Supported: anthropic, openai, gemini"};
}

// Worked cases: "openai/o3-mini" becomes "o3-mini", where 'o' is followed by a digit, so true.
// "GPT-5-mini" lowercases to a "gpt-5" prefix, so true. "gpt-4o" and "omni" give false.
bool openai_uses_completion_tokens(std::string_view model) {
  // A routed name ("openai/o3") is judged by its last segment.
  if (const size_t slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  std::string name(model);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.starts_with("gpt-5")) return true;
  return name.size() >= 2 && name[0] == 'o' && std::isdigit(static_cast<unsigned char>(name[1]));
}

// ---- Requests -----------------------------------------------------------

std::string request_body(ChatProvider provider, const std::string& message, const LlmSettings& settings) {
  // Converted once and shared by all three body layouts.
  const double temperature = shortest_decimal(settings.temperature);
  const OrderedJson user_turn = {{"role", "user"}, {"content", message}};
  // OrderedJson keeps keys in insertion order, so the body serializes with its keys in the order
  // they are set below.
  OrderedJson body;
  switch (provider) {
    case ChatProvider::claude:
      body["model"] = settings.model;
      body["max_tokens"] = settings.max_tokens;
      body["temperature"] = temperature;
      body["messages"] = OrderedJson::array({user_turn});
      break;
    case ChatProvider::openai:
      body["model"] = settings.model;
      body["messages"] = OrderedJson::array({user_turn});
      // Models that take max_completion_tokens are sent no temperature at all. For example, model
      // "o1" gives a body with only `model`, `messages` and `max_completion_tokens`.
      if (openai_uses_completion_tokens(settings.model)) {
        body["max_completion_tokens"] = settings.max_tokens;
      } else {
        body["temperature"] = temperature;
        body["max_tokens"] = settings.max_tokens;
      }
      break;
    case ChatProvider::gemini:
      // The Gemini body carries no model. chat places the model in the request address instead.
      body["contents"] = OrderedJson::array({OrderedJson{{"parts", OrderedJson::array({OrderedJson{{"text", message}}})}}});
      body["generationConfig"] = OrderedJson{{"temperature", temperature}, {"maxOutputTokens", settings.max_tokens}};
      break;
  }
  return morvane::to_json_text(body);
}

// Three exception kinds become a Failure that starts with "Failed to parse API response: ". Any
// other exception propagates out of this function.
Result<std::string> reply_text(ChatProvider provider, std::string_view body) {
  std::optional<std::string> reply;
  try {
    const Json answer = morvane::parse_json_bounded(body);
    switch (provider) {
      case ChatProvider::claude: reply = claude_reply(answer); break;
      case ChatProvider::openai: reply = openai_reply(answer); break;
      case ChatProvider::gemini: reply = gemini_reply(answer); break;
    }
  } catch (const Json::parse_error& error) {
    return Failure{"Failed to parse API response: " + parser_text(error)};
  } catch (const morvane::JsonTooDeep& error) {
    return Failure{"Failed to parse API response: " + std::string(error.what())};
  } catch (const ShapeError& error) {
    return Failure{"Failed to parse API response: " + std::string(error.what())};
  }
  // An empty list in the expected place leaves `reply` empty, which is reported apart from a
  // malformed answer.
  if (!reply) return Failure{"No content in API response"};
  return std::move(*reply);
}

Result<std::string> chat(ChatProvider provider, const std::string& message, const LlmSettings& settings,
                         const std::string& base_url) {
  const std::string name(client_name(provider));
  print_line(ConsoleStream::Out, "Processing message with " + name + " API: " + message);
  // Checked before the control-character test, so an empty or whitespace-only key gets the message
  // about setting the key.
  if (is_blank(settings.api_key)) {
    return Failure{"API key is required. Please set your " + name + " API key in Settings."};
  }
  // A line break in a header value would start another header.
  if (morvane::has_control_characters(settings.api_key)) return Failure{"The " + name + " API key contains control characters"};
  // The base address is validated before any request is built. Its error text is returned
  // unchanged.
  auto base = morvane::check_provider_address(base_url, name, base_url_variable(provider));
  if (!base) return Failure{base.error()};

  std::string address;
  Headers headers;
  switch (provider) {
    case ChatProvider::claude:
      // The path is appended to the checked base, giving "<base>/v1/messages".
      address = base->base + "/v1/messages";
      headers = {{"x-api-key", settings.api_key}, {"anthropic-version", std::string(kAnthropicVersion)}};
      break;
    case ChatProvider::openai:
      address = base->base + "/chat/completions";
      headers = {{"Authorization", "Bearer " + settings.api_key}};
      break;
    case ChatProvider::gemini:
      // The model is one encoded path segment; the key travels in a header,
      // never in the address.
      address = base->base + "/models/" + morvane::http::percent_encode(settings.model) + ":generateContent";
      headers = {{"x-goog-api-key", settings.api_key}};
      break;
  }
  // The composed address is parsed again and can still fail, for example because of what the
  // encoded model adds.
  auto url = morvane::http::Url::parse(address);
  if (!url) return Failure{"Failed to make API request: " + url.error()};
  // One try, no redirect followed; the client's default time-outs (30 s to
  // connect, 300 s in all: a one-shot answer arrives only when the model has
  // written all of it).
  auto request = morvane::http::Request::post(std::move(url).value(),
                                              morvane::http::Body::raw("application/json",
                                                                       request_body(provider, message, settings)));
  // Headers are attached after Request::post, which takes only the URL and the body.
  request.headers = std::move(headers);
  request.max_answer_bytes = kMaxAnswerBytes;

  auto answer = morvane::http::send(request);
  if (!answer) {
    // An error status whose body broke off is still that status, its body unread.
    const long status = answer.error().status;
    // A status of 0 means no HTTP status was received, so the client's error text is reported. A
    // non-2xx status is reported with "Unknown error", because its body was not read.
    if (status != 0 && (status < 200 || status > 299)) {
      return Failure{"API request failed with status " + morvane::http::status_with_reason(status) +
                     ": Unknown error"};
    }
    return Failure{"Failed to make API request: " + answer.error().text};
  }
  // A complete error answer quotes its body. to_valid_utf8 keeps the failure text valid UTF-8 even
  // if the body is not.
  if (!answer->success()) {
    return Failure{"API request failed with status " + morvane::http::status_with_reason(answer->status) + ": " +
                   morvane::to_valid_utf8(answer->body)};
  }
  // Only a successful status reaches reply parsing.
  return reply_text(provider, answer->body);
}

// Makes no network call and needs no settings. It logs the message and returns fixed text that
// embeds it.
std::string simulate_ai_chat(const std::string& message) {
  print_line(ConsoleStream::Out, "Processing message (MOCK): " + message);
  return "AI Response: I received your message about '" + message +
         "'. This is a simulated response from the local Shell backend. In a real implementation, this would "
         "connect to Claude API or other AI service.";
}

}  // namespace shell::chat
