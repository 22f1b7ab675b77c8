#include "worker/request_loop.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "common/json.h"
#include "common/log_gathering.h"
#include "common/memory.h"
#include "common/task_runner.h"
#include "worker/logging.h"
#include "worker/protocol_writer.h"

namespace morvane::worker {
namespace {

OrderedJson failure_reply(OrderedJson id, std::string error, std::string trace) {
  OrderedJson reply = OrderedJson::object();
  reply["id"] = std::move(id);
  reply["ok"] = false;
  reply["error"] = std::move(error);
  reply["trace"] = std::move(trace);
  return reply;
}

//! The readable name of the exception being handled, for `trace`.
std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception type";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
}

//! The request's id when it was parsed into an object that has one, else null.
OrderedJson request_id(const OrderedJson& request) {
  if (!request.is_object()) return nullptr;
  const auto member = request.find("id");
  return member == request.end() ? OrderedJson(nullptr) : *member;
}

//! The request's method as the log names it: "unknown" when absent.
std::string logged_method(const OrderedJson& request) {
  if (request.is_object() && !request.contains("method")) return "unknown";
  return method_text(request);
}

//! A parser message without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const OrderedJson::parse_error& error) {
  std::string_view message = error.what();
  if (message.starts_with('[')) {
    const auto end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

std::atomic<unsigned long> thread_counter{0};

//! Request lines up to this size are parsed on the reading thread; requests
//! that answer at once (see answers_at_once) are answered there too.
constexpr size_t kAtOnceLineBytes = 4096;

//! The threads that answer requests: as many as the machine has cores stay
//! ready; a request that finds them all busy (an agent run holds its thread
//! for its whole length) gets one more, which ends once idle again. Never
//! destroyed: requests still running are abandoned when the process ends.
TaskRunner& request_threads() {
  static TaskRunner* threads = new TaskRunner(TaskRunnerOptions{
      .kept_threads = std::max(2u, std::thread::hardware_concurrency()),
  });
  return *threads;
}

}  // namespace

std::string_view strip_line(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string encode_reply(const OrderedJson& reply, std::string_view method, Logger& log) {
  try {
    return encode_line(reply);
  } catch (const EncodingError& error) {
    // Text that is not UTF-8 (a vendor's UTF-16 or gzip body quoted in a
    // cause, a parser quoting the bytes it read) keeps the reply whole: the
    // outcome and its cause still reach the shell, the bad bytes replaced by
    // U+FFFD, never a text about the encoding in their place.
    log.warning(fmt::format("The reply to {} held text that is not UTF-8; its bad bytes were replaced: {}", method,
                            error.what()));
    return encode_line_lossy(reply);
  }
}

namespace {

//! A request line parsed, or the reply that refuses it.
struct ParsedRequest {
  OrderedJson request;
  std::optional<std::string> refusal;
};

ParsedRequest parse_request(std::string_view line, Logger& log) {
  ParsedRequest parsed;
  OrderedJson early_id;
  try {
    parsed.request = parse_json_bounded<OrderedJson>(line, keep_top_level_member("id", early_id));
  } catch (const OrderedJson::parse_error& error) {
    parsed.refusal = encode_reply(
        failure_reply(nullptr, "Invalid JSON: " + parser_message(error), "process_request: invalid JSON"), "unknown", log);
  } catch (const JsonTooDeep& error) {
    // Valid JSON, so the id read before the refusal is answered: the shell
    // need not wait for a reply that never comes.
    log.error(fmt::format("❌ Error handling request: {}", error.what()));
    parsed.refusal = encode_reply(failure_reply(std::move(early_id), fmt::format("Invalid request: {}", error.what()),
                                                "process_request: morvane::JsonTooDeep"),
                                  "unknown", log);
  }
  return parsed;
}

//! Runs a parsed request through the dispatcher and encodes its reply.
std::string answer_parsed(const OrderedJson& request, const Dispatcher& dispatcher, Logger& log,
                          std::string_view thread_name) {
  const std::string method = logged_method(request);
  OrderedJson reply;
  try {
    if (!request.is_object()) {
      throw MethodFailure(fmt::format("Invalid request: expected a JSON object, got {}", request.type_name()));
    }
    log.info(fmt::format("🧵 [{}] Processing: {}", thread_name, method));
    OrderedJson result = dispatcher.handle_message(request);
    log.info(fmt::format("✅ [{}] Method {} executed successfully", thread_name, method));
    reply = OrderedJson::object();
    reply["id"] = request_id(request);
    reply["ok"] = true;
    reply["result"] = std::move(result);
    log.info(fmt::format("📤 [{}] Sending response for {}", thread_name, method));
  } catch (...) {
    std::string text;
    try {
      throw;
    } catch (const std::exception& error) {
      text = error.what();
    } catch (...) {
      text = "Unknown failure";
    }
    const std::string stage = request.is_object() ? fmt::format("handle_message({})", method) : "process_request";
    reply = failure_reply(request_id(request), text, fmt::format("{}: {}", stage, current_exception_type()));
    log.error("❌ Error handling request: " + text);
  }
  return encode_reply(reply, method, log);
}

//! Writes an answered request's reply and logs that it went out. Never throws.
void send_reply(const std::string& reply, WorkerContext& context, std::string_view thread_name) {
  try {
    if (context.writer.write_line(reply)) {
      context.log.info(fmt::format("✉️ [{}] Response sent to stdout", thread_name));
    }
  } catch (const std::exception& error) {
    context.log.error(fmt::format("❌ [{}] Request failed without a reply: {}", thread_name, error.what()));
  } catch (...) {
    context.log.error(fmt::format("❌ [{}] Request failed without a reply", thread_name));
  }
}

//! Sends what `answer` gives, or logs why there is no reply. Never throws.
template <class Answer>
void answer_and_send(WorkerContext& context, const std::string& thread_name, Answer&& answer) {
  std::string reply;
  try {
    reply = answer();
  } catch (const std::exception& error) {
    context.log.error(fmt::format("❌ [{}] Request failed without a reply: {}", thread_name, error.what()));
    return;
  } catch (...) {
    context.log.error(fmt::format("❌ [{}] Request failed without a reply", thread_name));
    return;
  }
  send_reply(reply, context, thread_name);
}

//! Answers a request already parsed on a request thread of its own.
void process_parsed(const OrderedJson& request, WorkerContext& context, const Dispatcher& dispatcher,
                    const std::string& thread_name) {
  answer_and_send(context, thread_name,
                  [&] { return answer_parsed(request, dispatcher, context.log, thread_name); });
}

}  // namespace

std::string answer_request(std::string_view line, const Dispatcher& dispatcher, Logger& log,
                           std::string_view thread_name) {
  ParsedRequest parsed = parse_request(line, log);
  if (parsed.refusal) return std::move(*parsed.refusal);
  return answer_parsed(parsed.request, dispatcher, log, thread_name);
}

void process_request(const std::string& line, WorkerContext& context, const Dispatcher& dispatcher,
                     const std::string& thread_name) {
  answer_and_send(context, thread_name, [&] { return answer_request(line, dispatcher, context.log, thread_name); });
}

void serve_requests(int input_fd, WorkerContext& context, const Dispatcher& dispatcher) {
  TaskRunner& threads = request_threads();
  // Runs `work` on a request thread; answers on this one when no thread is to
  // be had, rather than leave the request unanswered.
  //
  // What a request on a thread freed (an agent run with its tool results and
  // compactions, a page of history, a stored conversation) goes back to the
  // system once its reply is out: the allocator keeps free pages inside its
  // heaps otherwise, and the worker would idle at the size of its largest
  // request. Requests answered at once only read memory and skip this.
  auto hand_over = [&](const std::function<void()>& request_work) {
    auto work = [request_work] {
      request_work();
      release_free_memory();
    };
    try {
      threads.post(work);
    } catch (const std::system_error& error) {
      context.log.error(fmt::format("❌ Could not start a request thread: {}", error.what()));
      work();
    }
  };
  auto start_request = [&](std::string_view raw_line) {
    const std::string_view line = strip_line(raw_line);
    if (line.empty()) return;
    std::string thread_name = fmt::format("Thread-{}", ++thread_counter);
    if (line.size() > kAtOnceLineBytes) {
      // Parsed on its own thread: a large line would hold up the lines behind it.
      hand_over([line = std::make_shared<const std::string>(line), &context, &dispatcher, thread_name] {
        process_request(*line, context, dispatcher, thread_name);
      });
      return;
    }
    std::shared_ptr<const OrderedJson> request;
    try {
      // A short request that only reads memory is answered here: no other
      // thread is woken, and its log lines leave together after its reply.
      LogBatch batch(context.log);
      ParsedRequest parsed = parse_request(line, context.log);
      if (parsed.refusal) {
        send_reply(*parsed.refusal, context, thread_name);
        return;
      }
      if (answers_at_once(parsed.request)) {
        process_parsed(parsed.request, context, dispatcher, thread_name);
        return;
      }
      request = std::make_shared<const OrderedJson>(std::move(parsed.request));
    } catch (const std::exception& error) {
      context.log.error(fmt::format("❌ [{}] Request failed without a reply: {}", thread_name, error.what()));
      return;
    }
    hand_over([request, &context, &dispatcher, thread_name] {
      process_parsed(*request, context, dispatcher, thread_name);
    });
  };

  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no line break
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(input_fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading standard input");
    }
    if (count == 0) break;
    pending.append(buffer, static_cast<size_t>(count));
    size_t line_start = 0;
    for (size_t line_end; (line_end = pending.find('\n', scanned)) != std::string::npos; scanned = line_start) {
      start_request(std::string_view(pending).substr(line_start, line_end - line_start));
      line_start = line_end + 1;
    }
    pending.erase(0, line_start);
    scanned = pending.size();
  }
  start_request(pending);
}

void wait_for_requests() { request_threads().drain(); }

}  // namespace morvane::worker
