// An owned file descriptor: closed when its owner goes, moved and never
// copied.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  //! Closes the descriptor held (its close error is dropped) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  //! Gives the descriptor up without closing it; the caller owns it.
  int release() { return std::exchange(fd_, -1); }

  //! Closes now and answers close's errno (0 on success): on some file
  //! systems a failing close is a failing write.
  int close() {
    const int error = fd_ >= 0 && ::close(fd_) != 0 ? errno : 0;
    fd_ = -1;
    return error;
  }

 private:
  int fd_ = -1;
};

}  // namespace morvane
