// Direct chat: one user message sent to a language-model provider's public
// HTTP API, one reply text back. No history, no streaming, no retry.
//
//   chat_with_llm {message, provider, settings}   "anthropic" | "openai" | "gemini"
//   chat_with_claude / chat_with_openai / chat_with_gemini {message, settings}
//   simulate_ai_chat {message}                     a fixed offline answer
//
// `settings` is an object with the snake_case keys api_key, model,
// temperature and max_tokens, all required.
//
// The providers' base URLs come from the environment (MORVANE_ANTHROPIC_BASE_URL,
// MORVANE_OPENAI_BASE_URL, MORVANE_GEMINI_BASE_URL), else their public hosts.
// A base URL must be https, or plain http to 127.0.0.1, localhost or [::1].
//
// Thread: every call is independent (its own HTTP handle, no shared state),
// so any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/data_dir.h"
#include "common/http/provider_address.h"
#include "common/result.h"
#include "shell/platform/registry.h"

namespace shell::chat {

struct LlmSettings {
  std::string api_key;
  std::string model;
  //! Held as a 32-bit float; sent as its shortest decimal form (0.7, not 0.699999988).
  float temperature = 0;
  uint32_t max_tokens = 0;

  //! Reads the snake_case object; an argument error names the key and `r`'s command.
  static LlmSettings read(const platform::ArgReader& r);
};

enum class ChatProvider { claude, openai, gemini };

//! "Claude", "OpenAI" or "Gemini", as the texts name the client.
std::string_view client_name(ChatProvider provider);

inline constexpr const char* kAnthropicBaseUrlVariable = "MORVANE_ANTHROPIC_BASE_URL";
using morvane::kOpenAiBaseUrlVariable;
inline constexpr const char* kGeminiBaseUrlVariable = "MORVANE_GEMINI_BASE_URL";
inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
using morvane::kOpenAiDefaultBaseUrl;
inline constexpr std::string_view kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

//! The base URL for `provider`: its environment variable when set and not
//! empty, else the public default. Requests go to
//!   Claude: base + "/v1/messages"
//!   OpenAI: base + "/chat/completions"
//!   Gemini: base + "/models/" + percent-encoded model + ":generateContent"
std::string base_url_for(ChatProvider provider, const morvane::EnvLookup& env);

//! Whether an OpenAI model refuses `max_tokens` and any temperature but the
//! default (the o-series and the gpt-5 family): such models are sent
//! `max_completion_tokens` and no temperature.
bool openai_uses_completion_tokens(std::string_view model);

//! The JSON text of the request body `provider` is sent for `message`.
std::string request_body(ChatProvider provider, const std::string& message, const LlmSettings& settings);

//! The reply text of a 2xx answer body, or the error text of steps after the
//! status check ("Failed to parse API response: ...", "No content in API response").
morvane::Result<std::string> reply_text(ChatProvider provider, std::string_view body);

//! One chat call: logs "Processing message with <name> API: <message>",
//! checks the key, sends the request and answers the reply text or the
//! error text. No error text carries the request address or the key.
morvane::Result<std::string> chat(ChatProvider provider, const std::string& message, const LlmSettings& settings,
                                  const std::string& base_url);

//! The provider named exactly "anthropic", "openai" or "gemini", else the
//! "Unknown provider: ..." failure.
morvane::Result<ChatProvider> provider_named(std::string_view name);

//! The offline answer of simulate_ai_chat (it also logs the message).
std::string simulate_ai_chat(const std::string& message);

//! Registers chat_with_llm, chat_with_claude, chat_with_openai, chat_with_gemini
//! (async) and simulate_ai_chat (sync).
void register_chat_commands(platform::CommandRegistry& registry);

}  // namespace shell::chat
