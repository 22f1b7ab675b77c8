#include "shell/bridge/detail/readers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "common/console.h"
#include "common/secret_redaction.h"
#include "common/storage/read_file.h"
#include "common/storage/yaml_json.h"
#include "common/text.h"
#include "shell/bridge/detail/line_reader.h"
#include "shell/bridge/detail/protocol.h"
#include "shell/platform/app.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace shell::bridge::detail {

using morvane::ConsoleStream;
using morvane::print_line;

ReaderThreads::ReaderThreads() : cancel_(::eventfd(0, EFD_CLOEXEC)) {
  if (!cancel_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ReaderThreads::~ReaderThreads() { stop(); }

void ReaderThreads::stop() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(cancel_.get(), &one, sizeof one);
  for (auto& reader : readers_) {
    if (reader.thread.joinable()) reader.thread.join();
  }
  readers_.clear();
}

void ReaderThreads::launch(std::function<void(int cancel_fd)> body) {
  std::erase_if(readers_, [](Reader& reader) {
    if (!reader.ended->load()) return false;
    reader.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), cancel_fd = cancel_.get(), ended] {
    body(cancel_fd);
    ended->store(true);
  });
  readers_.push_back(Reader{std::move(thread), std::move(ended)});
}

namespace {

void emit_guarded(platform::App& app, std::string_view event, const Json& payload) {
  try {
    app.events().emit(event, payload);
  } catch (...) {
    // A failed emit is not the reader's concern; it goes on reading.
  }
}

void handle_reply(PendingRequests& pending, WorkerLine line) {
  auto reply = read_reply(std::move(line));
  if (!reply) return;
  switch (pending.deliver(reply->id, std::move(reply->value))) {
    case PendingRequests::Delivery::Delivered:
      break;
    case PendingRequests::Delivery::NoMatch:
      print_line(ConsoleStream::Err, "⚠️  No matching request found for ID: " + reply->id);
      break;
    case PendingRequests::Delivery::ReceiverGone:
      print_line(ConsoleStream::Err, "❌ Failed to send result - receiver may have been dropped");
      break;
  }
}

//! The "investigation_chunk" notifications of one read of the worker's
//! output, sent as one "investigation-chunk" event while they carry the same
//! investigation id: the interface reads every frame of a chunk, in order. A
//! frame that ends a run ends the event too, since the interface reads
//! nothing after that frame in a chunk. Nothing is built when no page listens.
class ChunkEvents {
 public:
  explicit ChunkEvents(platform::App& app) : app_(app) {}

  void add(const ChunkNotification& notification) {
    if (gathering_ && notification.id_json != id_json_) send();
    if (!gathering_) {
      gathering_ = true;
      id_json_.assign(notification.id_json);
    }
    chunk_text_ += notification.chunk_text;
    if (chunk_ends_run(notification.chunk_text)) send();
  }

  //! Sends what was gathered, if anything.
  void send() {
    if (!gathering_) return;
    gathering_ = false;
    try {
      if (app_.events().listened(kChunkEvent)) {
        app_.events().emit_json_text(kChunkEvent, chunk_payload_json(chunk_text_, id_json_));
      }
    } catch (...) {
      // A failed emit is not the reader's concern; it goes on reading.
    }
    chunk_text_.clear();
    // A long chunk's text is not kept for the next one.
    if (chunk_text_.capacity() > kReadBufferSize * 8) std::string().swap(chunk_text_);
  }

 private:
  static constexpr std::string_view kChunkEvent = "investigation-chunk";

