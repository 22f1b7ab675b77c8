#include "worker/protocol_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/fd_io.h"
#include "worker/logging.h"

namespace morvane::worker {

bool ProtocolWriter::send(const OrderedJson& message) {
  std::string line = encode_line(message);
  line += '\n';
  return write_whole(line);
}

namespace {

// Two scans of the whole text rather than find_first_of, which looks each
// byte up in its set of two.
bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

}  // namespace

bool ProtocolWriter::write_line(std::string_view line) {
  if (has_line_break(line)) {
    throw std::invalid_argument("a protocol line cannot contain a line break");
  }
  std::string text(line);
  text += '\n';
  return write_whole(text);
}

bool ProtocolWriter::send_line(std::string&& line) {
  if (has_line_break(line)) {
    throw std::invalid_argument("a protocol line cannot contain a line break");
  }
  line += '\n';
  return write_whole(line);
}

void ProtocolWriter::add_line(std::string& lines, std::string_view line) {
  if (has_line_break(line)) {
    throw std::invalid_argument("a protocol line cannot contain a line break");
  }
  lines += line;
  lines += '\n';
}

bool ProtocolWriter::send_lines(std::string_view lines) {
  if (lines.empty()) return true;
  return write_whole(lines);
}

bool ProtocolWriter::write_whole(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (const int error = write_all(fd_, text); error != 0) {
    if (!failure_reported_.exchange(true)) {
      log_.error(std::string("❌ Could not write to standard output: ") + std::strerror(error));
    }
    return false;
  }
  // Writes go straight to the descriptor: there is no buffer left to flush.
  return true;
}

void ProtocolWriter::close_for_exit(std::chrono::milliseconds bound) {
  closed_ = true;  // no line starts after this
  // Let a line in progress finish. On time-out it is abandoned: the reader
  // is not reading, and the process must still end.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  mutex_.unlock();
}

int take_protocol_output() {
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd == STDOUT_FILENO) {
      ::fcntl(null_fd, F_SETFD, 0);  // It landed on descriptor 1 itself: keep it there.
    } else if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
  return protocol_fd;
}

}  // namespace morvane::worker
