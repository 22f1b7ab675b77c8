#include "shell/bridge/detail/input_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace shell::bridge::detail {

InputWriter::InputWriter(UniqueFd input) : input_(std::move(input)), cancel_(::eventfd(0, EFD_CLOEXEC)) {
  if (!cancel_) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Writes never block: a full pipe is waited for in poll, together with stop().
  const int flags = ::fcntl(input_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(input_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  thread_ = std::thread([this] { run(); });
}

InputWriter::~InputWriter() { stop(); }

morvane::Result<void> InputWriter::enqueue(std::string line, WriteDone done) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return morvane::Failure{*closed_};
    if (!queue_.empty() && queued_bytes_ + line.size() > kMaxQueuedInputBytes) {
      return morvane::Failure{"the worker is not reading its input (too many requests are waiting to be written)"};
    }
    Item item{std::move(line), std::move(done)};
    if (queue_.empty() && !writing_) {
      // Nothing ahead of it: what fits in the pipe goes now, without waking
      // the thread; the thread writes the rest, or hears of the failure.
      ssize_t written;
      do {
        written = ::write(input_.get(), item.line.data(), item.line.size());
      } while (written < 0 && errno == EINTR);
      if (written > 0) item.written = static_cast<size_t>(written);
      if (item.written == item.line.size()) {
        done = std::move(item.done);
        item.line.clear();
      }
    }
    if (!item.line.empty()) {
      queued_bytes_ += item.line.size() - item.written;
      queue_.push_back(std::move(item));
      wake_.notify_one();
      return {};
    }
  }
  done(std::nullopt);
  return {};
}

void InputWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) closed_ = kWorkerStopped;
  }
  wake_.notify_one();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t signalled = ::write(cancel_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The thread fails what it took; what is left was never started.
  std::deque<Item> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
    queued_bytes_ = 0;
  }
  for (auto& item : left) item.done(std::string(kWorkerStopped));
}

void InputWriter::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closed_.has_value() || !queue_.empty(); });
      if (closed_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.line.size() - item.written;
      writing_ = true;
    }
    auto error = write_line(item);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    item.done(error);
    if (!error) continue;
    // A failed write ends the writer: the worker has gone, or it was stopped.
    std::deque<Item> left;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) closed_ = *error;
      error = closed_;
      left.swap(queue_);
      queued_bytes_ = 0;
    }
    for (auto& rest : left) rest.done(error);
    return;
  }
}

std::optional<std::string> InputWriter::write_line(Item& item) {
  const std::string& line = item.line;
  size_t& offset = item.written;
  while (offset < line.size()) {
    const ssize_t written = ::write(input_.get(), line.data() + offset, line.size() - offset);
    if (written > 0) {
      offset += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::string(std::strerror(errno));
    if (written == 0) return std::string(std::strerror(EIO));
    // The pipe is full: wait until the worker reads, or until stop().
    pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {cancel_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::string(std::strerror(errno));
    if (fds[1].revents != 0) return std::string(kWorkerStopped);
  }
  return std::nullopt;
}

}  // namespace shell::bridge::detail
