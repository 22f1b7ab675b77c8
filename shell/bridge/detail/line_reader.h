// Reading a pipe line by line until its end, a read error or cancellation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/memory.h"

namespace shell::bridge::detail {

//! Each read takes at most this many bytes: as much as a pipe holds, so that
//! the lines a writer wrote together are read together.
inline constexpr size_t kReadBufferSize = 64 * 1024;

//! Splits a byte stream into lines at line feeds; bytes after the last line
//! feed wait for the next chunk or for finish().
class LineSplitter {
 public:
  //! Calls `on_line` with each completed line (without its line feed).
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    size_t start = 0;
    for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
      if (partial_.empty()) {
        on_line(chunk.substr(start, end - start));
      } else {
        partial_.append(chunk.substr(start, end - start));
        on_line(std::string_view(partial_));
        release_partial();
      }
      start = end + 1;
    }
    partial_.append(chunk.substr(start));
  }
  //! At end of input: the last line when it had no line feed.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!partial_.empty()) on_line(std::string_view(partial_));
    release_partial();
  }

 private:
  //! Empties the buffer of a line. One that a long line made large goes, so
  //! that the reader keeps no copy of its largest line; after a large line
  //! (its handling done and its copies freed) free memory goes back too.
  void release_partial() {
    const size_t capacity = partial_.capacity();
    if (capacity <= kReadBufferSize * 8) {
      partial_.clear();
      return;
    }
    std::string().swap(partial_);
    if (capacity >= morvane::kLargeMessageBytes) morvane::release_free_memory();
  }

  std::string partial_;
};

enum class ReadEnd { EndOfInput, Error, Cancelled };

struct ReadOutcome {
  ReadEnd end;
  std::string error;  // the operating system's text for ReadEnd::Error
};

//! Reads `fd` with kReadBufferSize-byte reads and calls `on_line` with every
//! line (raw bytes, line feed removed), the last one also without a line
//! feed; then `on_read_end`, when given, once the lines of a read are done
//! (and once more at the end of input). Stops at end of input, at a read
//! error, or as soon as `cancel_fd` becomes readable.
ReadOutcome read_lines(int fd, int cancel_fd, const std::function<void(std::string_view)>& on_line,
                       const std::function<void()>& on_read_end = {});

}  // namespace shell::bridge::detail
