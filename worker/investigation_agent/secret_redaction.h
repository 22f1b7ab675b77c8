// Keeps saved secrets out of what the model provider receives: every tool
// result and tool error passes through a SecretRedactor before it goes into a
// provider request, approved calls included. What is replaced, and in which
// forms, is common/secret_redaction.h's; a run's redactor also knows the
// provider key in use.
//
// Thread: a redactor is read-only once built; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret_redaction.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

using morvane::kMinSavedValueChars;
using morvane::kRedacted;

class SecretRedactor {
 public:
  //! The saved values of `credentials` and `provider_key`, plus those of the
  //! environment and the AWS shared credentials file.
  static SecretRedactor for_run(const OrderedJson& credentials, std::string_view provider_key);

  //! Exactly `values` (those long enough) and the well-known forms.
  explicit SecretRedactor(const std::vector<std::string>& values);

  //! Replaces every secret in `text`; answers how many were replaced.
  std::size_t redact_text(std::string& text) const { return text_.redact(text); }

  //! Redacts every text of `value` (object keys stay); answers how many.
  std::size_t redact(OrderedJson& value) const;

  //! redact for a tool result; when anything was replaced and the result is
  //! an object, its member "redacted" says how many values were.
  void redact_result(OrderedJson& result) const;

 private:
  explicit SecretRedactor(TextRedactor text) : text_(std::move(text)) {}
  TextRedactor text_;
};

}  // namespace morvane::worker::investigation_agent
