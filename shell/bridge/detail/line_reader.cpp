/*
 * The read loop behind read_lines: poll waits on the pipe and the cancel descriptor together. Each
 * chunk read goes through one LineSplitter, which holds an unfinished line until a later read or
 * the end of input.
 */
#include "shell/bridge/detail/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell::bridge::detail {

ReadOutcome read_lines(int fd, int cancel_fd, const std::function<void(std::string_view)>& on_line,
                       const std::function<void()>& on_read_end) {
  LineSplitter splitter;
  char buffer[kReadBufferSize];
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {ReadEnd::Error, std::strerror(errno)};
    }
    // Cancellation is checked before data, so a readable cancel descriptor ends the loop even
    // while bytes are still waiting in the pipe.
    if (watched[1].revents != 0) return {ReadEnd::Cancelled, {}};
    if (watched[0].revents == 0) continue;

    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {ReadEnd::Error, std::strerror(errno)};
    }
    if (count == 0) {
      splitter.finish(on_line);
      if (on_read_end) on_read_end();
      return {ReadEnd::EndOfInput, {}};
    }
    splitter.feed(std::string_view(buffer, static_cast<size_t>(count)), on_line);
    if (on_read_end) on_read_end();
  }
}

}  // namespace shell::bridge::detail
