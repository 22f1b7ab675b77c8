// One call to the OpenAI Chat Completions API, with the user's API key. The
// API's base address is the shared setting MORVANE_OPENAI_BASE_URL (else the
// public one); a key travels only over https, or plain http to loopback.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

class OpenAiApiProcessor : public Processor {
 public:
  static constexpr std::chrono::milliseconds kTimeout{90'000};

  //! The base address from the environment setting, else the default.
  explicit OpenAiApiProcessor(std::string api_key);
  OpenAiApiProcessor(std::string api_key, std::string base_url);

  //! POST base + "/chat/completions" with {model, response_format (left out
  //! when null), messages}: the whole chat.completion answer. Any failure
  //! (address, key, transport, status, answer) is logged and gives nothing.
  std::optional<Json> chat_completions_create(const std::string& model, const Json& response_format,
                                              const Json& messages);

 private:
  Json call(const std::string& model, const Json& response_format, const Json& messages) const;

  std::string api_key_;
  std::string base_url_;
};

}  // namespace morvane::toolkit
