#include "shell/platform/app.h"

#include <fmt/format.h>

#include <exception>

#include "shell/platform/permissions.h"

namespace shell::platform {

namespace {

// Threads for tasks that never block: enough that a slow lock on one does not
// hold up the others.
constexpr size_t kShortTaskThreads = 4;

}  // namespace

App::App(AppOptions options)
    : options_(std::move(options)),
      runtime_(std::make_unique<TaskRunner>(TaskRunnerOptions{.idle_timeout = options_.idle_thread_timeout})),
      short_tasks_(std::make_unique<TaskRunner>(
          TaskRunnerOptions{.max_threads = kShortTaskThreads, .idle_timeout = options_.idle_thread_timeout})) {}

App::~App() {
  // Tasks first, while the state they use is there. Then the state: what it
  // still waits for (requests to the worker) is answered as it goes, on the
  // short-task threads, which end last.
  runtime_->drain();
  short_tasks_->drain();
  {
    std::map<std::type_index, std::shared_ptr<void>> state;
    {
      std::lock_guard lock(state_mutex_);
      state.swap(state_);
    }
  }
  runtime_.reset();
  short_tasks_.reset();
}

morvane::Result<std::filesystem::path> App::resolve_data_dir() const {
  if (options_.data_dir) return std::filesystem::absolute(*options_.data_dir);
  return morvane::resolve_app_data_dir(options_.env);
}

void App::set_window_operations(std::shared_ptr<WindowOperations> window) {
  std::lock_guard lock(window_mutex_);
  window_ = std::move(window);
}

std::shared_ptr<WindowOperations> App::window_operations() const {
  std::lock_guard lock(window_mutex_);
  return window_;
}

namespace {

// No exception leaves a handler: it becomes the command's error text, unless
// the handler had answered already.
void run_guarded(const std::string& command, const CommandRegistry::BoundCall& call, CommandContext& context,
                 const Completion& done) {
  try {
    call(context, done);
  } catch (const std::exception& error) {
    done(morvane::Failure{fmt::format("Command {} failed: {}", command, error.what())});
  } catch (...) {
    done(morvane::Failure{fmt::format("Command {} failed", command)});
  }
}

}  // namespace

void App::invoke(ConnectionId connection, const std::string& command, const Json& args,
                 std::function<void(CommandOutcome)> reply, DeferredStart start) {
  if (is_plugin_command(command) && !is_plugin_command_granted(command)) {
    reply(morvane::Failure{fmt::format("Command {} not allowed: the interface has no permission for it", command)});
    return;
  }
  const CommandRegistry::Entry* entry = registry_.find(command);
  if (entry == nullptr) {
    reply(morvane::Failure{is_plugin_command(command) ? fmt::format("Command {} is not available", command)
                                                      : fmt::format("Command {} not found", command)});
    return;
  }

  CommandRegistry::BoundCall call;
  try {
    ArgReader reader(args, command);
    call = entry->bind(reader);
  } catch (const ArgumentError& error) {
    reply(morvane::Failure{error.what()});
    return;
  } catch (const std::exception& error) {
    reply(morvane::Failure{fmt::format("invalid args for command `{}`: {}", command, error.what())});
    return;
  }

  Completion done(command, std::move(reply));
  if (entry->mode == CommandMode::Sync) {
    CommandContext context{*this, connection};
    run_guarded(command, call, context, done);
    return;
  }
  // A deferred handler only starts its work: it runs here when the caller
  // asks for it (whatever would make it wait goes to the short tasks), else
  // among the short tasks; its answer comes later, from wherever that work ends.
  if (entry->deferred && start == DeferredStart::Here) {
    CommandContext context{*this, connection};
    NoWaitScope no_wait;
    run_guarded(command, call, context, done);
    return;
  }
  TaskRunner& runner = entry->deferred ? *short_tasks_ : *runtime_;
  runner.post([this, connection, command, call = std::move(call), done = std::move(done)] {
    CommandContext context{*this, connection};
    run_guarded(command, call, context, done);
  });
}

std::string result_message_text(const Json& id, const CommandOutcome& outcome) {
  if (!outcome.ok()) {
    morvane::OrderedJson message;
    message["type"] = "result";
    message["id"] = id;
    message["ok"] = false;
    message["error"] = outcome.error();
    return morvane::to_json_text(message);
  }
  // The value (a history page may hold megabytes) is written in place rather
  // than copied into the message first; the text is the same.
  std::string text = R"({"type":"result","id":)";
  text += morvane::to_json_text(id);
  text += R"(,"ok":true,"value":)";
  text += morvane::to_json_text(outcome.value());
  text += '}';
  return text;
}

}  // namespace shell::platform

namespace shell::platform {

bool dispatch_page_message(App& app, ConnectionId connection, std::string_view text,
                           std::function<void(std::string)> send, DeferredStart start) {
  auto refuse = [&](const Json& id, std::string_view why) {
    send(result_message_text(id, morvane::Failure{fmt::format("Invalid invoke message: {}", why)}));
    return false;
  };
  if (text.size() > kMaxPageMessageBytes) {
    return refuse(nullptr, fmt::format("{} bytes, more than the {} accepted", text.size(), kMaxPageMessageBytes));
  }
  Json message;
  Json early_id;
  try {
    message = morvane::parse_json_bounded(text, morvane::keep_top_level_member("id", early_id));
  } catch (const morvane::JsonTooDeep& error) {
    return refuse(early_id.is_number() ? early_id : Json(nullptr), error.what());
  } catch (const Json::parse_error&) {
    return false;
  }
  if (!message.is_object()) return false;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number()) return false;
  auto type = message.find("type");
  auto command = message.find("cmd");
  if (type == message.end() || *type != "invoke" || command == message.end() || !command->is_string()) {
    send(result_message_text(*id, morvane::Failure{"Malformed invoke message"}));
    return false;
  }
  auto args = message.find("args");
  Json arguments = args == message.end() ? Json::object() : std::move(*args);
  app.invoke(connection, command->get<std::string>(), arguments,
             [id = *id, send = std::move(send)](CommandOutcome outcome) { send(result_message_text(id, outcome)); },
             start);
  return true;
}

}  // namespace shell::platform
