#include "shell/pty/output_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "common/console.h"
#include "common/storage/base64.h"

namespace shell::pty {

using morvane::ConsoleStream;
using morvane::print_line;

namespace {

// How long a stopped stream's program has to end after its hang-up.
constexpr int kStopGraceMilliseconds = 2000;

// An emit that fails is dropped: output goes on whether or not a page listens.
void emit_quietly(platform::EventBus& events, std::string_view event, const platform::Json& payload) {
  try {
    events.emit(event, payload);
  } catch (const std::exception& error) {
    print_line(ConsoleStream::Err, fmt::format("Failed to emit {}: {}", event, error.what()));
  } catch (...) {
    print_line(ConsoleStream::Err, fmt::format("Failed to emit {}", event));
  }
}

// Waits until one of `fds` is readable or `timeout_ms` passes (-1: no limit);
// answers the poll entries, or an empty vector on a poll error.
std::vector<pollfd> wait_readable(std::initializer_list<int> fds, int timeout_ms) {
  std::vector<pollfd> entries;
  for (int fd : fds) entries.push_back(pollfd{fd, POLLIN, 0});
  while (::poll(entries.data(), entries.size(), timeout_ms) < 0) {
    if (errno != EINTR) return {};
  }
  return entries;
}

}  // namespace

OutputStream::OutputStream(platform::EventBus& events, uint64_t session_id, morvane::UniqueFd reader,
                           std::shared_ptr<TerminalProcess> process)
    : events_(events),
      session_id_(session_id),
      reader_(std::move(reader)),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      hung_up_(::eventfd(0, EFD_CLOEXEC)),
      process_(std::move(process)) {
  if (!stop_ || !hung_up_) throw std::runtime_error(std::string("no event descriptor: ") + std::strerror(errno));
  sender_thread_ = std::thread([this] { send_output(); });
  reader_thread_ = std::thread([this] { read_output(); });
}

void OutputStream::request_stop() {
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
  queue_.cancel();
}

void OutputStream::hang_up() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(hung_up_.get(), &one, sizeof one);
}

OutputStream::~OutputStream() {
  request_stop();
  if (reader_thread_.joinable()) reader_thread_.join();
  if (sender_thread_.joinable()) sender_thread_.join();
}

void OutputStream::read_output() {
  std::string buffer(kOutputReadSize, '\0');
  for (;;) {
    auto ready = wait_readable({reader_.get(), stop_.get(), hung_up_.get()}, -1);
    if (ready.empty()) {
      print_line(ConsoleStream::Err,
                 fmt::format("❌ PTY read error for session {}: {}", session_id_, std::strerror(errno)));
      break;
    }
    if (ready[1].revents != 0 || ready[2].revents != 0) break;  // stopped or closed
    if (ready[0].revents == 0) continue;
    const ssize_t got = ::read(reader_.get(), buffer.data(), buffer.size());
    if (got > 0) {
      if (!queue_.push(buffer.substr(0, static_cast<size_t>(got)))) break;  // stopped
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The master answers EIO once no process holds the terminal end: that is
    // the end of the output, not a failure.
    if (got == 0 || errno == EIO) {
      print_line(ConsoleStream::Out, fmt::format("🔚 PTY session {} EOF", session_id_));
    } else {
      print_line(ConsoleStream::Err,
                 fmt::format("❌ PTY read error for session {}: {}", session_id_, std::strerror(errno)));
    }
    break;
  }
  reader_.reset();
  exit_code_ = wait_for_exit();
  queue_.finish();
}

std::optional<uint32_t> OutputStream::wait_for_exit() {
  // Wait for the program's end or for the stop, whichever comes first; a
  // stopped stream gives the program a grace after its hang-up, then ends it.
  // (Through syscall: this C library's declaration of pidfd_open lacks C
  // linkage for C++. Process descriptors are always close-on-exec.)
  morvane::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, process_->pid(), 0)));
  if (exited) {
    auto ready = wait_readable({exited.get(), stop_.get()}, -1);
    if (!ready.empty() && ready[0].revents == 0 && ready[1].revents != 0) {
      ready = wait_readable({exited.get()}, kStopGraceMilliseconds);
      if (ready.empty() || ready[0].revents == 0) process_->kill_group();
    }
  } else if (stopping_) {
    process_->kill_group();
  }
  auto status = process_->wait();
  if (!status || *status < 0) return std::nullopt;
  return static_cast<uint32_t>(*status);
}

void OutputStream::send_output() {
  while (auto chunk = queue_.pop()) {
    emit_quietly(events_, "pty-output",
                 platform::Json{{"session_id", session_id_}, {"data", morvane::base64_encode(*chunk)}});
  }
  const std::optional<uint32_t> code = exit_code_;
  emit_quietly(events_, "pty-exit",
               platform::Json{{"session_id", session_id_},
                              {"exit_code", code ? platform::Json(*code) : platform::Json(nullptr)}});
  print_line(ConsoleStream::Out, fmt::format("🔚 PTY session {} exited with code: {}", session_id_,
                                             code ? fmt::format("Some({})", *code) : std::string("None")));
  finished_ = true;
}

}  // namespace shell::pty