  platform::App& app_;
  bool gathering_ = false;
  std::string id_json_;
  std::string chunk_text_;
};

// Decodes and trims one raw line; empty when there is nothing to handle.
std::string clean_line(std::string_view raw) {
  std::string text = decode_utf8_lossy(raw);
  std::string_view trimmed = trim(text);
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

}  // namespace

void read_worker_output(platform::App& app, std::shared_ptr<PendingRequests> pending, uint64_t worker_start,
                        UniqueFd output, int cancel_fd, bool end_at_eof) {
  print_line(ConsoleStream::Out, "🚀 Starting Worker bridge stdout reader thread");
  ChunkEvents chunks(app);
  auto on_line = [&](std::string_view raw) {
    try {
      std::string line = clean_line(raw);
      if (line.empty()) return;
      // A stream's notifications are read from their text; every other line
      // as a JSON tree, after the notifications read before it have gone out.
      if (auto notification = read_chunk_notification(line)) return chunks.add(*notification);
      chunks.send();
      auto parsed = parse_worker_line(line);
      if (!parsed) return;
      if (parsed->kind == LineKind::Reply) {
        handle_reply(*pending, std::move(*parsed));
      } else if (parsed->kind == LineKind::Notification) {
        if (auto payload = investigation_chunk_payload(*parsed)) emit_guarded(app, "investigation-chunk", *payload);
      }
    } catch (...) {
      // One line that cannot be handled does not stop the reader.
    }
  };
  ReadOutcome outcome = read_lines(output.get(), cancel_fd, on_line, [&] { chunks.send(); });
  if (outcome.end == ReadEnd::EndOfInput) {
    print_line(ConsoleStream::Out, "🔚 Worker bridge stdout EOF reached");
  } else if (outcome.end == ReadEnd::Error) {
    print_line(ConsoleStream::Err, "❌ Error reading from Worker bridge stdout: " + outcome.error);
  }
  // No reply will come from this worker any more: its waiting requests end
  // now rather than at their time-out. At the end of the output the process
  // is ending too, as a rule; whoever watches it tells them how.
  if (outcome.end != ReadEnd::EndOfInput || end_at_eof) pending->end_worker(worker_start);
  print_line(ConsoleStream::Out, "🔚 Worker bridge stdout reader thread ended");
}

std::string describe_worker_stop(int code, int status) {
  if (code == CLD_EXITED) return "The Worker stopped (exited with status " + std::to_string(status) + ")";
  if (code == CLD_KILLED || code == CLD_DUMPED) {
    std::string text = "The Worker stopped (killed by signal " + std::to_string(status);
    if (const char* name = ::sigabbrev_np(status)) text += std::string(", SIG") + name;
    return text + ")";
  }
  return "The Worker stopped";
}

void watch_worker_exit(UniqueFd exited, int cancel_fd, const std::function<void(std::string stop)>& ended) {
  pollfd fds[2] = {{exited.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) >= 0 || errno != EINTR) break;
  }
  if (fds[1].revents != 0 || fds[0].revents == 0) return;
  // Not reaped here: the process stays the bridge's to reap, under its lock,
  // so that its id cannot be reused while anything may still signal it.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(exited.get()), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  ended(waited == 0 ? describe_worker_stop(info.si_code, info.si_status) : std::string("The Worker stopped"));
}

namespace {

//! The redactor of the credentials file as it was last seen; made again when
//! the file's time or size changes (the user saved a connector).
class CredentialsRedactor {
 public:
  explicit CredentialsRedactor(std::filesystem::path path) : path_(std::move(path)) {}

  void redact(std::string& line) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path_, error);
    const auto size = error ? 0 : std::filesystem::file_size(path_, error);
    if (!redactor_ || written != written_ || size != size_) {
      morvane::SavedSecrets secrets;
      if (auto content = morvane::storage::read_file(path_)) {
        if (auto parsed = morvane::storage::parse_yaml(*content)) secrets.add_credentials(*parsed);
      }
      secrets.add_environment();
      redactor_.emplace(secrets);
      written_ = written;
      size_ = size;
    }
    redactor_->redact(line);
  }

 private:
  std::filesystem::path path_;
  std::optional<morvane::TextRedactor> redactor_;
  std::filesystem::file_time_type written_{};
  std::uintmax_t size_ = 0;
};

}  // namespace

void read_worker_errors(platform::App& app, UniqueFd errors, int cancel_fd, std::filesystem::path credentials) {
  print_line(ConsoleStream::Out, "🚀 Starting Worker bridge stderr reader thread");
  CredentialsRedactor redactor(std::move(credentials));
  ReadOutcome outcome = read_lines(errors.get(), cancel_fd, [&](std::string_view raw) {
    try {
      std::string line = clean_line(raw);
      if (line.empty()) return;
      redactor.redact(line);
      // The worker's log lines may quote anything: both the print and the
      // event carry a bounded part of a long one.
      print_line(ConsoleStream::Err, "🐍 Worker stderr: " + line);
      // The worker logs several lines per request: the payload is made only
      // for a page that listens.
      if (!app.events().listened("bridge-log")) return;
      emit_guarded(app, "bridge-log", bridge_log_payload(log_level_of(line), morvane::cut_for_log(line), "bridge"));
    } catch (...) {
    }
  });
  if (outcome.end == ReadEnd::EndOfInput) {
    print_line(ConsoleStream::Out, "🔚 Worker bridge stderr EOF reached");
    emit_guarded(app, "bridge-log", bridge_log_payload("info", "Worker bridge process exited", "bridge"));
  } else if (outcome.end == ReadEnd::Error) {
    print_line(ConsoleStream::Err, "❌ Error reading from Worker bridge stderr: " + outcome.error);
    emit_guarded(app, "bridge-log", bridge_log_payload("error", "Error reading bridge stderr: " + outcome.error, "bridge"));
  }
  print_line(ConsoleStream::Out, "🔚 Worker bridge stderr reader thread ended");
}

}  // namespace shell::bridge::detail
