// The direct-chat commands. Arguments are read before a handler runs, so a
// settings object with a missing or mistyped key rejects the call and no
// request is made.
#include "shell/chat/chat.h"
#include "shell/platform/app.h"

namespace shell::chat {

using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;
using platform::Json;

namespace {

// The arguments of chat_with_claude, chat_with_openai and chat_with_gemini. read takes "message"
// first and then the settings keys through LlmSettings::read, so a missing or mistyped key ends
// the call before any handler or request runs.
struct ChatArgs {
  std::string message;
  LlmSettings settings;
  static ChatArgs read(const ArgReader& r) { return {r.str("message"), LlmSettings::read(r)}; }
};

// The provider is read here only as a string. An unknown name gets through argument reading with
// the settings already checked, and then fails in the handler with provider_named's failure text.
struct ChatWithLlmArgs {
  std::string message;
  std::string provider;
  LlmSettings settings;
  static ChatWithLlmArgs read(const ArgReader& r) {
    return {r.str("message"), r.str("provider"), LlmSettings::read(r)};
  }
};

// simulate_ai_chat reads no settings, so it answers without any key.
struct MessageArgs {
  std::string message;
  static MessageArgs read(const ArgReader& r) { return {r.str("message")}; }
};

// Shared by the four async commands. The base URL is looked up in the app's environment options on
// each call. A failure's text is passed on unchanged as the command's failure, and a reply becomes
// a JSON string.
CommandOutcome run(ChatProvider provider, const std::string& message, const LlmSettings& settings,
                   CommandContext& context) {
  auto reply = chat(provider, message, settings, base_url_for(provider, context.app.options().env));
  if (!reply) return morvane::Failure{reply.error()};
  return Json(std::move(*reply));
}

}  // namespace

// The four commands that make an HTTP call are registered async. simulate_ai_chat returns a fixed
// offline answer, so it runs sync.
void register_chat_commands(platform::CommandRegistry& registry) {
  registry.add_async<ChatWithLlmArgs>("chat_with_llm",
                                      [](const ChatWithLlmArgs& args, CommandContext& context) -> CommandOutcome {
                                        auto provider = provider_named(args.provider);
                                        if (!provider) return morvane::Failure{provider.error()};
                                        return run(*provider, args.message, args.settings, context);
                                      });
  registry.add_async<ChatArgs>("chat_with_claude", [](const ChatArgs& args, CommandContext& context) -> CommandOutcome {
    return run(ChatProvider::claude, args.message, args.settings, context);
  });
  registry.add_async<ChatArgs>("chat_with_openai", [](const ChatArgs& args, CommandContext& context) -> CommandOutcome {
    return run(ChatProvider::openai, args.message, args.settings, context);
  });
  registry.add_async<ChatArgs>("chat_with_gemini", [](const ChatArgs& args, CommandContext& context) -> CommandOutcome {
    return run(ChatProvider::gemini, args.message, args.settings, context);
  });
  registry.add_sync<MessageArgs>("simulate_ai_chat", [](const MessageArgs& args, CommandContext&) -> CommandOutcome {
    return Json(simulate_ai_chat(args.message));
  });
}

}  // namespace shell::chat
