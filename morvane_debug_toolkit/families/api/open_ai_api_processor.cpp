/*
 * Sends one chat-completion request to an OpenAI-style endpoint and returns its JSON, or nothing.
 * The public chat_completions_create wraps the private call, which checks the key and base
 * address, builds the POST body, sends it with a bearer header and a 90-second total time-out, and
 * accepts only an answer that looks like a chat completion. Every failure inside call is thrown,
 * and the wrapper logs it and turns it into an empty optional, so callers only ever test for a
 * value.
 */
#include "families/api/open_ai_api_processor.h"

#include <cstdlib>
#include <utility>

#include "common/http/client.h"
#include "common/http/provider_address.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// An unset variable and an empty one both fall back to the default base address.
std::string configured_base_url() {
  const char* configured = std::getenv(kOpenAiBaseUrlVariable);
  return configured != nullptr && *configured != '\0' ? configured : std::string(kOpenAiDefaultBaseUrl);
}

}  // namespace

OpenAiApiProcessor::OpenAiApiProcessor(std::string api_key)
    : OpenAiApiProcessor(std::move(api_key), configured_base_url()) {}

OpenAiApiProcessor::OpenAiApiProcessor(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

Json OpenAiApiProcessor::call(const std::string& model, const Json& response_format, const Json& messages) const {
  // Checked before anything is sent, because the key goes verbatim into the Authorization header.
  if (has_control_characters(api_key_)) throw ToolkitError("The OpenAI API key contains control characters");
  auto base = check_provider_address(base_url_, "OpenAI", kOpenAiBaseUrlVariable);
  if (!base) throw ToolkitError(base.error());
  auto url = http::Url::parse(base->base + "/chat/completions");
  if (!url) throw ToolkitError("The OpenAI API address cannot be used");

  Json body = {{"model", model}};
  if (!response_format.is_null()) body["response_format"] = response_format;
  body["messages"] = messages;
  http::Request request = http::Request::post(std::move(*url), http::Body::json(body));
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.total_timeout = kTimeout;
  auto answer = http::fetch_json(request);
  if (!answer) throw ToolkitError(answer.error().text);
  // A JSON answer without `choices`, such as an error object returned with a success status, is
  // refused here, so a returned value always carries `choices`.
  if (!answer->is_object() || !answer->contains("choices")) {
    throw ToolkitError("The OpenAI answer is not a chat completion");
  }
  return std::move(*answer);
}

std::optional<Json> OpenAiApiProcessor::chat_completions_create(const std::string& model, const Json& response_format,
                                                                const Json& messages) {
  try {
    return call(model, response_format, messages);
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while exceuting open ai creating "
                          "chat completions with error: ") +
              error.what());
    return std::nullopt;
  }
}

}  // namespace morvane::toolkit
